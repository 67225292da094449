#include "launchers/ray_node_spec.hpp"

#include <utility>

#include "deployments/container_environment.hpp"
#include "deployments/container_helpers.hpp"
#include "core/json_text.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

namespace {

constexpr std::uint64_t kRayDefaultTimeoutSecs = 30;
constexpr std::uint64_t kRayMaxTimeoutSecs = 600;

}  // namespace

Result<RayNodeSpec> ray_node_spec(const Options& options, bool is_head) {
  KELV_TRY(const Json input, parse_optional_input_json_arg(options));
  RayNodeSpec spec;

  if (auto name = option_or_input_text(options, "--name", input, {"name", "container_name"})) {
    spec.name = std::move(*name);
  } else if (auto node_id = input_text(input, {"node_id"})) {
    spec.name = std::string(is_head ? "kelvm-ray-head-" : "kelvm-ray-worker-") + *node_id;
  } else {
    return missing_option("--name");
  }

  auto image = option_or_input_text(options, "--image", input, {"image"});
  if (!image) return missing_option("--image");
  spec.image = std::move(*image);

  auto node_ip = option_or_input_text(options, "--node-ip", input, {"node_ip", "node_ip_address", "host_ip"});
  if (!node_ip) return missing_option("--node-ip");
  spec.node_ip = std::move(*node_ip);

  spec.port = option_or_input_u16(options, "--port", input, {"port", "ray_port"}).value_or(6379);
  spec.dashboard_port =
      option_or_input_u16(options, "--dashboard-port", input, {"dashboard_port"}).value_or(8265);

  if (!is_head) {
    spec.head_address = option_or_input_text(options, "--head-address", input, {"head_address", "ray_address"});
    if (!spec.head_address) return missing_option("--head-address");
  }

  KELV_TRY(auto devices, option_or_input_gpu_devices(options, input));
  spec.gpu_devices = devices.value_or(std::vector<std::string>{});
  spec.num_cpus = option_or_input_text(options, "--num-cpus", input, {"num_cpus"});
  spec.num_gpus = option_or_input_text(options, "--num-gpus", input, {"num_gpus"});
  if (!spec.num_gpus && !spec.gpu_devices.empty()) spec.num_gpus = std::to_string(spec.gpu_devices.size());

  if (auto text = arg_value(options, "--resources-json")) {
    spec.resources = std::move(*text);
  } else if (input.is_object() && input.contains("resources")) {
    KELV_TRY(std::string written, json_to_string(input.at("resources")));
    spec.resources = std::move(written);
  }

  spec.temp_dir = option_or_input_text(options, "--temp-dir", input, {"temp_dir"});
  spec.model_path = option_or_input_text(options, "--model-path", input, {"model_path", "model_host_path"});
  if (spec.model_path) KELV_CHECK(check_model_host_path(*spec.model_path));
  KELV_CHECK(check_host_network(options, input, "ray commands currently require --network host"));
  KELV_TRY(spec.labels, launcher_labels(input, is_head ? kRayHeadComponent : kRayWorkerComponent));
  spec.shm_size = option_or_input_text(options, "--shm-size", input, {"shm_size"}).value_or("16g");
  spec.timeout_secs = clamp_timeout_secs(
      option_or_input_u64(options, "--timeout-secs", input, {"timeout_secs"}), kRayDefaultTimeoutSecs,
      kRayMaxTimeoutSecs);
  KELV_TRY(spec.env, merged_environment_for_runtime("ray", input));
  spec.replace = arg_flag(options, "--replace");
  spec.dry_run = arg_flag(options, "--dry-run");
  return spec;
}

}  // namespace kelv
