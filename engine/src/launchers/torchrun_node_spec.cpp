#include "launchers/torchrun_node_spec.hpp"

#include <cstdint>
#include <utility>

#include "deployments/container_environment.hpp"
#include "core/text.hpp"
#include "launchers/launcher_frame.hpp"
#include "launchers/torchrun_network_env.hpp"

namespace kelv {

namespace {

constexpr std::uint64_t kTorchrunNodeDefaultTimeoutSecs = 600;
constexpr std::uint64_t kTorchrunNodeMaxTimeoutSecs = 3600;

bool is_missing_or_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

}  // namespace

std::string torchrun_component(const std::string& role) {
  return to_lower_ascii(role) == "worker" ? "torchrun_worker" : "torchrun_head";
}

std::optional<bool> json_get_bool(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("standalone");
  if (it == value.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return std::nullopt;
  const std::string text = to_lower_ascii(trim_unicode(it->get_ref<const std::string&>()));
  if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return false;
  return std::nullopt;
}

std::optional<std::string> json_nested_string(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto api = value.find("api");
  if (api == value.end()) return std::nullopt;
  return input_text(*api, {"health_path"});
}

Result<TorchrunNodeSpec> torchrun_node_spec(const Options& options) {
  KELV_TRY(const Json input, parse_optional_input_json_arg(options));
  TorchrunNodeSpec spec;

  KELV_TRY(spec.launch_overrides, read_launch_overrides(options, input));
  const Json& overrides = spec.launch_overrides;

  KELV_TRY(NodeContainerBasics basics, resolve_node_container_basics(options, input));
  spec.name = std::move(basics.name);
  spec.image = std::move(basics.image);
  spec.model_path = std::move(basics.model_path);

  KELV_TRY(auto devices, option_or_input_gpu_devices(options, input));
  if (!devices) return missing_option("--gpu-devices");
  spec.gpu_devices = std::move(*devices);

  spec.nnodes = option_or_input_u64(options, "--nnodes", input, {"nnodes", "node_count"}).value_or(1);
  if (spec.nnodes == 0) spec.nnodes = 1;
  spec.node_rank = option_or_input_u64(options, "--node-rank", input, {"node_rank"}).value_or(0);
  if (spec.node_rank >= spec.nnodes) {
    return EngineError::make("invalid_node_rank", "--node-rank must be less than --nnodes");
  }
  spec.nproc_per_node = option_or_input_u64(options, "--nproc-per-node", input, {"nproc_per_node"})
                            .value_or(spec.gpu_devices.size());
  if (spec.nproc_per_node == 0) spec.nproc_per_node = 1;

  spec.master_addr =
      option_or_input_text(options, "--master-addr", input, {"master_addr", "ray_host", "host_ip"}).value_or("127.0.0.1");
  const auto node_ip = option_or_input_text(options, "--node-ip", input, {"node_ip", "host_ip"});
  spec.master_port =
      option_or_input_u16(options, "--master-port", input, {"master_port", "ray_port"}).value_or(29500);
  spec.api_port = option_or_input_u16(options, "--api-port", input, {"api_port", "host_port", "container_port", "port"});

  if (auto nested = json_nested_string(input)) {
    spec.health_path = std::move(*nested);
  } else {
    spec.health_path = option_or_input_text(options, "--health-path", input, {"health_path"}).value_or("/health");
  }
  // Joined right after the port: without its "/" the path would change the port.
  if (!starts_with(spec.health_path, "/")) spec.health_path.insert(0, "/");

  spec.script = option_or_input_text(options, "--script", overrides, {"torchrun_script"});
  spec.module = option_or_input_text(options, "--module", overrides, {"torchrun_module"});
  const bool script_blank = is_missing_or_blank(spec.script);
  const bool module_blank = is_missing_or_blank(spec.module);
  if (script_blank && module_blank) {
    return EngineError::make("missing_torchrun_entrypoint", kMissingTorchrunEntrypointMessage);
  }
  if (!script_blank && !module_blank) {
    return EngineError::make("ambiguous_torchrun_entrypoint", kAmbiguousTorchrunEntrypointMessage);
  }

  spec.rdzv_backend = option_or_input_text(options, "--rdzv-backend", overrides, {"torchrun_rdzv_backend"});
  if (is_missing_or_blank(spec.rdzv_backend)) spec.rdzv_backend.reset();

  KELV_CHECK(check_host_network(options, input, "distributed torchrun currently requires --network host"));

  if (auto role = arg_value(options, "--role")) {
    spec.role = std::move(*role);
  } else {
    spec.role = spec.node_rank == 0 ? "head" : "worker";
  }

  KELV_TRY(spec.env, merged_environment_for_runtime("torchrun_transformers", input));
  if (!is_missing_or_blank(node_ip)) populate_torchrun_network_env(spec.env, *node_ip);

  KELV_TRY(spec.labels, launcher_labels(input, torchrun_component(spec.role)));
  spec.rdzv_id = option_or_input_text(options, "--rdzv-id", input, {"rdzv_id"});
  if (auto served = arg_value(options, "--served-model-name")) {
    spec.served_model_name = std::move(*served);
  } else if (auto from_overrides = input_text(overrides, {"served_model_name"})) {
    spec.served_model_name = std::move(*from_overrides);
  } else {
    spec.served_model_name = input_text(input, {"served_model_name"});
  }
  spec.shm_size = option_or_input_text(options, "--shm-size", input, {"shm_size"}).value_or("16g");
  spec.timeout_secs = clamp_timeout_secs(
      option_or_input_u64(options, "--timeout-secs", input, {"timeout_secs"}),
      kTorchrunNodeDefaultTimeoutSecs, kTorchrunNodeMaxTimeoutSecs);
  spec.replace = arg_flag(options, "--replace");
  spec.dry_run = arg_flag(options, "--dry-run");
  spec.skip_healthcheck = arg_flag(options, "--skip-healthcheck");
  spec.standalone = arg_flag(options, "--standalone") || json_get_bool(input).value_or(false);
  return spec;
}

}  // namespace kelv
