#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_test_support.hpp"
#include "core/unique_fd.hpp"
#include "launchers/node_step_guard.hpp"
#include "support/test_support.hpp"

namespace kelv {

namespace {

namespace fs = std::filesystem;

// A run of the engine with the test's docker and a home of its own, its
// input at its end from the start, as when the caller has gone.
testing::RunSpec caller_gone_spec(const testing::TempDir& dir, const testing::FakeDocker& docker) {
  fs::create_directories(dir.path() / "home");
  testing::RunSpec spec = docker.spec();
  spec.env.emplace_back("HOME", (dir.path() / "home").string());
  spec.stdin_data = "";
  return spec;
}

// After the guard's words only a node step runs: any other command is
// refused with one failure envelope before anything of it, or of the guard,
// happens (no lock taken, no container removed when the input ends).
struct NotAStepCase {
  const char* label;
  std::vector<std::string> words;
  const char* named;  // how the refusal names the command
};

void PrintTo(const NotAStepCase& c, std::ostream* os) { *os << c.label; }

class GuardedNotAStep : public ::testing::TestWithParam<NotAStepCase> {};

TEST_P(GuardedNotAStep, IsRefusedWithOneEnvelopeAndNothingRemoved) {
  testing::TempDir dir;
  testing::FakeDocker docker(dir);
  const testing::RunSpec spec = caller_gone_spec(dir, docker);
  const auto run = testing::run_engine(GetParam().words, spec);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out, std::string("{\"ok\":false,\"error\":{\"code\":\"not_a_node_step\",\"message\":\"") +
                         "--end-with-stdin comes only before a node step (ray start-head, ray start-worker, vllm "
                         "start-distributed, torchrun start-node), not before " +
                         GetParam().named + "; nothing was run\",\"detail\":{}}}\n");
  EXPECT_TRUE(docker.calls().empty()) << "docker was called";
  EXPECT_FALSE(fs::exists(dir.path() / "home/.cache/kelvm-node-steps")) << "the guard took a lock";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GuardedNotAStep,
    ::testing::Values(
        NotAStepCase{"docker_inspect", {"--end-with-stdin", "docker", "inspect", "--name", "web"}, "docker inspect"},
        NotAStepCase{"with_a_moment",
                     {"--end-with-stdin", "--caller-began-at", "0-1:5", "docker", "ps", "--name", "web"},
                     "docker ps"},
        NotAStepCase{"bad_moment_and_no_step",
                     {"--end-with-stdin", "--caller-began-at", "nonsense", "http", "check", "--name", "web"},
                     "http check"},
        NotAStepCase{"in_process_only_launcher", {"--end-with-stdin", "sglang", "start-node", "--name", "web"},
                     "sglang start-node"},
        NotAStepCase{"group_only", {"--end-with-stdin", "ray"}, "ray"},
        NotAStepCase{"no_command", {"--end-with-stdin"}, "no command"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A dry run of a step makes no container: ended by its caller's going, the
// guard removes none, and the container of the name it was given (another
// command's) stays. The input is at its end from the start, and the output a
// pipe with room for the guard's line only, so the dry run is still writing
// its answer when the guard ends it.
struct GuardedDryRunCase {
  const char* label;
  std::vector<std::string> words;
};

void PrintTo(const GuardedDryRunCase& c, std::ostream* os) { *os << c.label; }

class GuardedDryRun : public ::testing::TestWithParam<GuardedDryRunCase> {};

TEST_P(GuardedDryRun, RemovesNoContainer) {
  testing::TempDir dir;
  testing::FakeDocker docker(dir);
  testing::RunSpec spec = caller_gone_spec(dir, docker);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const UniqueFd out_read(out[0]);
  const UniqueFd out_write(out[1]);
  ASSERT_GT(::fcntl(out_write.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string line = std::string(kNodeStepGuardedLine) + "\n";
  const std::string filler(static_cast<std::size_t>(::fcntl(out_write.get(), F_GETPIPE_SZ)) - line.size(), 'x');
  ASSERT_EQ(::write(out_write.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  spec.handed_fds = {out_write.get()};
  spec.stdout_redirect = ">&" + std::to_string(out_write.get());
  const auto run = testing::run_engine(GetParam().words, spec);
  std::string written(filler.size() + line.size() + 1, '\0');
  ASSERT_EQ(::fcntl(out_read.get(), F_SETFL, O_NONBLOCK), 0);
  written.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out_read.get(), written.data(), written.size()))));
  EXPECT_EQ(written, filler + line) << run.err;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  for (const auto& call : docker.calls()) {
    EXPECT_TRUE(call.empty() || call[0] != "rm") << "docker " << call[0] << " " << (call.size() > 1 ? call[1] : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GuardedDryRun,
    ::testing::Values(
        GuardedDryRunCase{"ray_head",
                          {"--end-with-stdin", "ray", "start-head", "--name", "web", "--image", "img:1", "--dry-run"}},
        GuardedDryRunCase{"torchrun_with_a_moment",
                          {"--end-with-stdin", "--caller-began-at", "0-1:5", "torchrun", "start-node", "--name",
                           "web", "--image", "img:1", "--dry-run"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The guard's words are the leading ones only: within another command's
// words "--end-with-stdin" is that command's (here the value of --name),
// and the command runs as it would without the guard.
TEST(GuardWords, AfterAnotherCommandAreThatCommandsOwn) {
  testing::TempDir dir;
  testing::FakeDocker docker(dir);
  const auto run = testing::run_engine({"docker", "network-exists", "--name", "--end-with-stdin"}, docker.spec());
  ASSERT_TRUE(run.envelope.is_object()) << run.out << run.err;
  EXPECT_EQ(run.out.find(kNodeStepUnguardedLine), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
}

}  // namespace

}  // namespace kelv
