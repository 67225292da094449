/*
 * Pins how option words become a remote replica deploy spec, and what is later derived from that
 * spec. Most cases start from one valid word list and put their own words in front of it, so a
 * case shows just what it changes. Failing input is checked for its error code and, where the text
 * is fixed, its message; accepted input is checked field by field. The container port and the
 * timeout have tables of their own because they fall back or clamp instead of failing. The last
 * tests feed parsed specs to the functions for paths, URLs and labels, and check container names
 * from bare ids.
 */
#include "replicas/remote_replica_spec.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelv {
namespace {

using Words = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::Pair;

// The options of a valid vLLM deploy; a case appends words, and since the
// first match wins, a word placed before these replaces one of them.
Words base_words() {
  // Complete enough to parse without further words. A case about an absent option therefore cannot
  // use the list as it is and spells out its own words instead.
  return {"--replica-id",     "r1",
          "--target-node-id", "n1",
          "--target-host",    "10.0.0.5",
          "--host-port",      "18000",
          "--gpu-devices",    "0,1",
          "--model-path",     "/models/q",
          "--image",          "vllm/vllm-openai:v0.8.5"};
}

// Puts the case's words before the rest and returns the grown copy. The second argument is there
// for tests that need a shorter base, such as the one on --id.
Words with_first(Words first, const Words& rest = base_words()) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// For input that must be accepted. On a parse error the code and message are reported and an empty
// spec comes back, so later checks in the test may fail as well; the first failure is the one to
// read.
RemoteReplicaDeploySpec parse_ok(const Words& words) {
  auto spec = remote_replica_deploy_spec(words);
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().code + ": " + spec.error().message);
  return spec.ok() ? std::move(spec).value() : RemoteReplicaDeploySpec{};
}

// ---- errors, in the order the rules are checked ------------------------------

struct ErrorCase {
  const char* name;
  // The full argument list handed to the parser, with nothing added by the test body.
  Words words;
  const char* code;
  const char* message;  // nullptr: not compared (the JSON reader's own text)
};

// Lets GoogleTest show the case name on failure, as the table itself gives the cases no names of
// their own.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteSpecErrors : public ::testing::TestWithParam<ErrorCase> {};

// Several cases break more than one rule at once, so the code that comes back also proves which
// rule is checked first.
TEST_P(RemoteSpecErrors, FirstFailingRuleIsTheError) {
  const auto& c = GetParam();
  auto spec = remote_replica_deploy_spec(c.words);
  // Has to be an ASSERT: after a successful parse there would be no error for the lines below to
  // read.
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().code, c.code);
  if (c.message != nullptr) {
    EXPECT_EQ(spec.error().message, c.message);
  } else {
    // The JSON reader words these messages itself, so the test asks just for some text and leaves
    // the wording free.
    EXPECT_FALSE(spec.error().message.empty());
  }
}

