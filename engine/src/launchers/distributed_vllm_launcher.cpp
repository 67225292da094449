#include "launchers/distributed_vllm_launcher.hpp"

#include <array>
#include <utility>

#include "deployments/container_environment.hpp"
#include "deployments/launch_overrides.hpp"
#include "net/http_client.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

namespace {

constexpr const char* kVllmDistributedComponent = "vllm_distributed";
constexpr std::uint64_t kVllmDistributedDefaultTimeoutSecs = 600;
constexpr std::uint64_t kVllmDistributedMaxTimeoutSecs = 3600;

// Keys the launcher sets itself or that name the Ray executor; besides these,
// no key that configures the platform rather than vLLM becomes a flag.
constexpr std::array<std::string_view, 8> kOwnKeys = {
    "port", "host", "model", "served_model_name", "tensor_parallel_size", "pipeline_parallel_size",
    "default_enable_thinking", "distributed_executor_backend",
};

bool skip_override_key(std::string_view key) {
  for (auto own : kOwnKeys) {
    if (key == own) return true;
  }
  return is_vllm_non_cli_launch_key(key);
}

std::string endpoint_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

Result<DistributedVllmSpec> distributed_vllm_spec(const Options& options) {
  KELV_TRY(const Json input, parse_optional_input_json_arg(options));
  DistributedVllmSpec spec;

  KELV_TRY(NodeContainerBasics basics, resolve_node_container_basics(options, input));
  spec.name = std::move(basics.name);
  spec.image = std::move(basics.image);
  spec.model_path = std::move(basics.model_path);

  spec.port = option_or_input_u16(options, "--port", input, {"port", "host_port", "container_port"}).value_or(8000);

  KELV_TRY(auto devices, option_or_input_gpu_devices(options, input));
  if (!devices) return missing_option("--gpu-devices");
  spec.gpu_devices = std::move(*devices);

  auto ray_address = option_or_input_text(options, "--ray-address", input, {"ray_address", "head_address"});
  if (!ray_address) return missing_option("--ray-address");
  spec.ray_address = std::move(*ray_address);

  if (auto text = arg_value(options, "--launch-overrides-json")) {
    KELV_TRY(Json parsed, parse_json_text(*text, "invalid_launch_overrides_json"));
    spec.launch_overrides = std::move(parsed);
  } else if (input.is_object() && input.contains("launch_overrides")) {
    spec.launch_overrides = input.at("launch_overrides");
  }

  if (auto tp = arg_u64(options, "--tensor-parallel-size")) {
    spec.tensor_parallel_size = *tp;
  } else if (auto from_overrides = json_whole_number(spec.launch_overrides, "tensor_parallel_size")) {
    spec.tensor_parallel_size = *from_overrides;
  } else if (auto from_input = json_whole_number(input, "tensor_parallel_size")) {
    spec.tensor_parallel_size = *from_input;
  } else {
    spec.tensor_parallel_size = spec.gpu_devices.size();
  }

  if (auto pp = arg_u64(options, "--pipeline-parallel-size")) {
    spec.pipeline_parallel_size = *pp;
  } else if (auto from_overrides = json_whole_number(spec.launch_overrides, "pipeline_parallel_size")) {
    spec.pipeline_parallel_size = *from_overrides;
  } else if (auto from_input = json_whole_number(input, "pipeline_parallel_size")) {
    spec.pipeline_parallel_size = *from_input;
  }

  KELV_CHECK(check_host_network(options, input, "distributed vLLM currently requires --network host"));

  spec.node_ip = option_or_input_text(options, "--node-ip", input, {"node_ip", "node_ip_address", "host_ip"});
  KELV_TRY(spec.env, merged_environment_for_runtime("vllm", input));
  spec.env["RAY_ADDRESS"] = spec.ray_address;
  if (spec.node_ip) spec.env["VLLM_HOST_IP"] = *spec.node_ip;

  KELV_TRY(spec.labels, launcher_labels(input, kVllmDistributedComponent));
  spec.served_model_name = option_or_input_text(options, "--served-model-name", input, {"served_model_name"});
  spec.shm_size = option_or_input_text(options, "--shm-size", input, {"shm_size"}).value_or("16g");
  spec.timeout_secs = clamp_timeout_secs(
      option_or_input_u64(options, "--timeout-secs", input, {"timeout_secs"}),
      kVllmDistributedDefaultTimeoutSecs, kVllmDistributedMaxTimeoutSecs);
  spec.replace = arg_flag(options, "--replace");
  spec.dry_run = arg_flag(options, "--dry-run");
  return spec;
}

std::vector<std::string> build_distributed_vllm_command(const DistributedVllmSpec& spec) {
  std::vector<std::string> words = {
      "python3", "-m", "vllm.entrypoints.openai.api_server", "--model", "/model", "--host", "0.0.0.0",
      "--port", std::to_string(spec.port), "--distributed-executor-backend", "ray",
  };
  if (spec.served_model_name) words.insert(words.end(), {"--served-model-name", *spec.served_model_name});
  if (spec.launch_overrides.is_object()) {
    auto it = spec.launch_overrides.find("default_enable_thinking");
    push_vllm_default_chat_template_kwargs(words, it == spec.launch_overrides.end() ? nullptr : &*it);
    push_launch_override_flags(words, spec.launch_overrides, skip_override_key);
  }
  words.insert(words.end(), {"--tensor-parallel-size", std::to_string(spec.tensor_parallel_size)});
  if (spec.pipeline_parallel_size >= 2) {
    words.insert(words.end(), {"--pipeline-parallel-size", std::to_string(spec.pipeline_parallel_size)});
  }
  return words;
}

std::vector<std::string> build_distributed_vllm_docker_args(const DistributedVllmSpec& spec,
                                                            const std::vector<std::string>& command) {
  std::vector<std::string> args = {
      "docker", "run", "-d", "--name", spec.name, "--restart", "unless-stopped", "--network", "host",
      "--ipc", "host", "--shm-size", spec.shm_size, "--gpus", docker_gpus_device_word(spec.gpu_devices),
      "-v", spec.model_path + ":/model:ro",
  };
  append_map_words(args, "--env", spec.env);
  append_map_words(args, "--label", spec.labels);
  args.insert(args.end(), {"--entrypoint", "/bin/bash", spec.image, "-lc", shell_join(command)});
  return args;
}

Result<std::string> vllm_start_distributed(const Options& options) {
  KELV_TRY(const DistributedVllmSpec spec, distributed_vllm_spec(options));
  KELV_CHECK(check_container_words(spec.name, spec.image));
  const auto command = build_distributed_vllm_command(spec);
  const auto docker_args = build_distributed_vllm_docker_args(spec, command);
  const std::string endpoint = endpoint_of(spec.port);
  const std::string health = endpoint + "/health";
  KELV_CHECK(check_start_plan(docker_args, health));

  Json result = launcher_result(kVllmDistributedComponent, spec.name, spec.dry_run, docker_args);
  result["endpoint_url"] = endpoint;
  result["health_url"] = health;
  result["node_ip"] = spec.node_ip ? Json(*spec.node_ip) : Json(nullptr);
  result["pipeline_parallel_size"] = spec.pipeline_parallel_size;
  result["ray_address"] = spec.ray_address;
  result["tensor_parallel_size"] = spec.tensor_parallel_size;
  result["vllm_command"] = shell_join(command);
  if (spec.dry_run) return launcher_result_text(result);

  KELV_CHECK(replace_and_start_container(spec.name, spec.replace, docker_args));
  result["status"] = readiness_status(wait_for_http_ok(health, spec.timeout_secs));
  result["dry_run"] = false;
  return launcher_result_text(result);
}

}  // namespace kelv
