/*
 * Tests the vllm start-distributed command by running the engine with words built from base_words
 * and reading its JSON result. Dry runs check the plan: the docker words, the vLLM command line,
 * the environment and the port. Real starts use FakeDocker, which records its calls, while an
 * HttpTestServer on the chosen port plays the server inside the container and answers the health
 * check. Tables of cases pin which source wins when a value appears as an option, in the launch
 * overrides or in the input JSON, and which error is reported first.
 */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchers/launcher_test_support.hpp"
#include "support/http_test_server.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The exact result text, cut into raw strings that join without a separator, so a space before a
// closing bracket belongs to the text. The --gpus word carries its own double quotes, and
// shell_command wraps it in single quotes again. The input's token is shown as ***, its
// RAY_ADDRESS and kelvm.managed label give way to the engine's values, and the port stays 8000
// although the overrides say 9000.
const std::string kGolden =
    R"({"component":"vllm_distributed","docker_args":["docker","run","-d","--name","kelvm-vllm-dist-r1-n1",)"
    R"("--restart","unless-stopped","--network","host","--ipc","host","--shm-size","16g","--gpus",)"
    R"("\"device=0,1,2,3\"","-v","/models/qwen:/model:ro","--env","HF_TOKEN=***","--env",)"
    R"("RAY_ADDRESS=10.0.0.5:6379","--env","VLLM_ENABLE_CUDA_COMPATIBILITY=1","--env","VLLM_HOST_IP=10.0.0.5",)"
    R"("--label","kelvm.component=vllm_distributed","--label","kelvm.managed=true","--entrypoint","/bin/bash",)"
    R"("vllm/vllm-openai:v0.6.0","-lc","python3 -m vllm.entrypoints.openai.api_server --model /model --host )"
    R"(0.0.0.0 --port 8000 --distributed-executor-backend ray --served-model-name qwen --enforce-eager )"
    R"(--max-model-len 8192 --tensor-parallel-size 4"],"dry_run":true,"endpoint_url":"http://127.0.0.1:8000",)"
    R"("health_url":"http://127.0.0.1:8000/health","name":"kelvm-vllm-dist-r1-n1","node_ip":"10.0.0.5","ok":true,)"
    R"("pipeline_parallel_size":1,"ray_address":"10.0.0.5:6379","shell_command":"docker run -d --name )"
    R"(kelvm-vllm-dist-r1-n1 --restart unless-stopped --network host --ipc host --shm-size 16g --gpus )"
    R"('\"device=0,1,2,3\"' -v /models/qwen:/model:ro --env 'HF_TOKEN=***' --env RAY_ADDRESS=10.0.0.5:6379 )"
    R"(--env VLLM_ENABLE_CUDA_COMPATIBILITY=1 --env VLLM_HOST_IP=10.0.0.5 --label kelvm.component=vllm_distributed )"
    R"(--label kelvm.managed=true --entrypoint /bin/bash vllm/vllm-openai:v0.6.0 -lc 'python3 -m )"
    R"(vllm.entrypoints.openai.api_server --model /model --host 0.0.0.0 --port 8000 --distributed-executor-backend )"
    R"(ray --served-model-name qwen --enforce-eager --max-model-len 8192 --tensor-parallel-size 4'",)"
    R"("status":"planned","tensor_parallel_size":4,"vllm_command":"python3 -m vllm.entrypoints.openai.api_server )"
    R"(--model /model --host 0.0.0.0 --port 8000 --distributed-executor-backend ray --served-model-name qwen )"
    R"(--enforce-eager --max-model-len 8192 --tensor-parallel-size 4"})";

// The overrides of the documented example, plus a memory estimate that is a
// platform setting and must not become a server flag.
const std::string kOverrides =
    R"({"max_model_len":8192,"enforce_eager":true,"quantization":null,"port":9000,"estimated_memory_mb":4096})";