// The order shown is replica id, node, host, port, GPUs, model path, image; the four JSON options
// follow among themselves as launch overrides, API config, environment, volumes. For example,
// launch_overrides_bad also carries a broken API config, yet the overrides are reported. Host
// ports that do not parse or lie outside 1 to 65535 count as missing. Model paths are not trimmed,
// so " /models/q" is not absolute, while a path of blanks counts as absent. The path is optional
// for standard_http but must still be absolute when given. Volumes that parse but are no array get
// a fixed message.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteSpecErrors,
    ::testing::Values(
        // Nothing at all: the first rule speaks, not a later one.
        ErrorCase{"nothing", {}, "missing_replica_id", "--replica-id is required"},
        ErrorCase{"replica_id_value_missing",
                  {"--replica-id"},
                  "missing_replica_id",
                  "--replica-id is required"},
        ErrorCase{"no_target_node",
                  {"--id", "r1", "--target-host", "h"},
                  "missing_target_node_id",
                  "--target-node-id is required"},
        ErrorCase{"no_target_host",
                  {"--id", "r1", "--target-node-id", "n1"},
                  "missing_target_host",
                  "--target-host is required"},
        ErrorCase{"no_host_port",
                  {"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--image", "i"},
                  "missing_host_port",
                  "--host-port is required"},
        ErrorCase{"host_port_not_a_number", with_first({"--host-port", "80a"}), "missing_host_port",
                  "--host-port is required"},
        ErrorCase{"host_port_above_16_bits", with_first({"--host-port=65536"}), "missing_host_port",
                  "--host-port is required"},
        ErrorCase{"host_port_negative", with_first({"--host-port", "-1"}), "missing_host_port",
                  "--host-port is required"},
        ErrorCase{"host_port_zero", with_first({"--host-port", "0"}), "missing_host_port",
                  "--host-port is required"},
        ErrorCase{"runtime_unknown", with_first({"--runtime", " TensorRT "}),
                  "remote_replica_runtime_unsupported",
                  "runtime 'tensorrt' does not support remote replica deploy"},
        ErrorCase{"runtime_blank", with_first({"--runtime", "  "}),
                  "remote_replica_runtime_unsupported",
                  "runtime '' does not support remote replica deploy"},
        ErrorCase{
            "gpu_devices_absent",
            {"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--host-port", "1"},
            "missing_gpu_devices",
            "--gpu-devices is required"},
        ErrorCase{"gpu_devices_only_commas", with_first({"--gpu-devices", " , ,"}),
                  "missing_gpu_devices", "--gpu-devices is required"},
        ErrorCase{"model_path_leading_blank", with_first({"--model-path", " /models/q"}),
                  "invalid_model_path", "--model-path must be an absolute shared path"},
        ErrorCase{"model_path_relative",
                  with_first({"--runtime", "standard_http", "--model-path", "models"}),
                  "invalid_model_path", "--model-path must be an absolute shared path"},
        ErrorCase{"model_path_blank_is_absent", with_first({"--model-path", "   "}),
                  "missing_model_path", "--model-path is required"},
        ErrorCase{"no_runtime_no_model_path",
                  {"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--host-port", "1",
                   "--gpu-devices", "0"},
                  "missing_model_path",
                  "--model-path is required"},
        ErrorCase{"sglang_needs_model_path",
                  {"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--host-port", "1",
                   "--gpu-devices", "0", "--runtime", "sglang", "--image", "i"},
                  "missing_model_path",
                  "--model-path is required"},
        ErrorCase{"image_absent",
                  {"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--host-port", "1",
                   "--gpu-devices", "0", "--runtime", "standard_http"},
                  "missing_image",
                  "--image is required"},
        ErrorCase{"image_blank", with_first({"--image", " \t"}), "missing_image",
                  "--image is required"},
        ErrorCase{"image_like_an_option", with_first({"--image", "--privileged"}), "invalid_image",
                  "image must not begin with \"-\": --privileged"},
        ErrorCase{"launch_overrides_bad",
                  with_first({"--launch-overrides-json", "{", "--api-config-json", "["}),
                  "invalid_launch_overrides_json", nullptr},
        ErrorCase{"api_config_bad",
                  with_first({"--api-config-json", "{\"a\":", "--environment-json", "x"}),
                  "invalid_api_config_json", nullptr},
        ErrorCase{"environment_bad",
                  with_first({"--environment-json", "{a:1}", "--volumes-json", "{"}),
                  "invalid_environment_json", nullptr},
        ErrorCase{"volumes_bad", with_first({"--volumes-json", "[\"a\","}), "invalid_volumes_json",
                  nullptr},
        ErrorCase{"volumes_object", with_first({"--volumes-json", R"({"a":"/x:/y"})"}),
                  "invalid_volumes_json", "volumes json must be an array of strings"},
        ErrorCase{"volumes_string", with_first({"--volumes-json", R"("/x:/y")"}),
                  "invalid_volumes_json", "volumes json must be an array of strings"}));

// ---- accepted values ------------------------------------------------------------

TEST(RemoteSpec, DefaultsOfAMinimalVllmDeploy) {
  const auto spec = parse_ok(base_words());
  EXPECT_EQ(spec.replica_id, "r1");
  EXPECT_EQ(spec.target_node_id, "n1");
  EXPECT_EQ(spec.target_host, "10.0.0.5");
  EXPECT_EQ(spec.host_port, 18000);
  // No --runtime is among the base words, so vllm is the default, and the container port of 8000
  // below follows from it.
  EXPECT_EQ(spec.runtime, "vllm");
  EXPECT_THAT(spec.gpu_devices, ElementsAre("0", "1"));
  EXPECT_EQ(spec.model_path, "/models/q");
  EXPECT_EQ(spec.image, "vllm/vllm-openai:v0.8.5");
  // Absent JSON options become empty objects, not null, so code reading the spec can look up keys
  // without a null check.
  EXPECT_EQ(spec.launch_overrides, nlohmann::json::object());
  EXPECT_EQ(spec.api_config, nlohmann::json::object());
  EXPECT_EQ(spec.environment, nlohmann::json::object());
  EXPECT_TRUE(spec.volumes.empty());
  EXPECT_EQ(spec.container_port, 8000);
  // Absence is represented in two ways: ssh_user is an empty optional, while engine type, model id
  // and variant id are empty strings.
  EXPECT_FALSE(spec.ssh_user.has_value());
  EXPECT_EQ(spec.engine_type, "");
  EXPECT_EQ(spec.model_id, "");
  EXPECT_EQ(spec.variant_id, "");
  EXPECT_EQ(spec.timeout_secs, 330u);
}

