/*
 * Checks how a runtime word and a JSON description turn into a docker compose service, or into an
 * error code when they can't. Two parameterised suites run the engine with command-line words and
 * compare what it reports: one matches the complete printed answer, the other the exit code, error
 * code and, where given, the message. The ComposeService tests skip the command line, get the
 * result as JSON through build_ok and look at single fields. The last test goes one step lower, to
 * the spec that torchrun_service_spec fills from the same kind of input. Each test builds its own
 * input, so they can run in any order.
 */
#include "deployments/compose_service.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployments/torchrun_service_command.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using nlohmann::json;

// A refused input is recorded as a test failure, with the error code and message, and a null JSON
// value comes back. The expectation doesn't stop the caller, so its later field checks may fail as
// well; the first failure is the one to read. The input must be valid JSON, because json::parse
// throws on malformed text.
json build_ok(const std::string& runtime, const std::string& input) {
  auto out = build_runtime_compose_service(runtime, json::parse(input));
  // The error is read only when there is no value, hence the second ok() test inside the message.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().code + ": " + out.error().message);
  return out.ok() ? *out : json();
}

// expected holds only the value of "data"; the test adds the envelope around it.
struct GoldenCase {
  const char* runtime;
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Failures then show the runtime word in place of the bytes of the struct. The null
// test is needed because streaming a null char pointer is undefined.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << (c.runtime != nullptr ? c.runtime : "(null)"); }

class ComposeServiceGolden : public ::testing::TestWithParam<GoldenCase> {};

// The smallest input: only a service name and an image.
TEST_P(ComposeServiceGolden, MinimalInputPrintsExactly) {
  // Running through the command words covers option reading and the printed envelope too, which
  // the tests built on build_ok don't reach.
  auto run = testing::run_engine({"runtime", "compose-service", "--runtime", GetParam().runtime, "--input-json",
                                  R"({"service":"svc","image":"repo/img:1"})"});
  // Stops here on failure, since comparing the output of a failed run with the golden text would
  // only add noise.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The match is on text, not on parsed JSON: key order, absence of spaces and the closing newline
  // all count. The version is part of it too, so changing the engine's version in the envelope
  // means changing this line.
  EXPECT_EQ(run.out, std::string(R"({"ok":true,"version":"0.1.0","data":)") + GetParam().expected + "}\n");
}

// The three answers differ in what is left out as much as in what is there. vllm has an
// environment and a command made of bare flags; sglang has a full python3 command, container port
// 30000 and no environment; standard_http has neither command, environment nor ipc. Unused keys
// are absent, not null or empty. Host port 8001 on the loopback address is the default in all
// three. The last argument names each case after its runtime, which must therefore be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runtimes, ComposeServiceGolden,
    ::testing::Values(
        GoldenCase{"vllm",
                   R"({"compose_service":{"command":"--model /model --port 8000 --tensor-parallel-size 1",)"
                   R"("container_name":"svc","environment":{"VLLM_ENABLE_CUDA_COMPATIBILITY":"1"},)"
                   R"("healthcheck":{"interval":"10s","retries":30,"test":["CMD-SHELL",)"
                   R"("curl -fsS http://127.0.0.1:8000/health || exit 1"],"timeout":"5s"},"image":"repo/img:1",)"
                   R"("ipc":"host","labels":{"kelvm.engine_type":"unknown","kelvm.health_path":"/health",)"
                   R"("kelvm.managed":"true","kelvm.predict_path":"/predict","kelvm.runtime":"vllm"},)"
                   R"("ports":["127.0.0.1:8001:8000"],"restart":"unless-stopped"},"engine_type":"unknown",)"
                   R"("metadata":{"health_path":"/health","predict_path":"/predict"},"runtime":"vllm","service":"svc"})"},
        GoldenCase{"sglang",
                   R"({"compose_service":{"command":"python3 -m sglang.launch_server --model-path /model )"
                   R"(--host 0.0.0.0 --port 30000 --tp-size 1","container_name":"svc",)"
                   R"("healthcheck":{"interval":"10s","retries":30,"test":["CMD-SHELL",)"
                   R"("curl -fsS http://127.0.0.1:30000/health || exit 1"],"timeout":"5s"},"image":"repo/img:1",)"
                   R"("ipc":"host","labels":{"kelvm.engine_type":"unknown","kelvm.health_path":"/health",)"
                   R"("kelvm.managed":"true","kelvm.predict_path":"/predict","kelvm.runtime":"sglang"},)"
                   R"("ports":["127.0.0.1:8001:30000"],"restart":"unless-stopped"},"engine_type":"unknown",)"
                   R"("metadata":{"health_path":"/health","predict_path":"/predict"},"runtime":"sglang","service":"svc"})"},
        GoldenCase{"standard_http",
                   R"({"compose_service":{"container_name":"svc",)"
                   R"("healthcheck":{"interval":"10s","retries":30,"test":["CMD-SHELL",)"
                   R"("curl -fsS http://127.0.0.1:8000/health || exit 1"],"timeout":"5s"},"image":"repo/img:1",)"
                   R"("labels":{"kelvm.engine_type":"unknown","kelvm.health_path":"/health",)"
                   R"("kelvm.managed":"true","kelvm.predict_path":"/predict","kelvm.runtime":"standard_http"},)"
                   R"("ports":["127.0.0.1:8001:8000"],"restart":"unless-stopped"},"engine_type":"unknown",)"
                   R"("metadata":{"health_path":"/health","predict_path":"/predict"},"runtime":"standard_http",)"
                   R"("service":"svc"})"}),
    [](const auto& case_info) { return std::string(case_info.param.runtime); });

