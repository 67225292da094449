/*
 * Checks the small helpers that node launchers build their docker commands from: reading GPU
 * device lists and writing them as one docker word, masking secrets in reported commands, finding
 * the network interface that holds an address, and bounding timeouts. The helpers are called
 * directly on literal input, so no docker runs and no state passes from one test to another. Most
 * groups are tables: a case struct carries input and expected result, a PrintTo names the case in
 * failures, and a parameterized test compares the two. A new rule for a helper therefore usually
 * needs just one more row.
 */
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"
#include "launchers/secret_redaction.hpp"
#include "launchers/torchrun_network_env.hpp"

namespace kelv {
namespace {

// The device list can come from the command-line words or from the JSON text in input; each row
// fills one source and leaves the other empty.
struct DeviceListCase {
  const char* name;
  std::vector<std::string> options;
  const char* input;
  bool valid;
};

void PrintTo(const DeviceListCase& c, std::ostream* os) { *os << c.name; }

class GpuDeviceIds : public ::testing::TestWithParam<DeviceListCase> {};

// A device id that holds ",", a double quote or white space would change
// what docker reads from the "--gpus" word; refused wherever lists are read.
TEST_P(GpuDeviceIds, OnlyPlainIdsPass) {
  const auto input = nlohmann::json::parse(GetParam().input);
  auto out = option_or_input_gpu_devices(GetParam().options, input);
  if (GetParam().valid) {
    // The message is streamed only when the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(out.ok()) << out.error().message;
  } else {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "invalid_gpu_devices");
  }
}

// The option is one text split at commas: "0, 1," passes, so a blank after a comma and a trailing
// comma are tolerated, while the blank inside "0 1" is not. Entries of the JSON array are ids
// already and are not split, so "0,1" is refused as one bad id, and so is "0" followed by a tab.
// JSON numbers are accepted beside texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuDeviceIds,
    ::testing::Values(DeviceListCase{"option_list", {"--gpu-devices", "0, 1,"}, "{}", true},
                      DeviceListCase{"input_numbers_and_uuids", {}, R"({"gpu_devices":[0,"GPU-3f2a"]})", true},
                      DeviceListCase{"input_comma", {}, R"({"gpu_devices":["0,1"]})", false},
                      DeviceListCase{"input_quote", {}, R"({"gpu_devices":["0\",driver=x"]})", false},
                      DeviceListCase{"input_blank", {}, R"({"gpu_devices":["0 1"]})", false},
                      DeviceListCase{"input_tab", {}, R"({"gpu_devices":["0\t"]})", false},
                      DeviceListCase{"option_quote", {"--gpu-devices", "0\",capabilities=x"}, "{}", false},
                      DeviceListCase{"option_inner_blank", {"--gpu-devices", "0 1"}, "{}", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct GpuWordCase {
  std::vector<std::string> devices;
  std::string word;
};

void PrintTo(const GpuWordCase& c, std::ostream* os) { *os << testing::case_text(c.devices); }

class DockerGpusWord : public ::testing::TestWithParam<GpuWordCase> {};

// Docker reads the "--gpus" value as comma-separated fields, so an unquoted device=0,1 would fall
// apart into device=0 and 1. The double quotes are characters of the word itself, not shell
// quoting; a single id has no comma and goes without them.
TEST_P(DockerGpusWord, QuotesListsOfTwoOrMore) {
  EXPECT_EQ(docker_gpus_device_word(GetParam().devices), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Cases, DockerGpusWord,
                         ::testing::Values(GpuWordCase{{"0"}, "device=0"},
                                           GpuWordCase{{"GPU-3f2a"}, "device=GPU-3f2a"},
                                           GpuWordCase{{"0", "1"}, "\"device=0,1\""},
                                           GpuWordCase{{"0", "1", "2", "3"}, "\"device=0,1,2,3\""}));

struct SecretNameCase {
  std::string name;
  bool secret;
};

void PrintTo(const SecretNameCase& c, std::ostream* os) { *os << c.name; }

class SecretVariableName : public ::testing::TestWithParam<SecretNameCase> {};

TEST_P(SecretVariableName, MatchesMarkersInAnyCase) {
  EXPECT_EQ(is_secret_variable_name(GetParam().name), GetParam().secret) << GetParam().name;
}

// A marker counts anywhere in the name, so TOKENIZERS_PARALLELISM is masked because it contains
// TOKEN. Masking a harmless value is accepted here; the near misses APIKEY and PASS, which hold no
// whole marker, stay readable.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretVariableName,
    ::testing::Values(SecretNameCase{"HF_TOKEN", true}, SecretNameCase{"hf_token", true},
                      SecretNameCase{"MY_Secret_X", true}, SecretNameCase{"DB_PASSWORD", true},
                      SecretNameCase{"PASSWD", true}, SecretNameCase{"OPENAI_API_KEY", true},
                      SecretNameCase{"AWS_ACCESS_KEY_ID", true}, SecretNameCase{"SSH_PRIVATE_KEY", true},
                      SecretNameCase{"GOOGLE_APPLICATION_CREDENTIALS", true},
                      SecretNameCase{"RAY_ADDRESS", false}, SecretNameCase{"APIKEY", false},
                      SecretNameCase{"TOKENIZERS_PARALLELISM", true}, SecretNameCase{"PASS", false}));

TEST(RedactSecretEnvWords, MasksOnlyEnvValuesOfSecretNames) {
  // Only the word right after "--env" is looked at, and only its part after "=". The label keeps
  // its value, NOEQUALS_TOKEN has no value to hide, and the last word stays whole because its
  // "--env" is text inside one argument.
  const std::vector<std::string> args = {
      "docker", "run", "--env", "HF_TOKEN=hf_abc", "--env", "A=1", "--label", "api_token=x",
      "--env", "NOEQUALS_TOKEN", "img", "-lc", "echo --env HF_TOKEN=still"};
  const std::vector<std::string> expected = {
      "docker", "run", "--env", "HF_TOKEN=***", "--env", "A=1", "--label", "api_token=x",
      "--env", "NOEQUALS_TOKEN", "img", "-lc", "echo --env HF_TOKEN=still"};
  EXPECT_EQ(redact_secret_env_words(args), expected);
}

// The caller hands over the real words, and both reported forms must hide the password: the word
// list and the shell line. The mask replaces the whole value, blank included, and the shell line
// still quotes the word because a bare * is a shell pattern.
TEST(LauncherResult, ReportsMaskedCopiesOfTheDockerCommand) {
  const std::vector<std::string> args = {"docker", "run", "--env", "DB_PASSWORD=p w", "img"};
  const auto result = launcher_result("ray_head", "n", true, args);
  EXPECT_EQ(result.at("docker_args"), nlohmann::json({"docker", "run", "--env", "DB_PASSWORD=***", "img"}));
  EXPECT_EQ(result.at("shell_command"), "docker run --env 'DB_PASSWORD=***' img");
}

// An interface of nullopt means that no name may be returned, which is different from an empty
// name.
struct InterfaceCase {
  std::string label;
  std::string output;
  std::string node_ip;
  std::optional<std::string> interface;
};

void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.label; }