// Holds the required words except the GPU devices, which each caller supplies through extra,
// either as --gpu-devices or as gpu_devices in the input JSON. Without them the command would stop
// at missing_gpu_devices.
std::vector<std::string> base_words(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"vllm", "start-distributed", "--name", "kelvm-vllm-dist-r1-n1", "--image",
                                    "vllm/vllm-openai:v0.6.0", "--model-path", "/models/qwen", "--ray-address",
                                    "10.0.0.5:6379"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

TEST(VllmStartDistributed, DryRunGolden) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine(
      base_words({"--gpu-devices", "0,1,2,3", "--node-ip", "10.0.0.5", "--served-model-name", "qwen",
                  "--launch-overrides-json", kOverrides, "--dry-run", "--replace", "--input-json",
                  R"({"env":{"RAY_ADDRESS":"old","HF_TOKEN":"hf_x"},"labels":{"kelvm.managed":"no"}})"}),
      docker.spec());
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(data_text(run), kGolden);
  // --replace was given too, so this also shows that a dry run does not remove an existing
  // container.
  EXPECT_TRUE(docker.calls().empty());
}

// tp and pp are the sizes reported in the result. They can differ from the words: a pipeline size
// of 0 or 1 is reported but left out of the command.
struct CommandCase {
  std::string label;
  std::vector<std::string> extra;
  std::string after_backend;  // the vLLM words after "--distributed-executor-backend ray "
  std::uint64_t tp;
  std::uint64_t pp;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

// Parameterised over CommandCase; the table below gives one dry run per row.
class DistributedVllmCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(DistributedVllmCommand, WordsAndSizes) {
  // No fake docker is passed here, so each row has to carry --dry-run itself.
  const auto run = run_engine(base_words(GetParam().extra));
  ASSERT_TRUE(run.ok()) << GetParam().label << ": " << run.out;
  const std::string prefix =
      "python3 -m vllm.entrypoints.openai.api_server --model /model --host 0.0.0.0 --port ";
  const std::string command = run.data().at("vllm_command");
  // rfind with position 0 tests for a prefix. The prefix stops before the port number because one
  // row takes port 8100 from its input.
  ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
  const auto backend = command.find("--distributed-executor-backend ray");
  ASSERT_NE(backend, std::string::npos);
  // 35 is the 34 characters of "--distributed-executor-backend ray" plus the space after it. What
  // remains is the part each row decides, compared in full so that an unexpected flag fails.
  EXPECT_EQ(command.substr(backend + 35), GetParam().after_backend) << GetParam().label;
  EXPECT_EQ(run.data().at("tensor_parallel_size"), GetParam().tp) << GetParam().label;
  EXPECT_EQ(run.data().at("pipeline_parallel_size"), GetParam().pp) << GetParam().label;
  const auto args = run.data().at("docker_args").get<std::vector<std::string>>();
  // The whole vLLM command is a single docker word, the script that /bin/bash gets after -lc.
  // Splitting it would hand bash just the first piece as its script.
  EXPECT_EQ(args.back(), command);
}

// The tensor size is taken from the overrides before the input, and otherwise from the number of
// devices: "0,1,2,3" gives 4. An explicit 0 is kept and written, while a pipeline size of 0 is
// reported but not written. A tensor size given as text in the input is passed over, so three
// devices give 3, yet a text port is accepted. Overrides that are an array or a text leave the
// defaults alone, and values containing JSON or nothing are quoted for the shell.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistributedVllmCommand,
    ::testing::Values(
        CommandCase{"tp from four devices", {"--gpu-devices", "0,1,2,3", "--dry-run"}, "--tensor-parallel-size 4", 4, 1},
        CommandCase{"pp 0 leaves the word out", {"--gpu-devices", "0", "--pipeline-parallel-size", "0", "--dry-run"},
                    "--tensor-parallel-size 1", 1, 0},
        CommandCase{"tp 0 passed as 0, pp 2 given",
                    {"--gpu-devices", "0,1", "--tensor-parallel-size", "0", "--pipeline-parallel-size", "2", "--dry-run"},
                    "--tensor-parallel-size 0 --pipeline-parallel-size 2", 0, 2},
        CommandCase{"text tp in the input is passed over; text port is taken",
                    {"--dry-run", "--input-json", R"({"gpu_devices":[0,1,2],"tensor_parallel_size":"2","port":"8100"})"},
                    "--tensor-parallel-size 3", 3, 1},
        CommandCase{"sizes from the overrides before the input",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json",
                     R"({"tensor_parallel_size":2,"pipeline_parallel_size":3})", "--input-json",
                     R"({"tensor_parallel_size":5})"},
                    "--tensor-parallel-size 2 --pipeline-parallel-size 3", 2, 3},
        CommandCase{"overrides that are an array add nothing",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json", R"([{"tensor_parallel_size":2}])"},
                    "--tensor-parallel-size 1", 1, 1},
        CommandCase{"overrides that are a text add nothing",
                    {"--gpu-devices", "0", "--dry-run", "--input-json", R"({"launch_overrides":"enforce_eager"})"},
                    "--tensor-parallel-size 1", 1, 1},
        CommandCase{"speculative config placeholder gives nothing",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json",
                     R"({"speculative_config":"  [object Object] "})"},
                    "--tensor-parallel-size 1", 1, 1},
        CommandCase{"speculative config object as compact JSON",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json",
                     R"({"speculative_config":{"num_speculative_tokens": 2}})"},
                    "--speculative-config '{\"num_speculative_tokens\":2}' --tensor-parallel-size 1", 1, 1},
        CommandCase{"thinking off gives the chat template words only",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json", R"({"default_enable_thinking":false})"},
                    "--default-chat-template-kwargs '{\"enable_thinking\":false}' --tensor-parallel-size 1", 1, 1},
        CommandCase{"platform keys never become flags",
                    {"--gpu-devices", "0", "--dry-run", "--launch-overrides-json",
                     R"({"estimated_memory_mb":4096,"use_modelscope":true,"draft_model_host_path":"/d","runner":"x",)"
                     R"("distributed_executor_backend":"mp","gpu_memory_utilization":0.9})"},
                    "--gpu-memory-utilization 0.9 --tensor-parallel-size 1", 1, 1},
        CommandCase{"empty served model name reaches the line as ''",
                    {"--gpu-devices", "0", "--dry-run", "--served-model-name="},
                    "--served-model-name '' --tensor-parallel-size 1", 1, 1}));

