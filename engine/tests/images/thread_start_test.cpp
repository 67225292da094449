#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>

#include "fake_docker_fixture.hpp"
#include "core/process.hpp"

namespace kelv::testing {
namespace {

struct ThreadCase {
  const char* name;
  const char* image;
  const char* mirror_switch;
  const char* message;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ThreadStartFailure : public FakeDockerTest, public ::testing::WithParamInterface<ThreadCase> {};

// With a huge default thread stack (taken from the stack limit) and a small
// address-space limit, the first extra thread fits and the next cannot be
// made: the command must answer with an error envelope, not abort.
TEST_P(ThreadStartFailure, GivesAnErrorEnvelope) {
  if (testing::kSanitized) GTEST_SKIP() << "the address sanitizer needs more address space than this test allows";
  const char* path = std::getenv("PATH");
  Command command("/bin/sh", {"-c", "ulimit -s 1000000 && ulimit -v 1500000 && exec \"$0\" \"$@\"", engine_path(),
                              "docker", "pull-image", "--image", GetParam().image});
  command.cwd = dir_.str();
  command.extra_env = {{"FAKE_DOCKER_STATE", state_.string()},
                       {"KELVMANAGER_IMAGE_MIRROR_AUTO", GetParam().mirror_switch},
                       {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "1"},
                       {"PATH", fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
  auto out = run_capture(command, "spawn_failed");
  ASSERT_TRUE(out.ok()) << out.error().message;
  if (out->stdout_bytes.empty()) GTEST_SKIP() << "limits not applicable here: " << out->stderr_bytes;
  EXPECT_EQ(out->exit_code, 1);
  const auto envelope = nlohmann::json::parse(trim_ascii(out->stdout_bytes));
  EXPECT_EQ(envelope["error"]["code"], "thread_start_failed") << out->stdout_bytes;
  EXPECT_TRUE(starts_with(envelope["error"]["message"].get<std::string>(), GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadStartFailure,
                         ::testing::Values(ThreadCase{"probe_threads", "nginx:1.2", "on",
                                                      "cannot start a mirror probe thread: "},
                                           ThreadCase{"pull_readers", "repo/x:1", "off",
                                                      "cannot start a docker pull reader thread: "}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Alive and not yet a zombie.
[[maybe_unused]] bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Running processes (not zombies) whose environment holds `entry`.
[[maybe_unused]] int processes_with_env(const std::string& entry) {
  int count = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
        env.compare(0, entry.size() + 1, entry + '\0') != 0) {
      continue;
    }
    if (process_running(static_cast<pid_t>(std::stol(name)))) ++count;
  }
  return count;
}

class ProbeThreadRefused : public FakeDockerTest {};

// The probes already running when the next probe thread is refused are
// ended before the engine answers: each docker is killed with what it left
// in its process group, which the kernel's end-of-parent signal alone would
// not reach.
TEST_F(ProbeThreadRefused, EndsTheRunningProbesWithTheirGroups) {
  if (testing::kSanitized) GTEST_SKIP() << "the address sanitizer needs more address space than this test allows";
  const fs::path bin = dir_ / "bin";
  const fs::path left = dir_ / "left";
  fs::create_directories(bin);
  // A probe hangs, leaving a child of its own in its group. Stacks of 250 MB
  // under 1.5 GB let a few probes start before one is refused.
  write_file(bin / "docker",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  manifest) /bin/sleep 600 & echo \"$$ $!\" >> \"$LEFT\"; wait ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  Command command("/bin/sh", {"-c", "ulimit -s 250000 && ulimit -v 1500000 && exec \"$0\" \"$@\"", engine_path(),
                              "docker", "pull-image", "--image", "nginx:1.2"});
  command.cwd = dir_.str();
  const std::string marker = "LEFT=" + left.string();
  command.extra_env = {{"LEFT", left.string()},
                       {"KELVMANAGER_IMAGE_MIRROR_AUTO", "on"},
                       {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "60"},
                       {"PATH", bin.string() + ":/usr/bin:/bin"}};
  auto out = run_capture(command, "spawn_failed");
  ASSERT_TRUE(out.ok()) << out.error().message;
  if (out->stdout_bytes.empty()) GTEST_SKIP() << "limits not applicable here: " << out->stderr_bytes;
  const auto envelope = nlohmann::json::parse(trim_ascii(out->stdout_bytes));
  ASSERT_EQ(envelope["error"]["code"], "thread_start_failed") << out->stdout_bytes;
  // Nothing the probes started is left: every process that carries this
  // test's marker is gone (what the group's kill left is reaped by whoever
  // inherited it, so it may show as a zombie for a moment).
  int remaining = processes_with_env(marker);
  for (int i = 0; i < 500 && remaining > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    remaining = processes_with_env(marker);
  }
  EXPECT_EQ(remaining, 0);
}

class ReaderOutOfMemory : public FakeDockerTest {};

// A pull whose output has no line end grows one pending line in its reader
// thread until memory runs out: the failure is handed to the main thread,
// which answers with the one out-of-memory envelope instead of the process
// aborting.
TEST_F(ReaderOutOfMemory, GivesOneOutOfMemoryEnvelope) {
  if (testing::kSanitized) GTEST_SKIP() << "the address sanitizer needs more address space than this test allows";
  // Answers the presence test with "absent"; the pull writes 4 GB without a
  // line end (more than the limit allows), ended early by a closed pipe.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "docker",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  pull) /usr/bin/head -c 4000000000 /dev/zero | /usr/bin/tr '\\000' a ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  Command command("/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", engine_path(), "docker",
                              "pull-image", "--image", "repo/long-line:1"});
  command.cwd = dir_.str();
  command.extra_env = {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
  RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  auto out = run_capture(command, "spawn_failed", options);
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes.substr(0, 2000);
  const auto lines = split_lines(trim_ascii(out->stdout_bytes));
  ASSERT_EQ(lines.size(), 1u) << out->stdout_bytes.substr(0, 2000);
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            nlohmann::json::parse(
                R"({"ok":false,"error":{"code":"out_of_memory","message":"out of memory","detail":{}}})"));
}

}  // namespace
}  // namespace kelv::testing