// Also covers the --name=value form, whose value may contain a blank, and a port with a leading
// plus sign.
TEST(RemoteSpec, ValuesAreKeptAsWritten) {
  const auto spec = parse_ok(with_first(
      {"--replica-id=r 2", "--target-host", " 127.0.0.2 ", "--host-port", "+8080", "--gpu-devices",
       " 0 , ,GPU-a ", "--model-path", "/m /x ", "--image", " img:1 ", "--ssh-user", " ops ",
       "--engine-type", "vllm", "--model-id", "m1", "--variant-id", "v1"}));
  EXPECT_EQ(spec.replica_id, "r 2");
  // Blanks around the host are kept, as they are for the image and the SSH user; a caller who
  // wants them gone has to trim before parsing.
  EXPECT_EQ(spec.target_host, " 127.0.0.2 ");
  EXPECT_EQ(spec.host_port, 8080);
  // The device list is the exception: it is split at commas, its parts are trimmed and empty ones
  // dropped, so " 0 , ,GPU-a " gives two devices.
  EXPECT_THAT(spec.gpu_devices, ElementsAre("0", "GPU-a"));
  EXPECT_EQ(spec.model_path, "/m /x ");
  EXPECT_EQ(spec.image, " img:1 ");
  EXPECT_EQ(spec.ssh_user, " ops ");
  EXPECT_EQ(spec.engine_type, "vllm");
  EXPECT_EQ(spec.model_id, "m1");
  EXPECT_EQ(spec.variant_id, "v1");
}

TEST(RemoteSpec, ReplicaIdOptionWinsOverId) {
  const Words all = base_words();
  // Skips the first two base words, --replica-id and r1. Left in, they would win over --id and the
  // second check would get r1 instead of a. It relies on that pair staying first in base_words.
  const Words rest(all.begin() + 2, all.end());
  // Here --id stands first and still loses, so the option's name decides between the two, not its
  // position.
  EXPECT_EQ(parse_ok(with_first({"--id", "a", "--replica-id", "b"}, rest)).replica_id, "b");
  EXPECT_EQ(parse_ok(with_first({"--id", "a"}, rest)).replica_id, "a");
}

TEST(RemoteSpec, RuntimeIsTrimmedAndLowered) {
  const auto sglang = parse_ok(with_first({"--runtime", "  SGLang\t"}));
  EXPECT_EQ(sglang.runtime, "sglang");
  // The default port is chosen by the cleaned-up name: "  SGLang\t" has to become sglang before it
  // can select 30000.
  EXPECT_EQ(sglang.container_port, 30000);

  // Written out in full because base_words contains a model path, and the point here is that
  // standard_http is accepted without one.
  const auto plain =
      parse_ok({"--id", "r1", "--target-node-id", "n1", "--target-host", "h", "--host-port", "1",
                "--gpu-devices", "0", "--runtime", "Standard_HTTP", "--image", "i"});
  EXPECT_EQ(plain.runtime, "standard_http");
  EXPECT_FALSE(plain.model_path.has_value());
  EXPECT_EQ(plain.container_port, 8000);
}

// Blank text is not valid JSON, so these options must be recognised as blank before the JSON
// reader sees them; otherwise they would fail like the broken JSON in the error table.
TEST(RemoteSpec, BlankOptionalValuesCountAsAbsent) {
  const auto spec =
      parse_ok(with_first({"--ssh-user", "  ", "--launch-overrides-json", " ", "--api-config-json",
                           "", "--environment-json", "\n", "--volumes-json", " "}));
  EXPECT_FALSE(spec.ssh_user.has_value());
  EXPECT_EQ(spec.launch_overrides, nlohmann::json::object());
  EXPECT_EQ(spec.api_config, nlohmann::json::object());
  EXPECT_EQ(spec.environment, nlohmann::json::object());
  EXPECT_TRUE(spec.volumes.empty());
}

