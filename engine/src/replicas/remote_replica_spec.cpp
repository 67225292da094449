/*
 * Turns the option words of a single-container replica deploy into a checked record, and derives
 * the health and predict paths, URLs, container name and labels from it. The parser goes through
 * the options in a fixed order and returns at the first refusal, so options after that point are
 * not looked at. The runtime is settled before the model path rule and the port default, and the
 * launch overrides are parsed before the container port is chosen, because those steps depend on
 * them. The health URL and the health label get their path from the same function, so they agree.
 */
#include "replicas/remote_replica_spec.hpp"

#include <algorithm>
#include <limits>

#include "core/docker_words.hpp"
#include "core/host_port.hpp"
#include "core/json_lookup.hpp"
#include "core/text.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/container_names.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

// Returned without passing through the clamp in timeout_secs_of, so it has to lie between 1 and
// the maximum by itself.
constexpr std::uint64_t kRemoteReplicaDefaultTimeoutSecs = 330;
constexpr std::uint64_t kRemoteReplicaMaxTimeoutSecs = 3600;
constexpr std::uint16_t kSglangDefaultPort = 30000;
constexpr std::uint16_t kDefaultContainerPort = 8000;

// The option's value unless it is missing or blank.
std::optional<std::string> non_blank_arg(const Options& options, std::string_view name) {
  // Blankness is only tested: the value comes back untrimmed, so a model path with a space in
  // front keeps it and then fails the leading-slash rule.
  auto value = arg_value(options, name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

// A JSON option: missing or blank gives `fallback`, anything else must parse.
Result<Json> json_arg(const Options& options, std::string_view name, std::string_view code,
                      Json fallback) {
  // The text null is not blank, so it parses to a JSON null and is returned as that, not replaced
  // by the fallback.
  auto text = non_blank_arg(options, name);
  if (!text) return fallback;
  return parse_json_text(*text, code);
}

// Compares exactly; the caller trims and lowers the case first.
bool is_supported_runtime(std::string_view runtime) {
  return runtime == "vllm" || runtime == "sglang" || runtime == "standard_http";
}

// A 16-bit port from the option; 0 is refused too, since docker would publish
// a random port that the health wait could never reach.
std::optional<std::uint16_t> host_port_arg(const Options& options) {
  // No usable number and 0 give the same empty result, which the caller reports as a missing
  // --host-port.
  auto port = arg_u16(options, "--host-port");
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// The option wins, then "container_port" in the overrides, then the runtime's default. With no
// option, overrides holding 9000 give 9000, while 70000 is over 65535 and falls through to 30000
// for sglang or 8000 for the others.
std::uint16_t container_port_of(const Options& options, const Json& launch_overrides,
                                std::string_view runtime) {
  if (auto port = arg_u16(options, "--container-port")) return *port;
  // The overrides may be any JSON kind, and only an object can hold the key.
  if (launch_overrides.is_object()) {
    auto from_overrides = json_whole_number(launch_overrides, "container_port");
    // Checked before the narrowing cast, which would turn 65537 into 1.
    if (from_overrides && *from_overrides <= std::numeric_limits<std::uint16_t>::max()) {
      return static_cast<std::uint16_t>(*from_overrides);
    }
  }
  return runtime == "sglang" ? kSglangDefaultPort : kDefaultContainerPort;
}

// Out-of-range values are pulled in, not refused: 0 becomes 1 and 7200 becomes 3600.
std::uint64_t timeout_secs_of(const Options& options) {
  auto value = arg_u64(options, "--timeout-secs");
  if (!value) return kRemoteReplicaDefaultTimeoutSecs;
  return std::clamp<std::uint64_t>(*value, 1, kRemoteReplicaMaxTimeoutSecs);
}

std::optional<std::string> trimmed_text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // get_ref throws when the value is of another type, so the string check has to come first.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Result<RemoteReplicaDeploySpec> remote_replica_deploy_spec(const Options& options) {
  RemoteReplicaDeploySpec spec;

  auto replica_id = arg_value(options, "--replica-id");
  // Consulted only when --replica-id is absent; a blank --replica-id still counts as given.
  if (!replica_id) replica_id = arg_value(options, "--id");
  if (!replica_id) return missing_option("--replica-id");
  spec.replica_id = std::move(*replica_id);

  KELV_TRY(spec.target_node_id, require_arg(options, "--target-node-id"));
  KELV_TRY(spec.target_host, require_arg(options, "--target-host"));

  auto host_port = host_port_arg(options);
  if (!host_port) return missing_option("--host-port");
  spec.host_port = *host_port;

  auto runtime = arg_value(options, "--runtime");
  // " SGLang " becomes "sglang". Only an absent option means vllm: a blank one trims to an empty
  // text and is refused below.
  spec.runtime = runtime ? to_lower_ascii(trim_unicode(*runtime)) : "vllm";
  if (!is_supported_runtime(spec.runtime)) {
    return EngineError::make(
        "remote_replica_runtime_unsupported",
        "runtime '" + spec.runtime + "' does not support remote replica deploy");
  }

  auto devices = arg_csv_list(options);
  if (!devices) return missing_option("--gpu-devices");
  spec.gpu_devices = std::move(*devices);

  spec.model_path = non_blank_arg(options, "--model-path");
  if (spec.model_path && !starts_with(*spec.model_path, "/")) {
    return EngineError::make("invalid_model_path", "--model-path must be an absolute shared path");
  }
  if (spec.model_path) KELV_CHECK(check_model_host_path(*spec.model_path));
  // standard_http may go without a model path, but a path given for it has passed the same two
  // checks as for the other runtimes.
  if (!spec.model_path && spec.runtime != "standard_http") return missing_option("--model-path");

  auto image = non_blank_arg(options, "--image");
  if (!image) return missing_option("--image");
  // An image word beginning with "-" would be read by docker as one more option.
  KELV_CHECK(check_image_word(*image));
  spec.image = std::move(*image);

  KELV_TRY(spec.launch_overrides, json_arg(options, "--launch-overrides-json",
                                           "invalid_launch_overrides_json", Json::object()));
  KELV_TRY(spec.api_config,
           json_arg(options, "--api-config-json", "invalid_api_config_json", Json::object()));

  KELV_TRY(Json environment,
           json_arg(options, "--environment-json", "invalid_environment_json", Json::object()));
  KELV_CHECK(check_environment_names(environment));
  // An environment of another JSON kind that gets past the names check is dropped here, which
  // leaves the record's empty object in place and keeps the field an object.
  if (environment.is_object()) spec.environment = std::move(environment);

  KELV_TRY(const Json volumes,
           json_arg(options, "--volumes-json", "invalid_volumes_json", Json::array()));
  if (!volumes.is_array()) {
    return EngineError::make("invalid_volumes_json", "volumes json must be an array of strings");
  }
  // Entries that are empty or not strings are skipped without an error: ["/a:/b", "", 5] gives one
  // volume.
  for (const auto& item : volumes) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      spec.volumes.push_back(item.get<std::string>());
    }
  }

  spec.container_port = container_port_of(options, spec.launch_overrides, spec.runtime);
  spec.ssh_user = non_blank_arg(options, "--ssh-user");
  // These three stay empty when absent, and remote_replica_labels still writes their labels, with
  // empty values.
  spec.engine_type = arg_value(options, "--engine-type").value_or("");
  spec.model_id = arg_value(options, "--model-id").value_or("");
  spec.variant_id = arg_value(options, "--variant-id").value_or("");
  spec.timeout_secs = timeout_secs_of(options);
  spec.node_step_limit = node_step_limit(options, 0);
  return spec;
}

