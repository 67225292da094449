#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_test_support.hpp"
#include "launchers/node_step_guard.hpp"
#include "support/test_support.hpp"

namespace kelv {

namespace {

namespace fs = std::filesystem;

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
  fs::create_directories(dir.path() / "home");
  testing::RunSpec spec = docker.spec();
  spec.env.emplace_back("HOME", (dir.path() / "home").string());
  // The input is at its end from the start, as when the caller has gone.
  spec.stdin_data = "";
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
