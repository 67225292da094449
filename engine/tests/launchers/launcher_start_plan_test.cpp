// What a node launcher refuses of its input it refuses before anything
// runs, and a dry run refuses it alike: a label or variable name docker
// would read as another ("kelvm.managed=false", "RAY_ADDRESS=..."), an empty
// one, a word no program can be given (a NUL byte), a health path that makes
// no URL.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "launchers/launcher_test_support.hpp"
#include "launchers/sglang_node_launcher.hpp"

namespace kelv::testing {
namespace {

using Words = std::vector<std::string>;

struct RefusedInput {
  const char* label;
  const char* input_json;
  const char* code;
  const char* message;
};

const RefusedInput kFixedLabel{"label_holding_equals", R"({"labels":{"kelvm.managed=false":"x"}})",
                               "invalid_label_name", "label name must not hold \"=\": kelvm.managed=false"};
const RefusedInput kComponentLabel{"component_label_holding_equals", R"({"labels":{"kelvm.component=x":"y"}})",
                                   "invalid_label_name", "label name must not hold \"=\": kelvm.component=x"};
const RefusedInput kEmptyLabel{"empty_label_name", R"({"labels":{"":"x"}})", "invalid_label_name",
                               "label name must not be empty"};
const RefusedInput kRayAddress{"variable_holding_equals", R"({"environment":{"RAY_ADDRESS=9.9.9.9:1":"z"}})",
                               "invalid_environment_name",
                               "environment variable name must not hold \"=\": RAY_ADDRESS=9.9.9.9:1"};
const RefusedInput kHostIp{"host_ip_holding_equals", R"({"env":{"VLLM_HOST_IP=9.9.9.9":"z"}})",
                           "invalid_environment_name",
                           "environment variable name must not hold \"=\": VLLM_HOST_IP=9.9.9.9"};
const RefusedInput kEmptyVariable{"empty_variable_name", R"({"environment":{"":"z"}})", "invalid_environment_name",
                                  "environment variable name must not be empty"};
const RefusedInput kNulValue{"value_holding_nul", R"({"environment":{"A":"x\u0000y"}})", "invalid_argument_nul",
                             "argument contains a NUL character"};

const RefusedInput kCommonInputs[] = {kFixedLabel,  kComponentLabel, kEmptyLabel, kRayAddress,
                                      kHostIp,      kEmptyVariable,  kNulValue};

// The same refusal in a dry run and in a real one; no docker call in
// either, not even the removal "--replace" asks for. With `message_begins`,
// the message need only begin with `message`.
void expect_refused_alike(const Words& words, const std::string& code, const std::string& message,
                          bool message_begins = false) {
  TempDir dir;
  FakeDocker docker(dir);
  for (const Words& mode : {Words{"--dry-run"}, Words{"--replace", "--timeout-secs", "1"}}) {
    SCOPED_TRACE(mode.front());
    Words run_words = words;
    run_words.insert(run_words.end(), mode.begin(), mode.end());
    const auto run = run_engine(run_words, docker.spec());
    EXPECT_EQ(run.error_code(), code) << run.out << run.err;
    if (message_begins) {
      EXPECT_TRUE(starts_with(run.error_message(), message)) << run.error_message();
    } else {
      EXPECT_EQ(run.error_message(), message);
    }
  }
  EXPECT_TRUE(docker.calls().empty());
}

struct LauncherWords {
  const char* label;
  Words words;  // the command and the options every start of it needs
};

void PrintTo(const LauncherWords& c, std::ostream* os) { *os << c.label; }

class LauncherStartPlan : public ::testing::TestWithParam<LauncherWords> {};

TEST_P(LauncherStartPlan, RefusesTheInputBeforeAnythingRuns) {
  for (const auto& c : kCommonInputs) {
    SCOPED_TRACE(c.label);
    Words words = GetParam().words;
    words.insert(words.end(), {"--input-json", c.input_json});
    expect_refused_alike(words, c.code, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, LauncherStartPlan,
    ::testing::Values(
        LauncherWords{"ray_head", {"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "127.0.0.1"}},
        LauncherWords{"ray_worker",
                      {"ray", "start-worker", "--name", "w", "--image", "i", "--node-ip", "127.0.0.1",
                       "--head-address", "127.0.0.1:1"}},
        LauncherWords{"vllm",
                      {"vllm", "start-distributed", "--name", "v", "--image", "i", "--model-path", "/m",
                       "--gpu-devices", "0", "--ray-address", "127.0.0.1:1"}},
        LauncherWords{"torchrun",
                      {"torchrun", "start-node", "--name", "t", "--image", "i", "--model-path", "/m",
                       "--gpu-devices", "0", "--module", "srv"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A launch override is a word of the server's command line, inside the
// one "-lc" word of docker's.
TEST(VllmStartPlan, OverrideHoldingNulIsRefusedInADryRunToo) {
  expect_refused_alike({"vllm", "start-distributed", "--name", "v", "--image", "i", "--model-path", "/m",
                        "--gpu-devices", "0", "--ray-address", "127.0.0.1:1", "--launch-overrides-json",
                        R"({"max_model_len":"a\u0000b"})"},
                       "invalid_argument_nul", "argument contains a NUL character");
}

// Words that each fit the kernel's limit of one word can make a docker word
// that does not (the "-lc" line holds the served name and every override):
// docker could not be started, and the plan says so too.
TEST(VllmStartPlan, DockerWordTooLongForTheKernelIsRefusedInADryRunToo) {
  const std::string overrides = R"({"chat_template":")" + std::string(70000, 't') + R"("})";
  expect_refused_alike({"vllm", "start-distributed", "--name", "v", "--image", "i", "--model-path", "/m",
                        "--gpu-devices", "0", "--ray-address", "127.0.0.1:1", "--served-model-name",
                        std::string(70000, 'n'), "--launch-overrides-json", overrides},
                       "command_too_long", "command word too long: ", true);
}

// The SGLang node is reached in-process only: its plan refuses the same.
TEST(SglangStartPlan, OverrideHoldingNulIsRefusedInADryRun) {
  auto planned = sglang_start_node({"--name", "s", "--image", "i", "--model-path", "/m", "--gpu-devices", "0",
                                    "--launch-overrides-json", R"({"max_model_len":"a\u0000b"})", "--dry-run"});
  ASSERT_FALSE(planned.ok()) << *planned;
  EXPECT_EQ(planned.error().code, "invalid_argument_nul");
}

// The torchrun node's health path becomes the address its readiness wait
// polls: one that makes no URL could never answer.
TEST(TorchrunStartPlan, HealthPathThatMakesNoUrlIsRefusedBeforeDocker) {
  expect_refused_alike({"torchrun", "start-node", "--name", "t", "--image", "i", "--model-path", "/m",
                        "--gpu-devices", "0", "--module", "srv", "--api-port", "18000", "--health-path",
                        "/v1/health check"},
                       "invalid_url", "url must not contain spaces or control characters");
}

}  // namespace
}  // namespace kelv::testing