std::string remote_replica_health_path(const RemoteReplicaDeploySpec& spec) {
  return trimmed_text_member(spec.api_config, "health_path").value_or("/health");
}

std::optional<std::string> remote_replica_predict_path(const RemoteReplicaDeploySpec& spec) {
  return trimmed_text_member(spec.api_config, "predict_path");
}

std::string remote_replica_endpoint_url(const RemoteReplicaDeploySpec& spec) {
  return "http://" + host_port_text(spec.target_host, spec.host_port);
}

// No slash is put between the two parts, so a configured health_path has to bring its own.
std::string remote_replica_health_url(const RemoteReplicaDeploySpec& spec) {
  return remote_replica_endpoint_url(spec) + remote_replica_health_path(spec);
}

// Depends on the id alone, so another command that knows the id can work out the same name.
std::string remote_replica_container_name(std::string_view replica_id) {
  return managed_container_name(kReplicaPrefix, replica_id);
}

std::vector<std::pair<std::string, std::string>> remote_replica_labels(
    const RemoteReplicaDeploySpec& spec) {
  std::vector<std::pair<std::string, std::string>> labels = {
      {"kelvm.managed", "true"},
      {"kelvm.replica_id", spec.replica_id},
      {"kelvm.model_id", spec.model_id},
      {"kelvm.variant_id", spec.variant_id},
      {"kelvm.runtime", spec.runtime},
      {"kelvm.engine_type", spec.engine_type},
      {"kelvm.health_path", remote_replica_health_path(spec)},
  };
  if (auto predict = remote_replica_predict_path(spec))
    labels.emplace_back("kelvm.predict_path", *predict);
  return labels;
}

}  // namespace kelv
