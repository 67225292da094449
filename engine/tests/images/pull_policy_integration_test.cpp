/*
 * Runs the engine's image pull against a fake docker and checks what each policy outcome reports.
 * A table of cases feeds one parameterized test: it loads the case's scenario, runs the command,
 * then follows either the success or the failure branch and finally checks whether docker was
 * called at all. Two further tests cover what the table cannot express: a docker that cannot be
 * started, and a pull killed by a signal. The latter calls the policy function in this process, so
 * it has to change and restore the process environment around the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "fake_docker_fixture.hpp"
#include "images/pull_policy.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

struct PolicyCase {
  const char* name;
  json scenario;
  std::vector<std::string> options;  // after "docker pull-image"
  Env env;
  // Success: status, force, exit_code (null json for null), stdout.
  const char* status;
  bool force;
  // JSON rather than int, so that null (nothing was pulled) and 0 (a pull that succeeded) stay
  // different expectations.
  json exit_code;
  const char* stdout_text;
  // Failure: code and message.
  const char* error_code;
  const char* error_message;
  // Checked for successes and failures alike: false demands that not one docker call was recorded,
  // as when the image name is rejected first.
  bool docker_runs;
};

// googletest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// Shared by TEST_P and TEST_F tests; the TEST_F ones have no parameter and must not call
// GetParam().
class PullImagePolicy : public FakeDockerTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PullImagePolicy, ReportsTheOutcome) {
  const PolicyCase& c = GetParam();
  scenario(c.scenario);
  std::vector<std::string> words = {"docker", "pull-image"};
  words.insert(words.end(), c.options.begin(), c.options.end());
  EngineRun r = run(words, c.env);
  if (c.error_code == nullptr) {
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(r.data()["status"], c.status);
    EXPECT_EQ(r.data()["force"], c.force);
    EXPECT_EQ(r.data()["exit_code"], c.exit_code);
    // Null leaves the text unchecked, as for pulled_again_with_force.
    if (c.stdout_text) {
      EXPECT_EQ(r.data()["stdout"], c.stdout_text);
    }
    // Keys in the fixed order.
    EXPECT_NE(r.out.find("{\"image\":"), std::string::npos);
    // Parsed JSON cannot show the order of keys, so the raw output is searched, for example for
    // ,"status":"pulled","force":.
    EXPECT_NE(r.out.find(",\"status\":\"" + std::string(c.status) + "\",\"force\":"), std::string::npos);
  } else {
    ASSERT_FALSE(r.ok()) << r.out;
    EXPECT_EQ(r.error_code(), c.error_code);
    EXPECT_EQ(r.error_message(), c.error_message);
  }
  EXPECT_EQ(!calls().empty(), c.docker_runs);
}

// For cases that get as far as a pull. The stdout expected by
// failed_pull_reports_stdout_when_stderr_empty includes the line saying that mirror probing is
// off, so it depends on this setting.
const Env kNoMirrors = {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}};

// Some cases pin a precedence or a clean-up: "  nginx  " is reported as nginx, a present :local
// image is skipped even with --force, and stderr "denied\n" ends up as "repo/app:1: denied". Names
// become test name suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullImagePolicy,
    ::testing::Values(
        PolicyCase{"unresolved", json::object(), {"--image", "repo/app:${TAG}"}, {}, nullptr, false, nullptr, nullptr,
                   "image_pull_failed", "repo/app:${TAG}: image contains unresolved compose variable", false},
        PolicyCase{"skipped_existing", {{"images", {"nginx"}}}, {"--image", "  nginx  "}, {}, "skipped_existing",
                   false, nullptr, "runtime image already present locally: nginx", nullptr, nullptr, true},
        PolicyCase{"skipped_local", {{"images", {"kelvmanager/vllm:local"}}},
                   {"--image", "kelvmanager/vllm:local", "--force"}, {}, "skipped_local", true, nullptr,
                   "local runtime image already present: kelvmanager/vllm:local", nullptr, nullptr, true},
        PolicyCase{"missing_local_switched_off", json::object(), {"--image", "kelvmanager/vllm:local"},
                   {{"KELVMANAGER_LOCAL_RUNTIME_AUTO_BUILD", "off"}}, nullptr, false, nullptr, nullptr,
                   "image_pull_failed",
                   "kelvmanager/vllm:local: local runtime image is missing: kelvmanager/vllm:local; build or import "
                   "this image before starting",
                   true},
        PolicyCase{"missing_local_not_buildable", json::object(), {"--image", "localhost/app:1"}, {}, nullptr,
                   false, nullptr, nullptr, "image_pull_failed",
                   "localhost/app:1: local runtime image is missing: localhost/app:1; build or import this image "
                   "before starting",
                   true},
        PolicyCase{"pulled_again_with_force", {{"images", {"repo/app:1"}}}, {"--force", "--image=repo/app:1"},
                   kNoMirrors, "pulled", true, 0, nullptr, nullptr, nullptr, true},
        PolicyCase{"failed_pull",
                   {{"pull", {{"images", {{"repo/app:1", {{"steps", {{{"stream", "stderr"}, {"data", "denied\n"}}}},
                                                           {"exit", 1}}}}}}}},
                   {"--image", "repo/app:1"}, kNoMirrors, nullptr, false, nullptr, nullptr, "image_pull_failed",
                   "repo/app:1: denied", true},
        PolicyCase{"failed_pull_reports_stdout_when_stderr_empty",
                   {{"pull", {{"images", {{"repo/app:1", {{"steps", json::array()}, {"exit", 1}}}}}}}},
                   {"--image", "repo/app:1"}, kNoMirrors, nullptr, false, nullptr, nullptr, "image_pull_failed",
                   "repo/app:1: 部署需要 repo/app:1 镜像。\n镜像源自动探测已关闭，直接使用原始镜像地址。\n开始拉取镜像: "
                   "repo/app:1",
                   true},
        PolicyCase{"option_like_image", json::object(), {"--image", "-v"}, {}, nullptr, false, nullptr, nullptr,
                   "invalid_image", "image must not begin with \"-\": -v", false},
        PolicyCase{"missing_image", json::object(), {}, {}, nullptr, false, nullptr, nullptr, "missing_image",
                   "--image is required", false},
        PolicyCase{"blank_image", json::object(), {"--image", "  "}, {}, nullptr, false, nullptr, nullptr,
                   "missing_image", "--image is required", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(PullImagePolicy, DockerThatCannotStartIsAnError) {
  RunSpec spec;
  // PATH holds nothing but an empty directory, so the lookup of docker fails with ENOENT, which is
  // the error 2 expected below.
  spec.env = {{"PATH", (dir_ / "empty-bin").string()}};
  fs::create_directories(dir_ / "empty-bin");
  EngineRun r = run_engine({"docker", "pull-image", "--image", "nginx"}, spec);
  EXPECT_EQ(r.error_code(), "docker_unavailable");
  EXPECT_TRUE(ends_with(r.error_message(), "(os error 2)")) << r.error_message();
}

// A pull ended by a signal fails without an exit code (seen only in-process:
// the command turns the outcome into an error).
TEST_F(PullImagePolicy, PullEndedBySignalHasNoExitCode) {
  scenario({{"pull", {{"images", {{"dies/img:1", {{"steps", json::array()}, {"signal", "KILL"}}}}}}}});
  // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (fakes_dir() + ":" + old_path).c_str(), 1);
  ::setenv("FAKE_DOCKER_STATE", state_.c_str(), 1);
  ::setenv("KELVMANAGER_IMAGE_MIRROR_AUTO", "off", 1);
  ::testing::internal::CaptureStderr();
  auto outcome = pull_image_with_policy("dies/img:1", false);
  ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("FAKE_DOCKER_STATE");
  ::unsetenv("KELVMANAGER_IMAGE_MIRROR_AUTO");
  // Asserted only after the environment is restored, because a failing ASSERT returns at once and
  // would leave the changes to later tests. The outcome is ok although the pull failed: the
  // failure is carried in its status.
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->status, "failed");
  EXPECT_FALSE(outcome->exit_code.has_value());
}

}  // namespace
}  // namespace kelv::testing
