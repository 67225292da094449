/*
 * Checks the SGLang node launcher by calling sglang_start_node in process and reading the JSON or
 * error it gives back. Most tests pass --dry-run and look at the words in docker_args; two tests
 * do a real run against a fake docker placed first on PATH. base() supplies a complete set of
 * options, so a test adds only what it is about, and start_node() turns the result into parsed
 * JSON or into an error code and message. The table-driven suites cover the draft model mount, the
 * choice of port and the order of the option checks.
 */
#include <algorithm>
#include <cstdlib>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchers/launcher_test_support.hpp"
#include "launchers/sglang_node_launcher.hpp"
#include "support/http_test_server.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// A failed launch comes back as a JSON null, with the code and message copied to whichever
// pointers were given; on success those strings are left untouched. Calling at() on a null JSON
// value throws, so tests assert is_object() before they read fields.
json start_node(const std::vector<std::string>& options, std::string* error_code = nullptr,
                std::string* error_message = nullptr) {
  auto result = sglang_start_node(options);
  if (!result.ok()) {
    if (error_code) *error_code = result.error().code;
    if (error_message) *error_message = result.error().message;
    return nullptr;
  }
  return json::parse(*result);
}

// The extra words go after the required ones. The two devices matter to the expected results: they
// bring the quoted device word and --tp-size 2 in the golden text.
std::vector<std::string> base(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"--name", "kelvm-sglang-r1-n1", "--image", "lmsysorg/sglang:v0.4", "--model-path",
                                    "/models/qwen", "--gpu-devices", "0,1"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// The whole output text is compared, so the order of keys, the order of docker words and the shell
// quoting are all pinned. The draft path is trimmed before use: " /data/eagle " is mounted at
// /draft/eagle. --replace leaves no trace in the plan, and neither do the labels, env, network and
// shm_size of the input JSON.
TEST(SglangStartNode, DryRunGoldenWithDraftMount) {
  auto text = sglang_start_node(
      base({"--dry-run", "--replace", "--launch-overrides-json",
            R"({"draft_model_host_path":" /data/eagle ","speculative_algorithm":"EAGLE","context_length":32768})",
            "--input-json", R"({"labels":{"team":"x"},"env":{"A":"1"},"network":"bridge","shm_size":"1g"})"}));
  ASSERT_TRUE(text.ok()) << text.error().code;
  EXPECT_EQ(*text,
            R"({"component":"sglang_node","docker_args":["docker","run","-d","--name","kelvm-sglang-r1-n1",)"
            R"("--restart","unless-stopped","--ipc","host","--gpus","\"device=0,1\"","-p","30000:30000","-v",)"
            R"("/models/qwen:/model:ro","-v","/data/eagle:/draft/eagle:ro","--label","kelvm.managed=true","--label",)"
            R"("kelvm.runtime=sglang","lmsysorg/sglang:v0.4","python3","-m","sglang.launch_server","--model-path",)"
            R"("/model","--host","0.0.0.0","--port","30000","--speculative-algorithm","EAGLE","--context-length",)"
            R"("32768","--tp-size","2"],"dry_run":true,"endpoint_url":"http://127.0.0.1:30000",)"
            R"("health_url":"http://127.0.0.1:30000/health","name":"kelvm-sglang-r1-n1","ok":true,)"
            R"("sglang_command":"python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 )"
            R"(--speculative-algorithm EAGLE --context-length 32768 --tp-size 2","shell_command":"docker run -d --name )"
            R"(kelvm-sglang-r1-n1 --restart unless-stopped --ipc host --gpus '\"device=0,1\"' -p 30000:30000 -v )"
            R"(/models/qwen:/model:ro -v /data/eagle:/draft/eagle:ro --label kelvm.managed=true --label )"
            R"(kelvm.runtime=sglang lmsysorg/sglang:v0.4 python3 -m sglang.launch_server --model-path /model --host )"
            R"(0.0.0.0 --port 30000 --speculative-algorithm EAGLE --context-length 32768 --tp-size 2",)"
            R"("status":"planned"})");
}

