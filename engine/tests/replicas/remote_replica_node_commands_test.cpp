/*
 * Checks the docker command line, the node-side check scripts and the secret masking built for a
 * remote replica deploy. The tests that need a deploy spec take it from spec_of, which runs real
 * option words through the parser, so a parser change can fail tests here too. Expected command
 * lines are compared as whole word lists, which pins order as well as content. The model server
 * cases share one expected head and add their launch words to it. One test leaves text comparison
 * and runs the port script with /bin/sh against a live listener.
 */
#include "replicas/remote_replica_node_commands.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using Words = std::vector<std::string>;

// The extra words go in front of the base ones because the parser takes the first match:
// spec_of({"--gpu-devices", "3"}) yields device 3, not 0 and 1. The base has no --model-path, so a
// vllm or sglang case must pass one, while standard_http can do without.
RemoteReplicaDeploySpec spec_of(const Words& extra) {
  Words words = extra;
  const Words base = {"--replica-id",  "r1",       "--target-node-id", "n1",
                      "--target-host", "10.0.0.5", "--host-port",      "18000",
                      "--gpu-devices", "0,1",      "--image",          "img:1"};
  words.insert(words.end(), base.begin(), base.end());
  auto spec = remote_replica_deploy_spec(words);
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().message);
  // A failed parse is recorded by the EXPECT above and an empty spec is returned, so the calling
  // test goes on instead of reading a value that is not there.
  return spec.ok() ? std::move(spec).value() : RemoteReplicaDeploySpec{};
}

// The words up to the image that every deploy of spec_of({...}) with model
// path /m shares, for a model server runtime.
Words model_server_head(const std::string& runtime, const std::string& ports) {
  // Two devices give the value literal double quotes, while a single one is written bare, as in
  // device=3. The --ipc host pair belongs to the model server runtimes and is missing from the
  // standard_http command. Labels with no value are still written, as in "kelvm.model_id=".
  return {"docker",
          "run",
          "-d",
          "--name",
          "kelvm-replica-r1",
          "--restart",
          "unless-stopped",
          "--ipc",
          "host",
          "--gpus",
          "\"device=0,1\"",
          "-p",
          ports,
          "-v",
          "/m:/model:ro",
          "--label",
          "kelvm.managed=true",
          "--label",
          "kelvm.replica_id=r1",
          "--label",
          "kelvm.model_id=",
          "--label",
          "kelvm.variant_id=",
          "--label",
          "kelvm.runtime=" + runtime,
          "--label",
          "kelvm.engine_type=",
          "--label",
          "kelvm.health_path=/health",
          "img:1"};
}