struct ErrorCase {
  // Becomes the suffix of the test name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  // Only the words after "runtime compose-service"; leaving an option out here is how the
  // missing-option cases are made.
  std::vector<std::string> words;
  const char* code;
  const char* message;  // nullptr: not checked
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ComposeServiceErrors : public ::testing::TestWithParam<ErrorCase> {};

// The checks don't stop at the first mismatch, so a case that fails with the wrong code still
// shows its exit code and message results.
TEST_P(ComposeServiceErrors, FailsWith) {
  std::vector<std::string> words = {"runtime", "compose-service"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  auto run = testing::run_engine(words);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), GetParam().code) << run.out;
  if (GetParam().message != nullptr) {
    EXPECT_EQ(run.error_message(), GetParam().message);
  }
}

// Some cases fix which error wins when an input has several. Runtime "VLLM" without a service
// reports missing_service, and "nope" without an image reports missing_image, so the runtime word
// is judged after both. An empty text or the number 7 counts as no service, and so does an input
// that is an array. The runtime word is matched exactly: neither upper case nor a leading space is
// forgiven. Reordering the checks in the builder changes the codes that callers see.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeServiceErrors,
    ::testing::Values(
        ErrorCase{"no_runtime", {"--input-json", "{}"}, "missing_runtime", "--runtime is required"},
        ErrorCase{"no_input", {"--runtime", "vllm"}, "missing_input_json", "--input-json is required"},
        ErrorCase{"bad_json", {"--runtime", "vllm", "--input-json", "{"}, "invalid_input_json", nullptr},
        ErrorCase{"service_before_runtime", {"--runtime", "VLLM", "--input-json", R"({"image":"i"})"},
                  "missing_service", "input-json requires service or compose_svc"},
        ErrorCase{"empty_service_texts",
                  {"--runtime", "vllm", "--input-json", R"({"service":"","compose_svc":7,"image":"i"})"},
                  "missing_service", nullptr},
        ErrorCase{"image_before_runtime", {"--runtime", "nope", "--input-json", R"({"service":"s"})"},
                  "missing_image", "input-json requires image"},
        ErrorCase{"not_an_object", {"--runtime", "vllm", "--input-json", "[1]"}, "missing_service", nullptr},
        ErrorCase{"runtime_case", {"--runtime", "VLLM", "--input-json", R"({"service":"s","image":"i"})"},
                  "unsupported_runtime", "runtime must be vllm, sglang, torchrun_transformers, or standard_http"},
        ErrorCase{"runtime_untrimmed", {"--runtime", " vllm", "--input-json", R"({"service":"s","image":"i"})"},
                  "unsupported_runtime", nullptr},
        ErrorCase{"option_like_service", {"--runtime", "vllm", "--input-json", R"({"service":"-x","image":"i"})"},
                  "invalid_compose_service", nullptr},
        ErrorCase{"option_like_image", {"--runtime", "vllm", "--input-json", R"({"service":"s","image":"--rm"})"},
                  "invalid_image", nullptr},
        // Refused before anything is printed: a value no compose file can
        // hold, and a model directory docker would cut at its ":".
        ErrorCase{"environment_object",
                  {"--runtime", "vllm", "--input-json", R"({"service":"s","image":"i","env":{"A":{"b":1}}})"},
                  "invalid_environment_json",
                  "environment variable A must be a text, a number or a boolean, not an object"},
        ErrorCase{"environment_array_torchrun",
                  {"--runtime", "torchrun_transformers", "--input-json",
                   R"({"service":"s","image":"i","environment":{"A":[]},"launch_overrides":{"torchrun_module":"m"}})"},
                  "invalid_environment_json",
                  "environment variable A must be a text, a number or a boolean, not an array"},
        // A name docker would split at its "=" into another name, or an
        // empty one, for the container's environment and its labels.
        ErrorCase{"environment_name_holding_equals",
                  {"--runtime", "vllm", "--input-json",
                   R"({"service":"s","image":"i","environment":{"VLLM_HOST_IP=9.9.9.9":"z"}})"},
                  "invalid_environment_name",
                  "environment variable name must not hold \"=\": VLLM_HOST_IP=9.9.9.9"},
        ErrorCase{"empty_environment_name_torchrun",
                  {"--runtime", "torchrun_transformers", "--input-json",
                   R"({"service":"s","image":"i","env":{"":"z"},"launch_overrides":{"torchrun_module":"m"}})"},
                  "invalid_environment_name", "environment variable name must not be empty"},
        ErrorCase{"label_name_holding_equals",
                  {"--runtime", "standard_http", "--input-json",
                   R"({"service":"s","image":"i","labels":{"kelvm.managed=false":"x"}})"},
                  "invalid_label_name", "label name must not hold \"=\": kelvm.managed=false"},
        ErrorCase{"empty_label_name",
                  {"--runtime", "sglang", "--input-json", R"({"service":"s","image":"i","labels":{"":"x"}})"},
                  "invalid_label_name", "label name must not be empty"},
        ErrorCase{"model_host_path_with_colon",
                  {"--runtime", "standard_http", "--input-json",
                   R"({"service":"s","image":"i","model_host_path":"/models/a:b"})"},
                  "invalid_model_path",
                  "model host path must not contain \":\" (docker would end the volume's host path there): "
                  "/models/a:b"},
        ErrorCase{"model_path_with_colon",
                  {"--runtime", "vllm", "--input-json", R"({"service":"s","image":"i","model_path":"/m:rw"})"},
                  "invalid_model_path", nullptr},
        ErrorCase{"torchrun_ambiguous",
                  {"--runtime", "torchrun_transformers", "--input-json",
                   R"({"service":"s","image":"i","launch_overrides":{"torchrun_script":"a.py","torchrun_module":"m"}})"},
                  "ambiguous_torchrun_entrypoint",
                  "torchrun runtime accepts only one of torchrun_script or torchrun_module"},
        ErrorCase{"torchrun_blank_entry",
                  {"--runtime", "torchrun_transformers", "--input-json",
                   R"({"service":"s","image":"i","launch_overrides":{"torchrun_script":"  "}})"},
                  "missing_torchrun_entrypoint", "torchrun runtime requires torchrun_script or torchrun_module"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ComposeService, FallbackNamesAndPorts) {
  // Each field here comes from a second choice. compose_svc stands in for service, vllm_image for
  // image, and the container is named after the service, so "x" is ignored. A port may be written
  // as text: "9001" is taken. 70000 is above 65535, so the container port falls back to vllm's
  // 8000.
  json out = build_ok("vllm", R"({"compose_svc":"c","container_name":"x","vllm_image":"v",
                                  "host_port":"9001","container_port":70000,"engine_type":"llm"})");
  EXPECT_EQ(out["service"], "c");
  EXPECT_EQ(out["compose_service"]["container_name"], "c");
  EXPECT_EQ(out["compose_service"]["image"], "v");
  EXPECT_EQ(out["compose_service"]["ports"], json::array({"127.0.0.1:9001:8000"}));
  EXPECT_EQ(out["engine_type"], "llm");
  EXPECT_EQ(out["compose_service"]["labels"]["kelvm.engine_type"], "llm");
  // Each value is pasted into the JSON as it stands, so the first three arrive as numbers and the
  // last as the text "80x". An unusable port is not an error: both sides fall back to their
  // defaults, giving 8001:30000 for sglang.
  for (const char* bad : {"70000", "-1", "1.5", "\"80x\""}) {
    json o = build_ok("sglang", std::string(R"({"service":"s","image":"i","host_port":)") + bad +
                                    R"(,"container_port":)" + bad + "}");
    EXPECT_EQ(o["compose_service"]["ports"], json::array({"127.0.0.1:8001:30000"})) << bad;
  }
}

