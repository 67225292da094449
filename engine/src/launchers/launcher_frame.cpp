#include "launchers/launcher_frame.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "deployments/container_helpers.hpp"
#include "core/docker_words.hpp"
#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "launchers/secret_redaction.hpp"
#include "net/http_client.hpp"

namespace kelv {

std::optional<std::string> input_text(const Json& object, InputKeys keys) {
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> option_or_input_text(const Options& options, std::string_view option,
                                                const Json& input, InputKeys keys) {
  if (auto value = arg_value(options, option)) return value;
  return input_text(input, keys);
}

namespace {

std::vector<std::string> key_list(InputKeys keys) {
  std::vector<std::string> out;
  for (auto key : keys) out.emplace_back(key);
  return out;
}

}  // namespace

std::optional<std::uint16_t> option_or_input_u16(const Options& options, std::string_view option,
                                                 const Json& input, InputKeys keys) {
  if (auto value = arg_u16(options, option)) return value;
  return json_get_u16(input, key_list(keys));
}

std::optional<std::uint64_t> option_or_input_u64(const Options& options, std::string_view option,
                                                 const Json& input, InputKeys keys) {
  if (auto value = arg_u64(options, option)) return value;
  return json_get_u64(input, key_list(keys));
}

Result<std::optional<std::vector<std::string>>> option_or_input_gpu_devices(const Options& options,
                                                                            const Json& input) {
  auto devices = arg_csv_list(options);
  if (!devices) devices = json_get_scalar_array(input);
  if (devices) {
    for (const std::string& id : *devices) {
      const bool bad = std::any_of(id.begin(), id.end(), [](char c) {
        return c == ',' || c == '"' || std::isspace(static_cast<unsigned char>(c));
      });
      if (bad || trim_unicode(id) != id) {
        return EngineError::make("invalid_gpu_devices", "invalid GPU device id: " + id);
      }
    }
  }
  return devices;
}

std::optional<std::uint64_t> json_whole_number(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint64_t clamp_timeout_secs(std::optional<std::uint64_t> value, std::uint64_t fallback,
                                 std::uint64_t max) {
  std::uint64_t secs = value.value_or(fallback);
  if (secs == 0) secs = 1;
  if (secs > max) secs = max;
  return secs;
}

Result<void> check_host_network(const Options& options, const Json& input, std::string_view message) {
  const std::string network =
      option_or_input_text(options, "--network", input, {"network", "network_mode"}).value_or("host");
  if (network != "host") return EngineError::make("unsupported_network_mode", std::string(message));
  return Ok{};
}

Result<Json> launcher_labels(const Json& input, std::string_view component) {
  const Json* labels = nullptr;
  if (input.is_object()) {
    auto it = input.find("labels");
    if (it != input.end()) labels = &*it;
  }
  Json map = json_object_from(labels);
  KELV_CHECK(check_label_names(map));
  map["kelvm.managed"] = "true";
  map["kelvm.component"] = std::string(component);
  return map;
}

void append_map_words(std::vector<std::string>& words, std::string_view flag, const Json& map) {
  if (!map.is_object()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    words.emplace_back(flag);
    words.push_back(it.key() + "=" + value_to_cli_string(it.value()));
  }
}

Result<Json> read_launch_overrides(const Options& options, const Json& input) {
  if (auto text = arg_value(options, "--launch-overrides-json")) {
    return parse_json_text(*text, "invalid_launch_overrides_json");
  }
  if (input.is_object() && input.contains("launch_overrides")) return input.at("launch_overrides");
  return Json::object();
}

Result<NodeContainerBasics> resolve_node_container_basics(const Options& options, const Json& input) {
  NodeContainerBasics basics;
  auto name = option_or_input_text(options, "--name", input, {"name", "container_name", "service", "compose_svc"});
  if (!name) return missing_option("--name");
  basics.name = std::move(*name);

  auto image = option_or_input_text(options, "--image", input, {"image", "vllm_image"});
  if (!image) return missing_option("--image");
  basics.image = std::move(*image);

  auto model_path = option_or_input_text(options, "--model-path", input, {"model_path", "model_host_path"});
  if (!model_path) return missing_option("--model-path");
  if (!starts_with(*model_path, "/")) {
    return EngineError::make("invalid_model_path", "--model-path must be an absolute host path");
  }
  KELV_CHECK(check_model_host_path(*model_path));
  basics.model_path = std::move(*model_path);
  return basics;
}

Result<void> check_container_words(std::string_view name, std::string_view image) {
  KELV_CHECK(check_container_name_word(name));
  KELV_CHECK(check_image_word(image));
  return Ok{};
}

Result<void> check_start_plan(const std::vector<std::string>& docker_args,
                              const std::optional<std::string>& health_url) {
  KELV_CHECK(check_argument_words(docker_args));
  if (health_url) KELV_CHECK(parse_http_url(*health_url));
  return Ok{};
}

Json launcher_result(std::string_view component, const std::string& name, bool dry_run,
                     const std::vector<std::string>& docker_args) {
  const auto shown = redact_secret_env_words(docker_args);
  Json result = Json::object();
  result["ok"] = true;
  result["status"] = "planned";
  result["component"] = std::string(component);
  result["name"] = name;
  result["dry_run"] = dry_run;
  result["docker_args"] = shown;
  result["shell_command"] = shell_join(shown);
  return result;
}

Result<void> replace_and_start_container(const std::string& name, bool replace,
                                         const std::vector<std::string>& docker_args) {
  KELV_CHECK(maybe_replace_container(name, replace));
  return run_docker_detached(docker_args);
}

Result<std::string> launcher_result_text(const Json& result) { return json_to_string(result); }

}  // namespace kelv