// Takes the first list by value, so appending changes a copy and the caller's list stays as it
// was.
Words concat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row of the table: the options put before the base words of spec_of, and the complete command
// expected from them.
struct ArgsCase {
  const char* name;
  Words options;
  Words expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteDockerArgs : public ::testing::TestWithParam<ArgsCase> {};

// Compares the full vectors, so a missing, extra or moved word fails the case.
TEST_P(RemoteDockerArgs, WordByWord) {
  EXPECT_EQ(remote_replica_docker_args(spec_of(GetParam().options)), GetParam().expected);
}

// In vllm_override_kinds a string or number becomes a flag with its value, true becomes a bare
// flag, and false, null and the "runner" key add nothing. Flags come in a fixed order, not that of
// the JSON. A container_port of 9000 must show up in both -p 18000:9000 and --port 9000, or the
// published port would lead nowhere. The parallel size falls back to the number of GPUs, 2 for
// "0,1", when the override is absent or is text like "4", but a numeric 0 is passed through.
INSTANTIATE_TEST_SUITE_P(
    Runtimes, RemoteDockerArgs,
    ::testing::Values(
        ArgsCase{"standard_http_without_model",
                 {"--runtime", "standard_http", "--gpu-devices", "3"},
                 {"docker",
                  "run",
                  "-d",
                  "--name",
                  "kelvm-replica-r1",
                  "--restart",
                  "unless-stopped",
                  "--gpus",
                  "device=3",
                  "-p",
                  "18000:8000",
                  "--label",
                  "kelvm.managed=true",
                  "--label",
                  "kelvm.replica_id=r1",
                  "--label",
                  "kelvm.model_id=",
                  "--label",
                  "kelvm.variant_id=",
                  "--label",
                  "kelvm.runtime=standard_http",
                  "--label",
                  "kelvm.engine_type=",
                  "--label",
                  "kelvm.health_path=/health",
                  "img:1"}},
        ArgsCase{"vllm_defaults",
                 {"--model-path", "/m"},
                 concat(model_server_head("vllm", "18000:8000"),
                        {"--model", "/model", "--port", "8000", "--tensor-parallel-size", "2"})},
        ArgsCase{
            "vllm_override_kinds",
            {"--model-path", "/m", "--launch-overrides-json",
             R"({"quantization":"fp8","enforce_eager":true,"enable_prefix_caching":false,"kv_cache_dtype":null,
                      "max_num_seqs":8,"gpu_memory_utilization":0.9,"default_enable_thinking":"off",
                      "tensor_parallel_size":0,"container_port":9000,"runner":"x"})"},
            concat(model_server_head("vllm", "18000:9000"),
                   {"--model", "/model", "--port", "9000", "--default-chat-template-kwargs",
                    R"({"enable_thinking":false})", "--enforce-eager", "--gpu-memory-utilization",
                    "0.9", "--max-num-seqs", "8", "--quantization", "fp8", "--tensor-parallel-size",
                    "0"})},
        ArgsCase{"vllm_overrides_not_an_object",
                 {"--model-path", "/m", "--launch-overrides-json", R"(["--enforce-eager"])"},
                 concat(model_server_head("vllm", "18000:8000"),
                        {"--model", "/model", "--port", "8000", "--tensor-parallel-size", "2"})},
        ArgsCase{
            "vllm_tensor_parallel_size_not_whole",
            {"--model-path", "/m", "--launch-overrides-json", R"({"tensor_parallel_size":"4"})"},
            concat(model_server_head("vllm", "18000:8000"),
                   {"--model", "/model", "--port", "8000", "--tensor-parallel-size", "2"})},
        ArgsCase{"sglang_default_port",
                 {"--runtime", " SGLANG ", "--model-path", "/m"},
                 concat(model_server_head("sglang", "18000:30000"),
                        {"python3", "-m", "sglang.launch_server", "--model-path", "/model",
                         "--host", "0.0.0.0", "--port", "30000", "--tp-size", "2"})},
        ArgsCase{
            "sglang_overrides",
            {"--runtime", "sglang", "--model-path", "/m", "--launch-overrides-json",
             R"({"mem_fraction_static":0.8,"context_length":4096,"tp_size":1,"trust_remote_code":true})"},
            concat(model_server_head("sglang", "18000:30000"),
                   {"python3", "-m", "sglang.launch_server", "--model-path", "/model", "--host",
                    "0.0.0.0", "--port", "30000", "--mem-fraction-static", "0.8",
                    "--trust-remote-code", "--context-length", "4096", "--tp-size", "1"})}));

// Calls the shared part directly, so the expected words start at --gpus and hold neither the
// docker run head nor the image. The empty string and the number 5 in the volumes are dropped.
// Environment entries come out sorted by key, A_FIRST before Z_LAST although written the other way
// round, and values that are not strings become JSON text, such as 1.5, true or [1,"a"].
TEST(RemoteCommonDockerArgs, MountsEnvironmentAndLabelsInOrder) {
  const auto spec =
      spec_of({"--runtime", "standard_http", "--gpu-devices", "1", "--model-path", "/m",
               "--volumes-json", R"(["/cache:/root/.cache", "", 5])", "--environment-json",
               R"({"Z_LAST":"z","A_FIRST":1.5,"HF_TOKEN":"hf_x","FLAG":true,"LIST":[1,"a"]})",
               "--api-config-json", R"({"predict_path":"/predict"})", "--model-id", "m",
               "--variant-id", "v", "--engine-type", "tts"});
  Words args;
  push_remote_common_docker_run_args(args, spec);
  EXPECT_EQ(args, (Words{"--gpus",  "device=1",
                         "-p",      "18000:8000",
                         "-v",      "/m:/model:ro",
                         "-v",      "/cache:/root/.cache",
                         "-e",      "A_FIRST=1.5",
                         "-e",      "FLAG=true",
                         "-e",      "HF_TOKEN=hf_x",
                         "-e",      R"(LIST=[1,"a"])",
                         "-e",      "Z_LAST=z",
                         "--label", "kelvm.managed=true",
                         "--label", "kelvm.replica_id=r1",
                         "--label", "kelvm.model_id=m",
                         "--label", "kelvm.variant_id=v",
                         "--label", "kelvm.runtime=standard_http",
                         "--label", "kelvm.engine_type=tts",
                         "--label", "kelvm.health_path=/health",
                         "--label", "kelvm.predict_path=/predict"}));
}

TEST(RemoteDockerRunLine, ShellJoinKeepsTheQuotedGpuListOneWord) {
  // The node's sh must hand docker the value "device=0,1" with its double
  // quotes, which docker's CSV reading needs for a list of devices.
  const std::string line =
      shell_join(remote_replica_docker_args(spec_of({"--runtime", "standard_http"})));
  // The blank after the closing quote is part of the search, so the match also shows that the
  // shell word ends there.
  EXPECT_NE(line.find(R"(--gpus '"device=0,1"' )"), std::string::npos) << line;
}

