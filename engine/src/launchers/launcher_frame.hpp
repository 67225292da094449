// What every node launcher shares: reading a launch spec field from its
// option or from the input object, the clamps and checks common to all of
// them, the label map, the "--env"/"--label" words and the launcher result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

using Json = nlohmann::json;
using InputKeys = std::initializer_list<std::string_view>;

// The first of `keys` whose member of `object` is a non-empty JSON string.
// Nothing when `object` is not an object.
std::optional<std::string> input_text(const Json& object, InputKeys keys);

// The option's value as written (even empty); else input_text of the keys.
std::optional<std::string> option_or_input_text(const Options& options, std::string_view option,
                                                const Json& input, InputKeys keys);
// The option read as unsigned decimal (a value that does not parse counts as
// absent); else json_get_u16 / json_get_u64 of the keys.
std::optional<std::uint16_t> option_or_input_u16(const Options& options, std::string_view option,
                                                 const Json& input, InputKeys keys);
std::optional<std::uint64_t> option_or_input_u64(const Options& options, std::string_view option,
                                                 const Json& input, InputKeys keys);
// "--gpu-devices" as a comma list; else the input array "gpu_devices". A
// device id holding ",", a double quote or white space would change the
// docker "--gpus" word (its value is read as CSV): invalid_gpu_devices.
Result<std::optional<std::vector<std::string>>> option_or_input_gpu_devices(const Options& options,
                                                                            const Json& input);

// "--launch-overrides-json" read as JSON (invalid_launch_overrides_json), else
// the input's "launch_overrides" member, else an empty object.
Result<Json> read_launch_overrides(const Options& options, const Json& input);

// The container name, image and absolute model path that the vLLM, SGLang and
// torchrun nodes resolve alike, in that order; the first missing or invalid
// one is the error.
struct NodeContainerBasics {
  std::string name;
  std::string image;
  std::string model_path;
};
Result<NodeContainerBasics> resolve_node_container_basics(const Options& options, const Json& input);

// A member of `object` that is a JSON integer >= 0 (not a text, not a fraction).
std::optional<std::uint64_t> json_whole_number(const Json& object, std::string_view key);

// A wait limit: `fallback` when absent, 0 raised to 1, above `max` cut to it.
std::uint64_t clamp_timeout_secs(std::optional<std::uint64_t> value, std::uint64_t fallback,
                                 std::uint64_t max);

// "--network", then the input's "network", "network_mode", default "host":
// anything but exactly "host" fails with unsupported_network_mode.
Result<void> check_host_network(const Options& options, const Json& input, std::string_view message);

// The input's "labels" object (or empty) with "kelvm.managed" = "true" and
// "kelvm.component" = component. An input label name that is empty or holds
// "=" fails with invalid_label_name (core/docker_words.hpp).
Result<Json> launcher_labels(const Json& input, std::string_view component);

// For each entry of `map` in key byte order: `flag` and "KEY=VALUE"
// (value_to_cli_string of the value).
void append_map_words(std::vector<std::string>& words, std::string_view flag, const Json& map);

// Refuses a container name or an image that docker would read as an option.
Result<void> check_container_words(std::string_view name, std::string_view image);

// What a real start would refuse only once it runs something, refused
// before anything runs and in a dry run alike: a docker word that no
// program can be given (invalid_argument_nul, core/process.hpp) and a
// readiness address that is no URL (net/http_client.hpp parse_http_url).
Result<void> check_start_plan(const std::vector<std::string>& docker_args,
                              const std::optional<std::string>& health_url);

// The common keys of a launcher result: "ok" true, "status" "planned",
// "component", "name", "dry_run", "docker_args" and "shell_command". The two
// docker keys show secret environment values masked.
Json launcher_result(std::string_view component, const std::string& name, bool dry_run,
                     const std::vector<std::string>& docker_args);

// The result written compactly with keys in byte order.
Result<std::string> launcher_result_text(const Json& result);

// Steps of a real start: `docker rm -f <name>` when `replace` is set (a
// missing container is fine), then the detached `docker run`.
Result<void> replace_and_start_container(const std::string& name, bool replace,
                                         const std::vector<std::string>& docker_args);

// "running" or "starting" for the outcome of a readiness wait.
inline const char* readiness_status(bool ready) { return ready ? "running" : "starting"; }

}  // namespace kelv
