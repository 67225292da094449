// What the node launchers give a container from the input: environment
// values a container can take as they are (null as the empty text, objects
// and arrays refused) and a model directory docker can mount.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launchers/distributed_vllm_launcher.hpp"
#include "launchers/ray_node_spec.hpp"
#include "launchers/sglang_node_launcher.hpp"
#include "launchers/torchrun_node_spec.hpp"

namespace kelv {
namespace {

using nlohmann::json;

enum class Launcher { RayHead, RayWorker, Vllm, Torchrun, Sglang };

// The base options leave out "--model-path" except for the vllm case, so a test that needs a model
// path either adds one or first removes the one already there.
struct LauncherCase {
  const char* name;
  Launcher launcher;
  std::vector<std::string> base;  // the options every spec of this launcher needs
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the type's
// namespace; without it a failure would not print the case by its name.
void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

// The base is taken by value, so the shared case constants stay unchanged. The extra options
// always come after the base ones.
std::vector<std::string> joined_options(std::vector<std::string> base, const std::vector<std::string>& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// The spec's environment, or the error code and message.
struct Built {
  json env;
  std::string error;
};

// Runs the spec function that belongs to the launcher and brings its result into one form. An
// empty error means the spec was accepted; a refusal reads "code: message", which is the text the
// tests compare. The lambdas are generic because they take whatever result type each spec function
// returns.
Built build(const LauncherCase& c, const std::vector<std::string>& extra) {
  const Options options = joined_options(c.base, extra);
  auto show = [](const auto& spec) {
    return spec.ok() ? Built{spec->env, ""} : Built{nullptr, spec.error().code + ": " + spec.error().message};
  };
  // For SGLang only the outcome is kept: env is null even on success, so a test that reads
  // variables can't use this launcher.
  auto show_no_env = [](const auto& spec) {
    return spec.ok() ? Built{nullptr, ""} : Built{nullptr, spec.error().code + ": " + spec.error().message};
  };
  switch (c.launcher) {
    case Launcher::RayHead:
      return show(ray_node_spec(options, true));
    case Launcher::RayWorker:
      return show(ray_node_spec(options, false));
    case Launcher::Vllm:
      return show(distributed_vllm_spec(options));
    case Launcher::Torchrun:
      return show(torchrun_node_spec(options));
    case Launcher::Sglang:
      return show_no_env(sglang_node_spec(options));
  }
  // Reached only by a value outside the enum. The empty result would look like an accepted spec,
  // so a new launcher needs its own case above.
  return {};
}

const LauncherCase kRayHead{"ray_head", Launcher::RayHead, {"--name", "h", "--image", "i", "--node-ip", "n"}};
const LauncherCase kRayWorker{
    "ray_worker", Launcher::RayWorker, {"--name", "w", "--image", "i", "--node-ip", "n", "--head-address", "h:1"}};
const LauncherCase kVllm{
    "vllm",
    Launcher::Vllm,
    {"--name", "v", "--image", "i", "--model-path", "/m", "--gpu-devices", "0", "--ray-address", "h:1"}};
const LauncherCase kTorchrun{
    "torchrun", Launcher::Torchrun, {"--name", "t", "--image", "i", "--gpu-devices", "0", "--module", "srv"}};
const LauncherCase kSglang{"sglang", Launcher::Sglang, {"--name", "s", "--image", "i", "--gpu-devices", "0"}};

class LauncherEnvironment : public ::testing::TestWithParam<LauncherCase> {};

// A null is written as "--env NAME=": the container gets an empty value,
// never one taken from somewhere else. Numbers and texts stay.
TEST_P(LauncherEnvironment, NullIsTheEmptyText) {
  const auto& c = GetParam();
  std::vector<std::string> extra = {"--input-json", R"({"environment":{"DOCKER_HOST":null,"N":2,"S":"x"}})"};
  // The torchrun base has no model path, so one is added here to leave the environment as the only
  // thing under test.
  if (c.launcher == Launcher::Torchrun) extra.insert(extra.end(), {"--model-path", "/m"});
  const Built built = build(c, extra);
  // This must stop the test on failure: env would be null then, and reading a key from a constant
  // null value throws instead of reporting the error.
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.env["DOCKER_HOST"], "");
  EXPECT_EQ(built.env["N"], 2);
  EXPECT_EQ(built.env["S"], "x");
}

TEST_P(LauncherEnvironment, ObjectOrArrayIsRefused) {
  const auto& c = GetParam();
  // This input uses the key "env" where the test above uses "environment", so both spellings are
  // exercised.
  std::vector<std::string> extra = {"--input-json", R"({"env":{"OPTS":{"a":1}}})"};
  if (c.launcher == Launcher::Torchrun) extra.insert(extra.end(), {"--model-path", "/m"});
  EXPECT_EQ(build(c, extra).error,
            "invalid_environment_json: environment variable OPTS must be a text, a number or a boolean, not an "
            "object");
}

// SGLang is left out because build() returns no environment for it.
INSTANTIATE_TEST_SUITE_P(Launchers, LauncherEnvironment, ::testing::Values(kRayHead, kRayWorker, kVllm, kTorchrun),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class LauncherModelPath : public ::testing::TestWithParam<LauncherCase> {};

// docker ends a volume's host path at its first ":".
TEST_P(LauncherModelPath, ColonIsRefused) {
  const auto& c = GetParam();
  auto base = c.base;
  // Drops a base "--model-path" together with its value, so the path under test is the only one
  // given. For vllm the words at 4 and 5 ("--model-path", "/m") go and "--gpu-devices" moves to 4.
  // The bound i + 1 < size keeps the two-word erase inside the list, and also holds for an empty
  // one.
  for (std::size_t i = 0; i + 1 < base.size(); ++i) {
    if (base[i] == "--model-path") base.erase(base.begin() + static_cast<std::ptrdiff_t>(i), base.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  }
  const LauncherCase without{c.name, c.launcher, base};
  EXPECT_EQ(build(without, {"--model-path", "/models/a:b"}).error,
            "invalid_model_path: model host path must not contain \":\" (docker would end the volume's host path "
            "there): /models/a:b");
  // The path may also come from the JSON input, where "/m:rw" would otherwise read as the path /m
  // with the mount option rw. Only the code and its colon, 19 characters, are compared.
  EXPECT_EQ(build(without, {"--input-json", R"({"model_path":"/m:rw"})"}).error.substr(0, 19), "invalid_model_path:");
  // The same call with a hyphen passes, which shows that the colon alone caused the refusals
  // above.
  EXPECT_EQ(build(without, {"--model-path", "/models/a-b"}).error, "");
}

// The SGLang draft model is mounted as a second volume, split the same way.
TEST(SglangDraftModelPath, ColonIsRefusedOnEitherSide) {
  struct Case {
    const char* overrides;
    const char* error;
  };
  // The first two rows put the colon on the host side and then on the container side, each with
  // its own message; the last has none and expects the empty error of an accepted spec.
  const Case cases[] = {
      {R"({"draft_model_host_path":"/d/a:b"})",
       "invalid_model_path: model host path must not contain \":\" (docker would end the volume's host path "
       "there): /d/a:b"},
      {R"({"draft_model_host_path":"/d/a","draft_model_container_path":"/draft:rw"})",
       "invalid_model_path: draft model container path must not contain \":\": /draft:rw"},
      {R"({"draft_model_host_path":"/d/a","draft_model_container_path":"/draft/a"})", ""},
  };
  for (const auto& c : cases) {
    // Wraps each row as the "launch_overrides" object of the input. The main model path stays a
    // valid "/m", so an error can only come from the draft paths.
    const std::string input = std::string(R"({"launch_overrides":)") + c.overrides + "}";
    EXPECT_EQ(build(kSglang, {"--model-path", "/m", "--input-json", input}).error, c.error) << c.overrides;
  }
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherModelPath,
                         ::testing::Values(kRayHead, kVllm, kTorchrun, kSglang),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
