#include "deployments/compose_service.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deployments/container_environment.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/server_command_lines.hpp"
#include "deployments/torchrun_service_command.hpp"
#include "core/docker_words.hpp"
#include "core/json_lookup.hpp"
#include "core/json_text.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;




// "api" -> key, else the top-level key, else the default.
std::string api_path(const Json& input, const char* key, const char* fallback) {
  if (const Json* api = member(input, "api")) {
    if (auto text = non_empty_text(*api, key)) return *text;
  }
  if (auto text = non_empty_text(input, key)) return *text;
  return fallback;
}

std::vector<std::string> non_empty_texts(const Json* array) {
  std::vector<std::string> texts;
  if (array == nullptr || !array->is_array()) return texts;
  for (const auto& item : *array) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

Json gpu_reservation(const std::vector<std::string>& device_ids) {
  Json device = {{"capabilities", Json::array({"gpu"})}, {"device_ids", device_ids}, {"driver", "nvidia"}};
  return {{"resources", {{"reservations", {{"devices", Json::array({device})}}}}}};
}

Json health_check(std::uint16_t container_port, const std::string& health_path) {
  // The path comes from the caller's input and ends up in a shell command:
  // the URL is quoted (the default URL is in the safe set and stays as is).
  std::string url = "http://127.0.0.1:" + std::to_string(container_port) + health_path;
  return {{"test", Json::array({"CMD-SHELL", "curl -fsS " + shell_quote(url) + " || exit 1"})},
          {"interval", "10s"},
          {"timeout", "5s"},
          {"retries", 30}};
}

// docker compose substitutes $NAME and ${NAME} in every value of the file
// it reads, from its own environment, and reads "$$" as one "$": every "$"
// of a value goes in doubled, so the container gets what was asked for.
// Keys are not substituted and stay as they are.
void escape_interpolation(Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('$') == std::string::npos) return;
    std::string escaped;
    for (char c : text) {
      escaped.push_back(c);
      if (c == '$') escaped.push_back('$');
    }
    value = std::move(escaped);
  } else if (value.is_structured()) {
    for (Json& item : value) escape_interpolation(item);
  }
}

bool is_non_blank_text(const Json* value) {
  return value != nullptr && value->is_string() && !trim_unicode(value->get_ref<const std::string&>()).empty();
}

}  // namespace

Result<Json> build_runtime_compose_service(std::string_view runtime, const Json& input) {
  auto service = first_non_empty_text(input, {"service", "compose_svc", "container_name"});
  if (!service) return EngineError::make("missing_service", "input-json requires service or compose_svc");
  KELV_CHECK(check_compose_service_word(*service));
  auto image = first_non_empty_text(input, {"image", "vllm_image"});
  if (!image) return EngineError::make("missing_image", "input-json requires image");
  KELV_CHECK(check_image_word(*image));

  const std::string engine_type = non_empty_text(input, "engine_type").value_or("unknown");
  const std::uint16_t host_port = json_get_u16(input, {"host_port"}).value_or(8001);
  const std::uint16_t container_port =
      json_get_u16(input, {"container_port"}).value_or(runtime == "sglang" ? 30000 : 8000);
  const std::string health_path = api_path(input, "health_path", "/health");
  const std::string predict_path = api_path(input, "predict_path", "/predict");

  Json labels = json_object_from(member(input, "labels"));
  KELV_CHECK(check_label_names(labels));
  labels["kelvm.managed"] = "true";
  labels["kelvm.runtime"] = std::string(runtime);
  labels["kelvm.engine_type"] = engine_type;
  labels["kelvm.health_path"] = health_path;
  labels["kelvm.predict_path"] = predict_path;

  Json compose = Json::object();
  compose["image"] = *image;
  compose["container_name"] = *service;
  compose["restart"] = "unless-stopped";
  compose["ports"] = Json::array(
      {"127.0.0.1:" + std::to_string(host_port) + ":" + std::to_string(container_port)});

  std::vector<std::string> volumes;
  if (auto model_dir = first_non_empty_text(input, {"model_host_path", "model_path"})) {
    KELV_CHECK(check_model_host_path(*model_dir));
    volumes.push_back(*model_dir + ":/model:ro");
  }
  for (auto& volume : non_empty_texts(member(input, "volumes"))) {
    if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) volumes.push_back(std::move(volume));
  }
  if (!volumes.empty()) compose["volumes"] = volumes;

  KELV_TRY(Json environment, merged_environment_for_runtime(runtime, input));
  if (!environment.empty()) compose["environment"] = environment;

  const Json* networks_value = member(input, "networks");
  if (networks_value != nullptr && networks_value->is_array()) {
    auto networks = non_empty_texts(networks_value);
    if (!networks.empty()) compose["networks"] = networks;
  } else if (auto network = non_empty_text(input, "network")) {
    compose["networks"] = Json::array({*network});
  }

  auto device_ids = non_empty_texts(member(input, "gpu_devices"));
  if (!device_ids.empty()) {
    compose["runtime"] = "nvidia";
    compose["deploy"] = gpu_reservation(device_ids);
  }

  compose["labels"] = labels;

  if (runtime == "vllm") {
    compose["ipc"] = "host";
    compose["healthcheck"] = health_check(container_port, health_path);
    compose["command"] = build_vllm_command(input, container_port);
  } else if (runtime == "sglang") {
    compose["ipc"] = "host";
    compose["healthcheck"] = health_check(container_port, health_path);
    compose["command"] = build_sglang_command(input, container_port);
  } else if (runtime == "standard_http") {
    if (auto command = non_empty_text(input, "command")) compose["command"] = *command;
    compose["healthcheck"] = health_check(container_port, health_path);
  } else if (runtime == "torchrun_transformers") {
    compose["ipc"] = "host";
    compose["healthcheck"] = health_check(container_port, health_path);
    const Json* overrides = member(input, "launch_overrides");
    const Json overrides_object = json_object_from(overrides);
    bool has_script = is_non_blank_text(member(overrides_object, "torchrun_script"));
    bool has_module = is_non_blank_text(member(overrides_object, "torchrun_module"));
    if (!has_script && !has_module) {
      return EngineError::make("missing_torchrun_entrypoint",
                               "torchrun runtime requires torchrun_script or torchrun_module");
    }
    if (has_script && has_module) {
      return EngineError::make("ambiguous_torchrun_entrypoint",
                               "torchrun runtime accepts only one of torchrun_script or torchrun_module");
    }
    KELV_TRY(std::string command, torchrun_service_command(input, health_path, container_port));
    compose["command"] = std::move(command);
  } else {
    return EngineError::make("unsupported_runtime",
                             "runtime must be vllm, sglang, torchrun_transformers, or standard_http");
  }

  escape_interpolation(compose);
  Json out = Json::object();
  out["compose_service"] = std::move(compose);
  out["engine_type"] = engine_type;
  out["metadata"] = {{"health_path", health_path}, {"predict_path", predict_path}};
  out["runtime"] = std::string(runtime);
  out["service"] = *service;
  return out;
}

Result<std::string> runtime_compose_service_command(const Options& options) {
  KELV_TRY(std::string runtime, require_arg(options, "--runtime"));
  KELV_TRY(std::string input_text, require_arg(options, "--input-json"));
  KELV_TRY(Json input, parse_json_text(input_text, "invalid_input_json"));
  KELV_TRY(Json out, build_runtime_compose_service(runtime, input));
  return json_to_string(out);
}

}  // namespace kelv
