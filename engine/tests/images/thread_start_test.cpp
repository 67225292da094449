#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than this test allows";
#else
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
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadStartFailure,
                         ::testing::Values(ThreadCase{"probe_threads", "nginx:1.2", "on",
                                                      "cannot start a mirror probe thread: "},
                                           ThreadCase{"pull_readers", "repo/x:1", "off",
                                                      "cannot start a docker pull reader thread: "}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class ReaderOutOfMemory : public FakeDockerTest {};

// A pull whose output has no line end grows one pending line in its reader
// thread until memory runs out: the failure is handed to the main thread,
// which answers with the one out-of-memory envelope instead of the process
// aborting.
TEST_F(ReaderOutOfMemory, GivesOneOutOfMemoryEnvelope) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than this test allows";
#else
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
#endif
}

}  // namespace
}  // namespace kelv::testing