// An input device "0,1" would stay unquoted in the "--gpus" word and set a
// tensor parallel size of 1; it is refused before docker runs.
TEST(DistributedVllm, DeviceIdWithACommaIsRefused) {
  // The array has one text element, unlike the option "0,1", which names two devices.
  const auto run = run_engine(base_words({"--dry-run", "--input-json", R"({"gpu_devices":["0,1"]})"}));
  EXPECT_EQ(run.error_code(), "invalid_gpu_devices") << run.out;
}

TEST(DistributedVllmEnvironment, RayAddressReplacedAndHostIpKeptWithoutNodeIp) {
  // Mixes the sources of the container's environment: the --ray-address option replaces the
  // input's RAY_ADDRESS, the number 2 becomes the text "N=2", and the override false turns the
  // CUDA compatibility value into 0.
  const auto run = run_engine(base_words(
      {"--gpu-devices", "0", "--dry-run", "--input-json",
       R"({"environment":{"RAY_ADDRESS":"x:1","VLLM_HOST_IP":"10.9.9.9","N":2},"launch_overrides":{"enable_cuda_compatibility":false}})"}));
  ASSERT_TRUE(run.ok()) << run.out;
  // The expected words are in name order, so the list also pins the order in which they are passed
  // to docker.
  EXPECT_EQ(env_words(run.data()),
            (std::vector<std::string>{"N=2", "RAY_ADDRESS=10.0.0.5:6379", "VLLM_ENABLE_CUDA_COMPATIBILITY=0",
                                      "VLLM_HOST_IP=10.9.9.9"}));
  // The address in the environment is passed through to the container but is not read back as the
  // node's address.
  EXPECT_TRUE(run.data().at("node_ip").is_null());
}