TEST(RemoteCheckScripts, ModelPathIsQuoted) {
  EXPECT_EQ(remote_model_path_check_script("/models/q"), "test -d /models/q && test -r /models/q");
  // An apostrophe cannot be escaped inside single quotes, so the quoting closes them, adds \' and
  // opens them again, giving '\''. The plain path above needs no quotes and gets none.
  EXPECT_EQ(remote_model_path_check_script("/m/it's here"),
            R"(test -d '/m/it'\''s here' && test -r '/m/it'\''s here')");
}

TEST(RemoteCheckScripts, PortScriptText) {
  // The pattern is anchored on both sides of the port: for port 80 an address ending in :8080 does
  // not match, because the character before the last 80 must be a colon or a dot. With neither ss
  // nor netstat on the node no branch runs and the script exits 0.
  EXPECT_EQ(remote_port_check_script(18000),
            "if command -v ss >/dev/null 2>&1; then if ss -ltn | awk '{print $4}' | grep -Eq "
            "'(^|[:.])18000$'; "
            "then exit 1; fi; elif command -v netstat >/dev/null 2>&1; then if netstat -ltn | awk "
            "'{print $4}' "
            "| grep -Eq '(^|[:.])18000$'; then exit 1; fi; fi");
}

// The port script run here by sh against the real `ss`: a port held by a
// listener fails it, the same port once free passes.
TEST(RemoteCheckScripts, PortScriptSeesARealListener) {
  testing::TcpListener listener;
  const auto port = listener.port();
  // Stops the test here if no port was obtained, since the script would otherwise be run for port
  // 0.
  ASSERT_NE(port, 0);

  auto held =
      run_capture(Command("/bin/sh", {"-c", remote_port_check_script(port)}), "sh_unavailable");
  // A successful result says that sh was run; what the script found is in exit_code, checked
  // separately.
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->exit_code, 1) << held->stderr_bytes;
  // The listener must be closed before the second run, which expects the same port to be free.
  listener.close();
  auto freed =
      run_capture(Command("/bin/sh", {"-c", remote_port_check_script(port)}), "sh_unavailable");
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(freed->exit_code, 0) << freed->stderr_bytes;
}

// The same secret appears twice in the text, once inside the shell-joined command and once as
// plain text at the end, and both must be masked. Which entries count as secret depends on the
// name, so MODE keeps hf_abc while HF_TOKEN loses it.
TEST(MaskSecretEnvironment, MasksSecretEntriesPlainAndQuoted) {
  const auto spec =
      spec_of({"--runtime", "standard_http", "--environment-json",
               R"({"HF_TOKEN":"hf_abc","db_password":"p w'd","API_KEY":"","MODE":"hf_abc","N":7,
                                 "MY_SECRET":12345})"});
  const std::string line = shell_join(remote_replica_docker_args(spec));
  const std::string masked =
      mask_secret_environment("docker: bad call: " + line + " / HF_TOKEN=hf_abc", spec);
  EXPECT_EQ(masked.find("hf_abc'"), std::string::npos);
  EXPECT_EQ(masked.find("HF_TOKEN=hf_abc"), std::string::npos) << masked;
  // The value p w'd forces shell quoting of the whole word, so masking has to recognise the quoted
  // form too. The expected result, -e db_password=***, has no quotes left around it.
  EXPECT_EQ(masked.find("p w"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("12345"), std::string::npos) << masked;
  EXPECT_NE(masked.find("-e HF_TOKEN=*** "), std::string::npos) << masked;
  EXPECT_NE(masked.find("-e db_password=*** "), std::string::npos) << masked;
  // MY_SECRET is a JSON number, so the mask must work on its text form, 12345. The blank after the
  // stars shows that no tail of the value remains.
  EXPECT_NE(masked.find("-e MY_SECRET=*** "), std::string::npos) << masked;
  EXPECT_NE(masked.find("/ HF_TOKEN=***"), std::string::npos) << masked;
  // Not secret by name: unchanged, even with the same value.
  EXPECT_NE(masked.find("-e MODE=hf_abc "), std::string::npos) << masked;
  EXPECT_NE(masked.find("-e N=7 "), std::string::npos) << masked;
  // An empty value has nothing to hide, so the entry stays as it is although API_KEY has a
  // secret-looking name.
  EXPECT_NE(masked.find("-e API_KEY= "), std::string::npos) << masked;
  EXPECT_EQ(mask_secret_environment("nothing here", spec), "nothing here");
}

}  // namespace
}  // namespace kelv