// Valid JSON of an unexpected kind is treated differently per option. Launch overrides and API
// config are stored as they are, so their readers must cope with arrays or strings; an environment
// that is no object becomes an empty one; a volumes array loses its empty and non-string entries.
TEST(RemoteSpec, JsonOptionsKeepAnyKindOrDropWhatIsNotUsable) {
  const auto spec = parse_ok(with_first(
      {"--launch-overrides-json", "[1]", "--api-config-json", "\"x\"", "--environment-json",
       "[\"A=1\"]", "--volumes-json", R"(["/a:/b", "", 3, null, "/c:/d:ro"])"}));
  EXPECT_EQ(spec.launch_overrides, nlohmann::json::parse("[1]"));
  EXPECT_EQ(spec.api_config, "x");
  EXPECT_EQ(spec.environment, nlohmann::json::object());
  EXPECT_THAT(spec.volumes, ElementsAre("/a:/b", "/c:/d:ro"));
}

struct PortCase {
  const char* name;
  // Words placed before the base list; the base itself sets no container port.
  Words first;
  std::uint16_t expected;
};

void PrintTo(const PortCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteSpecContainerPort : public ::testing::TestWithParam<PortCase> {};

// Goes through parse_ok, so an unusable container port must still give an accepted spec, unlike an
// unusable host port.
TEST_P(RemoteSpecContainerPort, Resolves) {
  EXPECT_EQ(parse_ok(with_first(GetParam().first)).container_port, GetParam().expected);
}

// Three sources are tried in turn: the option, the launch overrides, then the runtime's default.
// An option of 0 is a parsed value and is kept, whereas x does not parse and gives way to the 7000
// in the overrides. An override counts when it is a whole JSON number that fits 16 bits: 65535 is
// taken, but 65536, -1, 7000.5 and the text "7000" fall to the vllm default of 8000. Overrides
// that are an array have no key to look up, so sglang gets 30000.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteSpecContainerPort,
    ::testing::Values(
        PortCase{
            "option",
            {"--container-port", "9001", "--launch-overrides-json", R"({"container_port":7000})"},
            9001},
        PortCase{"option_zero", {"--container-port", "0"}, 0},
        PortCase{"unparsable_option_falls_to_overrides",
                 {"--container-port", "x", "--launch-overrides-json", R"({"container_port":7000})"},
                 7000},
        PortCase{"overrides", {"--launch-overrides-json", R"({"container_port":65535})"}, 65535},
        PortCase{"overrides_too_large",
                 {"--launch-overrides-json", R"({"container_port":65536})"},
                 8000},
        PortCase{
            "overrides_negative", {"--launch-overrides-json", R"({"container_port":-1})"}, 8000},
        PortCase{"overrides_fraction",
                 {"--launch-overrides-json", R"({"container_port":7000.5})"},
                 8000},
        PortCase{
            "overrides_text", {"--launch-overrides-json", R"({"container_port":"7000"})"}, 8000},
        PortCase{"overrides_not_object_sglang",
                 {"--runtime", "sglang", "--launch-overrides-json", "[7000]"},
                 30000}));