// node_ip and host_ip are separate because they can disagree: an input environment entry alone
// gives a null node_ip and a VLLM_HOST_IP of 10.9.9.9. For host_ip, nullopt means that no such
// entry is passed, while "" means that an entry with an empty value is.
struct HostIpCase {
  std::string label;
  std::vector<std::string> extra;
  json node_ip;                          // the result's "node_ip"
  std::optional<std::string> host_ip;    // the container's VLLM_HOST_IP, if any
};

void PrintTo(const HostIpCase& c, std::ostream* os) { *os << c.label; }

class DistributedVllmHostIp : public ::testing::TestWithParam<HostIpCase> {};

// A real start: the environment words that docker run got are compared, and
// they are the plan's.
TEST_P(DistributedVllmHostIp, ContainerEnvironment) {
  const auto& c = GetParam();
  TempDir dir;
  FakeDocker docker(dir);
  // Answers the health check at once, so the start ends as "running" and does not use up its 5
  // seconds.
  HttpTestServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  auto words = base_words({"--gpu-devices", "0", "--port", std::to_string(server.port()), "--timeout-secs", "5"});
  // The row's words come after the shared ones. Rows must not set a port of their own, since the
  // health check has to reach the server above.
  words.insert(words.end(), c.extra.begin(), c.extra.end());
  const json data = ok_data(run_engine(words, docker.spec()));
  EXPECT_EQ(data.at("status"), "running");
  EXPECT_EQ(data.at("node_ip"), c.node_ip);

  const auto calls = docker.calls();
  // Without --replace there is no rm call before the run, so the single recorded call is the start
  // itself.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].at(0), "run");
  // A list, so that a VLLM_HOST_IP passed twice shows up as two values where one is expected.
  std::vector<std::string> host_ips;
  // Writing i + 1 < size() keeps the look at the next word in range, and an empty call does not
  // wrap the unsigned size.
  for (std::size_t i = 0; i + 1 < calls[0].size(); ++i) {
    if (calls[0][i] == "--env" && calls[0][i + 1].rfind("VLLM_HOST_IP=", 0) == 0) {
      // 13 is the length of "VLLM_HOST_IP=", so what is kept is the bare address.
      host_ips.push_back(calls[0][i + 1].substr(13));
    }
  }
  if (c.host_ip) {
    EXPECT_EQ(host_ips, std::vector<std::string>{*c.host_ip});
  } else {
    EXPECT_TRUE(host_ips.empty()) << host_ips.size();
  }
  std::vector<std::string> run_env;
  for (std::size_t i = 0; i + 1 < calls[0].size(); ++i) {
    if (calls[0][i] == "--env") run_env.push_back(calls[0][i + 1]);
  }
  // Compares the words docker received with those in the reported plan, order included. No row
  // here has a secret in its environment, which the plan would show masked, as the golden text
  // does with HF_TOKEN.
  EXPECT_EQ(run_env, env_words(data));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributedVllmHostIp,
    ::testing::Values(
        HostIpCase{"no node ip: absent", {}, nullptr, std::nullopt},
        HostIpCase{"option", {"--node-ip", "10.0.0.7"}, "10.0.0.7", "10.0.0.7"},
        HostIpCase{"option replaces an input entry",
                   {"--node-ip", "10.0.0.7", "--input-json", R"({"environment":{"VLLM_HOST_IP":"10.9.9.9"}})"},
                   "10.0.0.7", "10.0.0.7"},
        HostIpCase{"input node_ip", {"--input-json", R"({"node_ip":"10.0.0.8"})"}, "10.0.0.8", "10.0.0.8"},
        HostIpCase{"input node_ip_address", {"--input-json", R"({"node_ip_address":"10.0.0.9"})"}, "10.0.0.9",
                   "10.0.0.9"},
        HostIpCase{"input host_ip", {"--input-json", R"({"host_ip":"10.0.0.10"})"}, "10.0.0.10", "10.0.0.10"},
        HostIpCase{"input keys in order",
                   {"--input-json", R"({"host_ip":"10.0.0.3","node_ip_address":"10.0.0.2","node_ip":"10.0.0.1"})"},
                   "10.0.0.1", "10.0.0.1"},
        HostIpCase{"node_ip_address before host_ip",
                   {"--input-json", R"({"host_ip":"10.0.0.3","node_ip_address":"10.0.0.2"})"}, "10.0.0.2",
                   "10.0.0.2"},
        HostIpCase{"empty and other types are passed over",
                   {"--input-json", R"({"node_ip":"","node_ip_address":7,"host_ip":"10.0.0.3"})"}, "10.0.0.3",
                   "10.0.0.3"},
        HostIpCase{"option before the input", {"--node-ip", "10.0.0.7", "--input-json", R"({"node_ip":"10.0.0.1"})"},
                   "10.0.0.7", "10.0.0.7"},
        HostIpCase{"empty option taken as written", {"--node-ip=", "--input-json", R"({"node_ip":"10.0.0.1"})"}, "",
                   ""},
        HostIpCase{"input entry kept without a node ip",
                   {"--input-json", R"({"env":{"VLLM_HOST_IP":"10.9.9.9"}})"}, nullptr, "10.9.9.9"}));

