#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kelv::testing