// The overrides are passed as raw text to --launch-overrides-json, so a case can also hold JSON of
// the wrong shape. An empty mount means that the launch still succeeds but carries no draft mount.
struct DraftCase {
  std::string label;
  std::string overrides;
  std::optional<std::string> mount;  // the "-v" word of the draft, if any
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(const DraftCase& c, std::ostream* os) { *os << c.label; }

class SglangDraftMount : public ::testing::TestWithParam<DraftCase> {};

// The draft mount must come straight after the model mount, so the test finds the model's word and
// checks its neighbours. A plain search for "-v" would stop at the model's own option.
TEST_P(SglangDraftMount, MountFollowsTheModelMount) {
  const json data = start_node(base({"--dry-run", "--launch-overrides-json", GetParam().overrides}));
  ASSERT_TRUE(data.is_object()) << GetParam().label;
  const auto args = data.at("docker_args").get<std::vector<std::string>>();
  const auto model = std::find(args.begin(), args.end(), "/models/qwen:/model:ro");
  ASSERT_NE(model, args.end());
  if (GetParam().mount) {
    // Stops the test before the two following words are read, in case the list ends at the model
    // mount.
    ASSERT_LT(model + 2, args.end());
    EXPECT_EQ(*(model + 1), "-v") << GetParam().label;
    EXPECT_EQ(*(model + 2), *GetParam().mount) << GetParam().label;
  } else {
    // With no draft, the next word is already the first label option, which shows that nothing was
    // put in between.
    EXPECT_EQ(*(model + 1), "--label") << GetParam().label;
  }
}

// The target is the trimmed container path, or the speculative path when no container path is
// given, or else /draft/ plus the last non-empty piece of the host path. So "/d/e//" gives
// /draft/e while the source keeps its slashes, and "/", which has no piece, gives /draft/draft. A
// container path that is present but relative goes directly to the default. A host path that is
// relative, blank or not a text drops the mount without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SglangDraftMount,
    ::testing::Values(
        DraftCase{"default target", R"({"draft_model_host_path":"/data/eagle"})", "/data/eagle:/draft/eagle:ro"},
        DraftCase{"speculative path as target",
                  R"({"draft_model_host_path":"/data/eagle","speculative_draft_model_path":"/opt/spec"})",
                  "/data/eagle:/opt/spec:ro"},
        DraftCase{"relative container path falls back to the default, not to the speculative path",
                  R"({"draft_model_host_path":"/data/eagle","draft_model_container_path":"rel",)"
                  R"("speculative_draft_model_path":"/opt/spec"})",
                  "/data/eagle:/draft/eagle:ro"},
        DraftCase{"container path trimmed", R"({"draft_model_host_path":"/d/e/","draft_model_container_path":" /x "})",
                  "/d/e/:/x:ro"},
        DraftCase{"default target from the last non-empty piece", R"({"draft_model_host_path":"/d/e//"})",
                  "/d/e//:/draft/e:ro"},
        DraftCase{"root host path", R"({"draft_model_host_path":"/"})", "/:/draft/draft:ro"},
        DraftCase{"relative host path", R"({"draft_model_host_path":"data/eagle"})", std::nullopt},
        DraftCase{"blank host path", R"({"draft_model_host_path":"   "})", std::nullopt},
        DraftCase{"host path not a text", R"({"draft_model_host_path":5})", std::nullopt},
        DraftCase{"overrides not an object", R"(["draft_model_host_path","/data/eagle"])", std::nullopt}));

// The port is kept as text because it is compared inside docker words and URLs.
struct SglangPortCase {
  std::string label;
  std::vector<std::string> extra;
  std::string port;
};

void PrintTo(const SglangPortCase& c, std::ostream* os) { *os << c.label; }

class SglangPort : public ::testing::TestWithParam<SglangPortCase> {};