// extra is added after words that already hold a device and --dry-run, so a row lists just its
// sources for the port.
struct PortCase {
  std::string label;
  std::vector<std::string> extra;
  int port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.label; }

class DistributedVllmPort : public ::testing::TestWithParam<PortCase> {};

// The port has to agree in three places: the endpoint, the health URL and the vLLM command. If
// they drifted apart, the health check would ask a port on which the server does not listen.
TEST_P(DistributedVllmPort, OptionThenInputKeysInOrder) {
  const auto& c = GetParam();
  auto words = base_words({"--gpu-devices", "0", "--dry-run"});
  words.insert(words.end(), c.extra.begin(), c.extra.end());
  const auto run = run_engine(words);
  ASSERT_TRUE(run.ok()) << run.out;
  const std::string port = std::to_string(c.port);
  EXPECT_EQ(run.data().at("endpoint_url"), "http://127.0.0.1:" + port);
  EXPECT_EQ(run.data().at("health_url"), "http://127.0.0.1:" + port + "/health");
  // The spaces on both sides keep 8100 from matching inside a longer number such as 81000.
  EXPECT_NE(run.data().at("vllm_command").get<std::string>().find(" --port " + port + " "), std::string::npos)
      << run.data().at("vllm_command");
}

// The order is the option, then the input's port, host_port and container_port, then 8000. A value
// that is no whole number or is out of range is passed over and the search goes on: with -1 and
// 8200.5 ahead of it, the text "8300" is taken. An unreadable option does not stop the search
// either, so "abc" leads to the input's 8200. Text may carry a plus sign, as in "+8100".
INSTANTIATE_TEST_SUITE_P(
    Cases, DistributedVllmPort,
    ::testing::Values(
        PortCase{"default", {}, 8000},
        PortCase{"all three keys: port", {"--input-json", R"({"container_port":8300,"host_port":8200,"port":8100})"},
                 8100},
        PortCase{"host_port before container_port", {"--input-json", R"({"container_port":8300,"host_port":8200})"},
                 8200},
        PortCase{"container_port alone", {"--input-json", R"({"container_port":8300})"}, 8300},
        PortCase{"unreadable port passed over", {"--input-json", R"({"port":"x","host_port":8200,"container_port":8300})"},
                 8200},
        PortCase{"port out of range passed over", {"--input-json", R"({"port":70000,"container_port":8300})"}, 8300},
        PortCase{"negative and fraction passed over",
                 {"--input-json", R"({"port":-1,"host_port":8200.5,"container_port":"8300"})"}, 8300},
        PortCase{"digits text with a plus", {"--input-json", R"({"port":"+8100","host_port":8200})"}, 8100},
        PortCase{"api_port is not a vLLM key", {"--input-json", R"({"api_port":8500})"}, 8000},
        PortCase{"option before the input", {"--port", "9000", "--input-json", R"({"port":8100})"}, 9000},
        PortCase{"unreadable option falls back to the input",
                 {"--port", "abc", "--input-json", R"({"host_port":8200})"}, 8200},
        PortCase{"option out of range falls back to the default", {"--port", "70000"}, 8000}));