TEST(ComposeService, VolumesNetworksAndGpus) {
  // The model directory /m is mounted first, as /m:/model:ro. The list repeats that entry and
  // /a:/a, and each is kept once, in order of first appearance; the empty text and the number 3
  // are dropped.
  json out = build_ok("vllm", R"({"service":"s","image":"i","model_path":"/m",
      "volumes":["/m:/model:ro","/a:/a","",3,"/a:/a","/b:/b"],
      "networks":["n1","","n1"],"network":"ignored","gpu_devices":["0","1",2,""]})");
  const json& svc = out["compose_service"];
  EXPECT_EQ(svc["volumes"], json::parse(R"(["/m:/model:ro","/a:/a","/b:/b"])"));
  // Unlike volumes, networks keep their duplicates; only the empty text is dropped. A networks
  // list takes precedence over the single network field.
  EXPECT_EQ(svc["networks"], json::parse(R"(["n1","n1"])"));
  EXPECT_EQ(svc["runtime"], "nvidia");
  // Only non-empty texts count as device ids here, so the number 2 and "" disappear and two ids
  // remain. That count also drives the command below, hence --tensor-parallel-size 2.
  EXPECT_EQ(svc["deploy"], json::parse(R"({"resources":{"reservations":{"devices":[
      {"capabilities":["gpu"],"device_ids":["0","1"],"driver":"nvidia"}]}}})"));
  EXPECT_EQ(svc["command"], "--model /model --port 8000 --tensor-parallel-size 2");

  // Numeric ids leave no device at all, so neither the nvidia runtime nor the deploy block is
  // written. An empty networks list still counts as given: "network":"n" is not used in its place,
  // and the key is left out.
  json numbers = build_ok("vllm", R"({"service":"s","image":"i","gpu_devices":[0,1],"volumes":[],
                                      "networks":[],"network":"n"})");
  for (const char* key : {"runtime", "deploy", "volumes", "networks"}) {
    EXPECT_FALSE(numbers["compose_service"].contains(key)) << key;
  }
  // A networks value that is a text is not a list, so here the single network field is used.
  json single = build_ok("vllm", R"({"service":"s","image":"i","networks":"n","network":"n2"})");
  EXPECT_EQ(single["compose_service"]["networks"], json::array({"n2"}));
  // model_host_path wins over model_path when both are given.
  json host_path = build_ok("vllm", R"({"service":"s","image":"i","model_host_path":"/h","model_path":"/m"})");
  EXPECT_EQ(host_path["compose_service"]["volumes"], json::array({"/h:/model:ro"}));
}