// One number has to appear in three places: both sides of the -p mapping, the server's own --port
// and the health URL. If they differed, docker would forward to a port the server does not listen
// on, or the probe would ask the wrong one.
TEST_P(SglangPort, PublishedUnderTheSameNumber) {
  auto extra = GetParam().extra;
  extra.push_back("--dry-run");
  const json data = start_node(base(extra));
  ASSERT_TRUE(data.is_object()) << GetParam().label;
  const auto args = data.at("docker_args").get<std::vector<std::string>>();
  const auto p = std::find(args.begin(), args.end(), "-p");
  ASSERT_NE(p, args.end());
  EXPECT_EQ(*(p + 1), GetParam().port + ":" + GetParam().port) << GetParam().label;
  // The space after the number keeps a longer port from matching, as "--port 3000" would match
  // inside "--port 30000". It relies on another word following the port, here --tp-size.
  EXPECT_NE(data.at("sglang_command").get<std::string>().find("--port " + GetParam().port + " "), std::string::npos);
  EXPECT_EQ(data.at("health_url"), "http://127.0.0.1:" + GetParam().port + "/health");
}

// --api-port beats --port, and in the input JSON api_port beats port in the same way. A port given
// as text, "8100", is accepted like a number, and 30000 is used when nothing is given.
INSTANTIATE_TEST_SUITE_P(Cases, SglangPort,
                         ::testing::Values(SglangPortCase{"api port wins", {"--api-port", "31000", "--port", "32000"}, "31000"},
                                           SglangPortCase{"port option", {"--port", "32000"}, "32000"},
                                           SglangPortCase{"default", {}, "30000"},
                                           SglangPortCase{"input text port", {"--input-json", R"({"port":"8100"})"}, "8100"},
                                           SglangPortCase{"input api port first",
                                                    {"--input-json", R"({"port":8100,"api_port":8200})"}, "8200"}));

// Both the options and the input JSON ask for these settings, so the test shows that neither route
// reaches the docker command. The launch still succeeds.
TEST(SglangStartNode, IgnoresInputLabelsEnvironmentAndNetwork) {
  const json data = start_node(base({"--dry-run", "--network", "bridge", "--shm-size", "1g", "--input-json",
                                     R"({"labels":{"a":"b"},"environment":{"A":"1"},"network_mode":"bridge"})"}));
  ASSERT_TRUE(data.is_object());
  const auto args = data.at("docker_args").get<std::vector<std::string>>();
  EXPECT_EQ(std::count(args.begin(), args.end(), "--env"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--network"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--shm-size"), 0);
  // The two labels are the launcher's own, kelvm.managed and kelvm.runtime; a third would mean
  // that the input label got through.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--label"), 2);
  // The ten keys are those of the golden text above, so a field added to the output has to be
  // counted here too.
  EXPECT_EQ(data.size(), 10u);
}

// Docker reads the --gpus value as comma-separated fields, so "0,1" needs inner quotes to stay one
// device list. A single device has no comma and goes without them; the search compares whole
// words, so a quoted form would not match.
TEST(SglangStartNode, SingleDeviceKeepsThePlainDeviceWord) {
  const json data = start_node({"--name", "n", "--image", "i", "--model-path", "/m", "--gpu-devices", "3", "--dry-run"});
  const auto args = data.at("docker_args").get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "device=3"), args.end());
}

// An empty message means that only the code is compared, as in the rows where the JSON text cannot
// be parsed.
struct SglangErrorCase {
  std::string label;
  std::vector<std::string> options;
  std::string code;
  std::string message;
};

void PrintTo(const SglangErrorCase& c, std::ostream* os) { *os << c.label; }

class SglangErrors : public ::testing::TestWithParam<SglangErrorCase> {};

TEST_P(SglangErrors, FirstErrorWins) {
  std::string code, message;
  EXPECT_TRUE(start_node(GetParam().options, &code, &message).is_null()) << GetParam().label;
  EXPECT_EQ(code, GetParam().code) << GetParam().label;
  if (!GetParam().message.empty()) {
    EXPECT_EQ(message, GetParam().message) << GetParam().label;
  }
}