// An empty message means that just the code is checked, which the two rows with malformed JSON
// text use. words is the full command line, not an addition to base_words, so that required
// options can be left out.
struct ErrorCase {
  std::string label;
  std::vector<std::string> words;
  std::string code;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class DistributedVllmErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each row must stop with an error, and where a row has several mistakes the code tells which
// check ran first.
TEST_P(DistributedVllmErrors, FirstErrorWins) {
  const auto run = run_engine(GetParam().words);
  EXPECT_EQ(run.error_code(), GetParam().code) << GetParam().label << ": " << run.out;
  if (!GetParam().message.empty()) {
    EXPECT_EQ(run.error_message(), GetParam().message) << GetParam().label;
  }
}

const std::string kVllmWord = "vllm";
const std::string kVerb = "start-distributed";

// Rows follow the order of the checks: input JSON, name, image, model path, devices, Ray address,
// overrides, network. Several rows carry a later mistake to prove it: the Ray address row also has
// overrides of "{bad", and still reports missing_ray_address. A device list of commas and spaces
// counts as missing, while an empty model path counts as given but invalid. The network is matched
// exactly, so "HOST" is refused, and an image that starts with "-" is refused even in a dry run,
// since docker would read it as an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistributedVllmErrors,
    ::testing::Values(
        ErrorCase{"input json", {kVllmWord, kVerb, "--input-json", "[1,", "--network", "bridge"}, "invalid_input_json", ""},
        ErrorCase{"name", {kVllmWord, kVerb, "--network", "bridge"}, "missing_name", "--name is required"},
        ErrorCase{"image", {kVllmWord, kVerb, "--name", "n"}, "missing_image", "--image is required"},
        ErrorCase{"model path", {kVllmWord, kVerb, "--name", "n", "--image", "i"}, "missing_model_path",
                  "--model-path is required"},
        ErrorCase{"relative model path", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "models/q"},
                  "invalid_model_path", "--model-path must be an absolute host path"},
        ErrorCase{"empty model path", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path="},
                  "invalid_model_path", "--model-path must be an absolute host path"},
        ErrorCase{"devices: only commas", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "/m",
                                           "--gpu-devices", " , ,"},
                  "missing_gpu_devices", "--gpu-devices is required"},
        ErrorCase{"ray address", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "/m", "--gpu-devices", "0",
                                  "--launch-overrides-json", "{bad"},
                  "missing_ray_address", "--ray-address is required"},
        ErrorCase{"overrides text", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "/m", "--gpu-devices",
                                     "0", "--ray-address", "h:1", "--launch-overrides-json", "{bad", "--network", "x"},
                  "invalid_launch_overrides_json", ""},
        ErrorCase{"network bridge", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "/m", "--gpu-devices",
                                     "0", "--ray-address", "h:1", "--network", "bridge"},
                  "unsupported_network_mode", "distributed vLLM currently requires --network host"},
        ErrorCase{"input network HOST", {kVllmWord, kVerb, "--name", "n", "--image", "i", "--model-path", "/m",
                                         "--gpu-devices", "0", "--ray-address", "h:1", "--input-json",
                                         R"({"network":"HOST"})"},
                  "unsupported_network_mode", "distributed vLLM currently requires --network host"},
        ErrorCase{"option-like image", {kVllmWord, kVerb, "--name", "n", "--image", "-v", "--model-path", "/m",
                                        "--gpu-devices", "0", "--ray-address", "h:1", "--dry-run"},
                  "invalid_image", "image must not begin with \"-\": -v"}));