TEST(ComposeService, LabelsAndPaths) {
  // The engine's own labels are written over the caller's: kelvm.managed false becomes "true" and
  // kelvm.runtime "other" becomes "standard_http", while team keeps its number. Paths under api
  // come before the top-level ones, but an empty one counts as absent, so health is /api-health
  // and predict falls back to /p.
  json out = build_ok("standard_http", R"({"service":"s","image":"i","command":"serve --x",
      "labels":{"kelvm.managed":false,"team":7,"kelvm.runtime":"other"},
      "health_path":"/top","predict_path":"/p","api":{"health_path":"/api-health","predict_path":""}})");
  const json& svc = out["compose_service"];
  EXPECT_EQ(svc["labels"], json::parse(R"({"kelvm.engine_type":"unknown","kelvm.health_path":"/api-health",
      "kelvm.managed":"true","kelvm.predict_path":"/p","kelvm.runtime":"standard_http","team":7})"));
  // Element 0 is "CMD-SHELL"; element 1 is the line handed to the shell.
  EXPECT_EQ(svc["healthcheck"]["test"][1], "curl -fsS http://127.0.0.1:8000/api-health || exit 1");
  EXPECT_EQ(svc["command"], "serve --x");
  EXPECT_EQ(out["metadata"], json::parse(R"({"health_path":"/api-health","predict_path":"/p"})"));
}