class InterfaceForAddress : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceForAddress, FindsTheLineOfTheWholeAddress) {
  EXPECT_EQ(interface_for_address(GetParam().output, GetParam().node_ip), GetParam().interface)
      << GetParam().label;
}

std::string long_output_ending_with(const std::string& last) {
  std::string text = "2: eth9    inet 10.9.9.9/24 scope global eth9\n";
  for (int i = 0; i < 200; ++i) text += std::to_string(i + 10) + ": dummy" + std::to_string(i) +
                                        "    inet 172.16.0." + std::to_string(i) + "/32 scope global\n";
  return text + last;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceForAddress,
    ::testing::Values(
        InterfaceCase{"prefix length", "1: lo    inet 127.0.0.1/8 scope host lo\n", "127.0.0.1", "lo"},
        InterfaceCase{"crlf lines", "1: lo    inet 127.0.0.1/8 scope host lo\r\n", "127.0.0.1", "lo"},
        InterfaceCase{"leading part of another address is no match",
                      "2: eth0    inet 10.0.0.12/24 scope global eth0\n3: eth1    inet 10.0.0.1/24 scope global eth1\n",
                      "10.0.0.1", "eth1"},
        InterfaceCase{"only a longer address", "2: eth0    inet 10.0.0.12/24 scope global eth0\n", "10.0.0.1",
                      std::nullopt},
        InterfaceCase{"second word only colons is passed over",
                      "2: :    inet 10.0.0.5/24\n3: eth1:    inet 10.0.0.5/24\n", "10.0.0.5", "eth1"},
        InterfaceCase{"one-word line ends the search", "10.0.0.5\n3: eth1    inet 10.0.0.5/24\n", "10.0.0.5",
                      std::nullopt},
        InterfaceCase{"no line holds it", "1: lo    inet 127.0.0.1/8\n", "10.1.1.1", std::nullopt},
        InterfaceCase{"empty node ip", "1: lo    inet 127.0.0.1/8\n", "", std::nullopt},
        InterfaceCase{"address far down a long output",
                      long_output_ending_with("99: ens5    inet 10.2.3.4/16 scope global ens5\n"), "10.2.3.4",
                      "ens5"},
        InterfaceCase{"first lines of a long output are read too",
                      long_output_ending_with(""), "10.9.9.9", "eth9"}));

// Guards the two long cases above: if the filler were shortened, they would still pass but no
// longer show that long output is read from start to end.
TEST(InterfaceForAddress, LongOutputCaseIsLongerThanFourThousandCharacters) {
  EXPECT_GT(long_output_ending_with("").size(), 4000u);
}

struct TimeoutCase {
  std::optional<std::uint64_t> value;
  std::uint64_t expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << (c.value ? std::to_string(*c.value) : "unset") << " -> " << c.expected;
}

class ClampTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The default is 30 and the maximum 600. Unset gives 30, but an explicit 0 becomes 1 rather than
// the default; 45 and the maximum itself pass unchanged, and 5000 is cut to 600.
TEST_P(ClampTimeout, RaisesZeroAndCutsAtTheMaximum) {
  EXPECT_EQ(clamp_timeout_secs(GetParam().value, 30, 600), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClampTimeout,
                         ::testing::Values(TimeoutCase{std::nullopt, 30}, TimeoutCase{0, 1}, TimeoutCase{45, 45},
                                           TimeoutCase{600, 600}, TimeoutCase{5000, 600}));

}  // namespace
}  // namespace kelv