// An option written with an empty value counts as given: it neither raises missing_name nor falls
// back to the input's "other". gtest registers the parameterised tests of this name under
// "Cases/", so this plain test forms a suite of its own.
TEST(DistributedVllmErrors, EmptyNameIsAcceptedAsWritten) {
  const auto run = run_engine({kVllmWord, kVerb, "--name=", "--image", "i", "--model-path", "/m", "--gpu-devices", "0",
                               "--ray-address", "h:1", "--dry-run", "--input-json", R"({"name":"other"})"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data().at("name"), "");
}

// delay is how long the server holds back each answer, and timeout_secs is the engine's wait, kept
// as text because it goes straight into the command words. Their relation decides the row: 60000
// ms against "1" cannot answer in time.
struct HealthCase {
  std::string label;
  int status;
  std::chrono::milliseconds delay;
  std::string timeout_secs;
  std::string expected;
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.label; }

class DistributedVllmHealth : public ::testing::TestWithParam<HealthCase> {};

// Covers a real start from end to end: remove, run, wait for health, then compare the docker calls
// with a dry run of the same words.
TEST_P(DistributedVllmHealth, WaitsForTheHealthPath) {
  TempDir dir;
  FakeDocker docker(dir);
  const int status = GetParam().status;
  const auto delay = GetParam().delay;
  // status and delay are captured by value, so the handler does not refer back to the test's
  // parameters.
  HttpTestServer server([status, delay](const HttpRequest&) { return HttpReply::text(status, "x").with_delay(delay); });
  const auto port = std::to_string(server.port());
  const auto words = base_words({"--gpu-devices", "0,1", "--port", port, "--timeout-secs", GetParam().timeout_secs,
                                 "--replace"});
  const auto run = run_engine(words, docker.spec());
  // A wait that runs out is still an ok result with status "starting"; the container was started
  // and may yet come up.
  const json data = ok_data(run);
  EXPECT_EQ(data.at("status"), GetParam().expected) << GetParam().label;
  EXPECT_EQ(data.at("dry_run"), false);
  EXPECT_EQ(data.at("health_url"), "http://127.0.0.1:" + port + "/health");
  // Asserted before requests()[0] is read, since indexing an empty list would be undefined. The
  // count is a lower bound because the engine may ask again while it waits.
  ASSERT_GE(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/health");

  auto plan_words = words;
  // The same words with --dry-run added give the plan to compare with, so a difference between
  // planning and starting shows up below.
  plan_words.push_back("--dry-run");
  const auto plan = run_engine(plan_words, docker.spec());
  // Read after both runs on purpose: exactly two calls means the dry run added none, even with
  // --replace among its words.
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The removal has to come before the run, because docker refuses a second container with a name
  // already in use.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"rm", "-f", "kelvm-vllm-dist-r1-n1"}));
  // The plan's words begin with "docker" itself, which the recorded call lacks, so it is taken off
  // before comparing.
  EXPECT_EQ(calls[1], words_after_docker(plan.data().at("docker_args")));
}

// A redirect such as 302 counts as up, while 404 does not. The rows that end as "starting" use a
// wait of 1 second because they have to sit it out in full; the "running" rows return on the first
// good answer and can allow 5.
INSTANTIATE_TEST_SUITE_P(Cases, DistributedVllmHealth,
                         ::testing::Values(HealthCase{"ok", 200, 0ms, "5", "running"},
                                           HealthCase{"redirect counts as up", 302, 0ms, "5", "running"},
                                           HealthCase{"not found", 404, 0ms, "1", "starting"},
                                           HealthCase{"answers only after the wait", 200, 60000ms, "1", "starting"}));

// A bad first answer must not settle the result: the engine has to keep asking until the server is
// ready or the wait ends.
TEST(DistributedVllmHealth, ServerThatComesUpDuringTheWaitIsRunning) {
  TempDir dir;
  FakeDocker docker(dir);
  // Atomic because the handler may run on a server thread, and declared before the server because
  // the handler holds a reference to it.
  std::atomic<int> seen{0};
  HttpTestServer server([&seen](const HttpRequest&) {
    // The increment comes before the comparison, so the first request sees 1 and gets 503, and the
    // second and later ones get 200.
    return ++seen == 1 ? HttpReply::text(503, "loading") : HttpReply::text(200, "ok");
  });
  const auto run = run_engine(
      base_words({"--gpu-devices", "0", "--port", std::to_string(server.port()), "--timeout-secs", "10"}),
      docker.spec());
  EXPECT_EQ(ok_data(run).at("status"), "running");
  // At least two requests prove that "running" came from a repeated check and not from accepting
  // the 503.
  EXPECT_GE(server.request_count(), 2u);
}

}  // namespace
}  // namespace kelv::testing