TEST(ComposeService, HealthPathIsQuotedForTheShell) {
  // CMD-SHELL passes the line to a shell, where a bare ";" would end curl and start a second
  // command. Single quotes around the whole URL keep it one argument. The golden answers show that
  // a plain URL stays unquoted.
  json out = build_ok("vllm", R"({"service":"s","image":"i","health_path":"/h;touch /tmp/x"})");
  EXPECT_EQ(out["compose_service"]["healthcheck"]["test"][1],
            "curl -fsS 'http://127.0.0.1:8000/h;touch /tmp/x' || exit 1");
  // A single quote can't be escaped inside single quotes, so it is written as: close the quotes,
  // add an escaped quote, open them again. "/it's" becomes /it'\''s; the doubled backslash below
  // is only C++ spelling.
  json quote = build_ok("vllm", R"({"service":"s","image":"i","health_path":"/it's"})");
  EXPECT_EQ(quote["compose_service"]["healthcheck"]["test"][1],
            "curl -fsS 'http://127.0.0.1:8000/it'\\''s' || exit 1");
  // The label keeps the path as given.
  EXPECT_EQ(out["compose_service"]["labels"]["kelvm.health_path"], "/h;touch /tmp/x");
}

TEST(ComposeService, EnvironmentFromTheRuntimeWord) {
  // Caller variables and those of the runtime end up in one map. use_modelscope "yes" turns into
  // the variable VLLM_USE_MODELSCOPE with the text "True", whereas max_num_seqs turns into a
  // command flag, placed before --tensor-parallel-size.
  json out = build_ok("vllm", R"({"service":"s","image":"i","env":{"A":1},
                                  "launch_overrides":{"use_modelscope":"yes","max_num_seqs":4}})");
  EXPECT_EQ(out["compose_service"]["environment"],
            json::parse(R"({"A":1,"VLLM_ENABLE_CUDA_COMPATIBILITY":"1","VLLM_USE_MODELSCOPE":"True"})"));
  EXPECT_EQ(out["compose_service"]["command"], "--model /model --port 8000 --max-num-seqs 4 --tensor-parallel-size 1");
}