// Each row from the name to the devices satisfies the checks before it and fails the next, which
// fixes the order in which errors are reported. The first row breaks both JSON texts and expects
// the input JSON to be named; the second also lacks a name, yet the overrides are reported. In the
// last row "--rm" is taken as the value of --name and then refused, since docker would read it as
// an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, SglangErrors,
    ::testing::Values(
        SglangErrorCase{"input json", {"--input-json", "nope", "--launch-overrides-json", "{"}, "invalid_input_json", ""},
        SglangErrorCase{"overrides before the name", {"--launch-overrides-json", "{"}, "invalid_launch_overrides_json", ""},
        SglangErrorCase{"name", {}, "missing_name", "--name is required"},
        SglangErrorCase{"image", {"--name", "n"}, "missing_image", "--image is required"},
        SglangErrorCase{"model path", {"--name", "n", "--image", "i"}, "missing_model_path", "--model-path is required"},
        SglangErrorCase{"relative model path", {"--name", "n", "--image", "i", "--model-path", "m"}, "invalid_model_path",
                  "--model-path must be an absolute host path"},
        SglangErrorCase{"devices", {"--name", "n", "--image", "i", "--model-path", "/m"}, "missing_gpu_devices",
                  "--gpu-devices is required"},
        SglangErrorCase{"option-like name", {"--name", "--rm", "--image", "i", "--model-path", "/m", "--gpu-devices", "0"},
                  "invalid_container_name", "container name must not begin with \"-\": --rm"}));

// The options are complete and valid, so the failure can only come from the verb. The launcher is
// reached by a direct call, which is why the other tests here do not go through run_engine.
TEST(SglangStartNode, HasNoCommandLineVerb) {
  const auto run = run_engine({"sglang", "start-node", "--name", "n", "--image", "i", "--model-path", "/m",
                               "--gpu-devices", "0", "--dry-run"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "invalid_args");
}

// The launcher runs inside the test process, so the fake docker is set up through this process's
// environment instead of a spec handed to run_engine. The HTTP server plays the part of the
// container: its port is given as --api-port, and the probe finds it there.
TEST(SglangStartNode, RealRunWaitsForHealthAndRemovesFirstWithReplace) {
  TempDir dir;
  FakeDocker docker(dir);
  HttpTestServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  ScopedEnv state("FAKE_DOCKER_STATE", docker.state_dir());
  ScopedEnv path("PATH", fakes_dir() + ":" + std::string(std::getenv("PATH")));
  const auto options = base({"--api-port", std::to_string(server.port()), "--timeout-secs", "5", "--replace"});
  const json data = start_node(options);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.at("status"), "running");
  EXPECT_EQ(data.at("dry_run"), false);

  // The same options with --dry-run give the expected docker words. The calls are read after this
  // plan was made, so the count of two also proves that planning ran no docker command.
  auto plan_options = options;
  plan_options.push_back("--dry-run");
  const json plan = start_node(plan_options);
  const auto calls = docker.calls();
  // Exactly a removal and a run: the status came from the health answer, with no docker inspect.
  // The removal must come first, because docker refuses a name that is still taken.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"rm", "-f", "kelvm-sglang-r1-n1"}));
  EXPECT_EQ(calls[1], words_after_docker(plan.at("docker_args")));
}

// Nothing listens on the chosen port and the limit is zero seconds, so the test ends quickly. A
// node that has not answered in time is still a successful launch, reported as "starting".
TEST(SglangStartNode, RealRunWithoutAnswerIsStarting) {
  TempDir dir;
  FakeDocker docker(dir);
  ScopedEnv state("FAKE_DOCKER_STATE", docker.state_dir());
  ScopedEnv path("PATH", fakes_dir() + ":" + std::string(std::getenv("PATH")));
  const json data = start_node(base({"--api-port", std::to_string(unused_local_port()), "--timeout-secs", "0"}));
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.at("status"), "starting");
}

}  // namespace
}  // namespace kelv::testing