struct TimeoutCase {
  const char* name;
  // Kept as the raw option text, so a case can also hold something that is not a number.
  const char* value;
  std::uint64_t expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteSpecTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(RemoteSpecTimeout, Clamps) {
  EXPECT_EQ(parse_ok(with_first({"--timeout-secs", GetParam().value})).timeout_secs,
            GetParam().expected);
}

// Parsed values are limited to the range 1 to 3600, so 0 becomes 1 and 3601 becomes 3600. Text
// that does not parse as an unsigned number is replaced by the default instead: -5 gives 330, not
// the lower limit 1.
INSTANTIATE_TEST_SUITE_P(Table, RemoteSpecTimeout,
                         ::testing::Values(TimeoutCase{"zero_is_one", "0", 1},
                                           TimeoutCase{"plain", "+45", 45},
                                           TimeoutCase{"cut_to_an_hour", "3601", 3600},
                                           TimeoutCase{"not_a_number", "ten", 330},
                                           TimeoutCase{"negative", "-5", 330}));

// ---- derived values -----------------------------------------------------------

TEST(RemoteSpec, HealthAndPredictPathsComeFromTheApiConfig) {
  // Both paths are trimmed, unlike the host and the image. The health URL is the endpoint URL with
  // the health path appended, so a blank left in the path would end up inside the URL.
  auto spec = parse_ok(
      with_first({"--api-config-json", R"({"health_path":"  /ready ","predict_path":" /v1/p"})"}));
  EXPECT_EQ(remote_replica_health_path(spec), "/ready");
  EXPECT_EQ(remote_replica_predict_path(spec), "/v1/p");
  EXPECT_EQ(remote_replica_endpoint_url(spec), "http://10.0.0.5:18000");
  EXPECT_EQ(remote_replica_health_url(spec), "http://10.0.0.5:18000/ready");

  // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart:
  // fd00::5 with port 18000 becomes [fd00::5]:18000. The spec is given the bare address.
  spec = parse_ok(with_first({"--target-host", "fd00::5", "--api-config-json", R"({"health_path":"/ready"})"}));
  EXPECT_EQ(remote_replica_endpoint_url(spec), "http://[fd00::5]:18000");
  EXPECT_EQ(remote_replica_health_url(spec), "http://[fd00::5]:18000/ready");

  // A blank health path falls back to /health, since a health check needs some path. The predict
  // path has no default, so the number 7, not being a string, leaves it absent.
  spec = parse_ok(with_first({"--api-config-json", R"({"health_path":"  ","predict_path":7})"}));
  EXPECT_EQ(remote_replica_health_path(spec), "/health");
  EXPECT_FALSE(remote_replica_predict_path(spec).has_value());
  EXPECT_EQ(remote_replica_health_url(spec), "http://10.0.0.5:18000/health");

  // The API config may be stored as an array, so the path lookup must handle a value that is no
  // object.
  spec = parse_ok(with_first({"--api-config-json", "[]"}));
  EXPECT_EQ(remote_replica_health_path(spec), "/health");
}

TEST(RemoteSpec, LabelsInTheirOrder) {
  auto spec =
      parse_ok(with_first({"--model-id", "m 1", "--variant-id", "v", "--engine-type", "e"}));
  // ElementsAre compares positions too, so reordering the labels fails the test. Values go in
  // unquoted, as "m 1" shows; shell quoting is not done at this stage.
  EXPECT_THAT(remote_replica_labels(spec),
              ElementsAre(Pair("kelvm.managed", "true"), Pair("kelvm.replica_id", "r1"),
                          Pair("kelvm.model_id", "m 1"), Pair("kelvm.variant_id", "v"),
                          Pair("kelvm.runtime", "vllm"), Pair("kelvm.engine_type", "e"),
                          Pair("kelvm.health_path", "/health")));

  spec = parse_ok(with_first({"--api-config-json", R"({"predict_path":"/predict"})"}));
  const auto labels = remote_replica_labels(spec);
  // Seven labels are always there and the eighth is added when a predict path is configured. The
  // ASSERT also guards the call to back() below, which must not run on an empty list.
  ASSERT_EQ(labels.size(), 8u);
  EXPECT_EQ(labels.back(),
            std::make_pair(std::string("kelvm.predict_path"), std::string("/predict")));
}

TEST(RemoteReplicaContainerName, MakesTheIdSafeAndCutsIt) {
  EXPECT_EQ(remote_replica_container_name("rep-1_a"), "kelvm-replica-rep-1_a");
  // Characters that are not kept are replaced one for one by a dash rather than dropped, so
  // different ids can give the same name: "a/b c" and "a-b-c" both end in a-b-c.
  EXPECT_EQ(remote_replica_container_name("a/b c"), "kelvm-replica-a-b-c");
  // The five bytes after r encode two UTF-8 characters, and two dashes are expected, so
  // replacement goes by character and not by byte.
  EXPECT_EQ(remote_replica_container_name("r\xC3\xA9\xE6\x97\xA5"), "kelvm-replica-r--");
  const std::string name = remote_replica_container_name(std::string(200, 'x'));
  // The limit of 120 covers the whole name: the prefix kelvm-replica- takes 14 characters, which
  // leaves 106 of the 200 for the id. Long ids that differ only after that point get the same
  // name.
  EXPECT_EQ(name.size(), 120u);
  EXPECT_EQ(name, "kelvm-replica-" + std::string(106, 'x'));
}

}  // namespace
}  // namespace kelv