// compose gives a variable written without a value the value it has in
// compose's own environment (the engine's): a null goes in as the empty
// text. Numbers and booleans keep their JSON type.
TEST(ComposeService, EnvironmentNullIsEmptyAndScalarsKeepTheirType) {
  // Both environment and env are given, and the result holds the variables of both.
  json out = build_ok("standard_http", R"({"service":"s","image":"i",
      "environment":{"DOCKER_HOST":null,"N":3,"B":true},"env":{"PATH":null,"F":1.5}})");
  EXPECT_EQ(out["compose_service"]["environment"],
            json::parse(R"({"B":true,"DOCKER_HOST":"","F":1.5,"N":3,"PATH":""})"));
}

// docker compose substitutes $NAME and ${NAME} in the values of the file it
// reads; every "$" the engine writes into the service is doubled, keys and
// the parts of the answer that are not the service stay as given.
TEST(ComposeService, DollarSignsAreDoubledInEveryValue) {
  // Puts a "$" into many fields at once, so that a value written into the service by a new route
  // without doubling can be noticed here.
  json out = build_ok("vllm", R"({"service":"s","image":"i","model_path":"/m/$HOME",
      "volumes":["/a/${X}:/a"],"env":{"P":"$HOME/x","Q$":"1"},"network":"n$",
      "labels":{"l":"${X}","k$":"v","n":7},"health_path":"/h$","engine_type":"e$",
      "launch_overrides":{"served_model_name":"m$x"}})");
  const json& svc = out["compose_service"];
  EXPECT_EQ(svc["volumes"], json::parse(R"(["/m/$$HOME:/model:ro","/a/$${X}:/a"])"));
  EXPECT_EQ(svc["environment"]["P"], "$$HOME/x");
  // The key is still "Q$": only values are doubled. Looking it up as "Q$$" would find nothing.
  EXPECT_EQ(svc["environment"]["Q$"], "1");
  EXPECT_EQ(svc["networks"], json::array({"n$$"}));
  EXPECT_EQ(svc["labels"]["l"], "$${X}");
  EXPECT_EQ(svc["labels"]["k$"], "v");
  EXPECT_EQ(svc["labels"]["n"], 7);
  EXPECT_EQ(svc["labels"]["kelvm.health_path"], "/h$$");
  EXPECT_EQ(svc["labels"]["kelvm.engine_type"], "e$$");
  // Two layers apply. Compose turns "$$" back into "$", and the single quotes then keep the shell
  // from reading it, so curl gets /h$ as given.
  EXPECT_EQ(svc["healthcheck"]["test"][1], "curl -fsS 'http://127.0.0.1:8000/h$$' || exit 1");
  // Looks for the one flag only, so that other flags can change without breaking this test.
  EXPECT_NE(svc["command"].get<std::string>().find("--served-model-name 'm$$x'"), std::string::npos)
      << svc["command"];
  // These parts of the answer are not read by compose, so the "$" stays single.
  EXPECT_EQ(out["metadata"], json::parse(R"({"health_path":"/h$","predict_path":"/predict"})"));
  EXPECT_EQ(out["engine_type"], "e$");

  // Each "$" is doubled without looking at what surrounds it. A "$$" in the input is not taken as
  // already escaped: it becomes "$$$$", which compose reduces to the "$$" the caller wrote.
  json http = build_ok("standard_http", R"({"service":"s","image":"i","command":"serve --home $HOME --x ${X:-1} $$"})");
  EXPECT_EQ(http["compose_service"]["command"], "serve --home $$HOME --x $${X:-1} $$$$");

  json torchrun = build_ok("torchrun_transformers", R"({"service":"s","image":"i",
      "launch_overrides":{"torchrun_module":"srv.$MOD"}})");
  // A named string is used for both the search and the failure message; the module is shell-quoted
  // as well as doubled.
  const std::string command = torchrun["compose_service"]["command"];
  EXPECT_NE(command.find("-m 'srv.$$MOD'"), std::string::npos) << command;
}

TEST(TorchrunServiceSpec, FilledFromTheInput) {
  // Mixes given values with ones out of range or of another type, to show which are taken as they
  // are and which are adjusted.
  json input = json::parse(R"({"service":"tsvc","image":"img","model_host_path":"/h","gpu_devices":[0,"1"],
      "shm_size":"8g","model_id":"m-id","labels":{"a":"b"},"timeout_secs":0,
      "launch_overrides":{"torchrun_module":"srv.main","torchrun_rdzv_backend":" c10d"}})");
  TorchrunNodeSpec spec = torchrun_service_spec(input, "/hp", 65000).value();
  EXPECT_EQ(spec.name, "tsvc");
  EXPECT_EQ(spec.image, "img");
  EXPECT_EQ(spec.model_path, "/h");
  EXPECT_EQ(spec.health_path, "/hp");
  // A number is accepted as a device id here, 0 becoming "0", while the vllm service above drops
  // numeric ids. With no nproc_per_node in the input, the two devices give two processes, checked
  // below.
  EXPECT_EQ(spec.gpu_devices, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(spec.master_addr, "127.0.0.1");
  EXPECT_EQ(spec.shm_size, "8g");
  EXPECT_EQ(spec.role, "head");
  EXPECT_FALSE(spec.script.has_value());
  EXPECT_EQ(spec.module, "srv.main");
  // The leading space is kept: this value is passed on untrimmed.
  EXPECT_EQ(spec.rdzv_backend, " c10d");
  // No rendezvous id was given, so the service name serves as one; in the same way the served
  // model name comes from model_id.
  EXPECT_EQ(spec.rdzv_id, "tsvc");
  EXPECT_EQ(spec.served_model_name, "m-id");
  EXPECT_EQ(spec.nnodes, 1u);
  EXPECT_EQ(spec.node_rank, 0u);
  EXPECT_EQ(spec.nproc_per_node, 2u);
  EXPECT_EQ(spec.labels, json::parse(R"({"a":"b"})"));
  // Zero is raised to the lower limit of 1 second; the second spec below shows the upper limit,
  // 9999 being cut to 3600.
  EXPECT_EQ(spec.timeout_secs, 1u);
  EXPECT_EQ(spec.api_port, 65000);
  // The master port is the API port plus 1000, held to the highest valid port: 65000 would give
  // 66000, so 65535 is used, while 8000 gives 9000 in the second spec.
  EXPECT_EQ(spec.master_port, 65535);
  EXPECT_TRUE(spec.standalone);
  EXPECT_FALSE(spec.replace || spec.dry_run || spec.skip_healthcheck);

  // launch_overrides is a text here, not an object: it is stored unchanged and yields no module.
  // The spec is still built without an image or an entry point; the missing entry point is an
  // error only when the whole service is asked for, as the torchrun_blank_entry case shows.
  TorchrunNodeSpec defaults = torchrun_service_spec(json::parse(R"({"service":"s","launch_overrides":"x",
      "nproc_per_node":0,"timeout_secs":9999})"), "/health", 8000).value();
  EXPECT_EQ(defaults.model_path, "/model");
  EXPECT_EQ(defaults.shm_size, "16g");
  EXPECT_EQ(defaults.launch_overrides, "x");
  EXPECT_FALSE(defaults.module.has_value());
  // Zero processes is not accepted as given, and with no devices listed the result is 1.
  EXPECT_EQ(defaults.nproc_per_node, 1u);
  EXPECT_EQ(defaults.timeout_secs, 3600u);
  EXPECT_EQ(defaults.master_port, 9000);
}

}  // namespace
}  // namespace kelv
