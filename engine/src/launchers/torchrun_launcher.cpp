#include "launchers/torchrun_launcher.hpp"

#include <optional>

#include "deployments/container_helpers.hpp"
#include "net/http_client.hpp"
#include "core/shell_quote.hpp"
#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

std::vector<std::string> build_torchrun_docker_args(const TorchrunNodeSpec& spec,
                                                    const std::vector<std::string>& torchrun_command) {
  std::vector<std::string> args = {
      "docker", "run", "-d", "--name", spec.name, "--restart", "unless-stopped", "--network", "host",
      "--ipc", "host", "--shm-size", spec.shm_size, "--ulimit", "memlock=-1", "--ulimit",
      "stack=67108864", "-v", spec.model_path + ":/model:ro",
  };
  if (!spec.gpu_devices.empty()) {
    args.insert(args.end(), {"--gpus", docker_gpus_device_word(spec.gpu_devices)});
  }
  append_map_words(args, "--env", spec.env);
  append_map_words(args, "--label", spec.labels);
  args.insert(args.end(), {"--entrypoint", "/bin/bash", spec.image, "-lc", shell_join(torchrun_command)});
  return args;
}

Result<std::string> torchrun_start_node(const Options& options) {
  KELV_TRY(const TorchrunNodeSpec spec, torchrun_node_spec(options));
  KELV_CHECK(check_container_words(spec.name, spec.image));
  KELV_TRY(const auto command, build_torchrun_command(spec));
  const auto docker_args = build_torchrun_docker_args(spec, command);

  Json result = launcher_result(torchrun_component(spec.role), spec.name, spec.dry_run, docker_args);
  std::optional<std::string> health;
  if (spec.api_port) {
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(*spec.api_port);
    health = endpoint + spec.health_path;
    result["endpoint_url"] = endpoint;
    result["health_url"] = *health;
  } else {
    result["endpoint_url"] = nullptr;
    result["health_url"] = nullptr;
  }
  result["master_addr"] = spec.master_addr;
  result["master_port"] = spec.master_port;
  result["nnodes"] = spec.nnodes;
  result["node_rank"] = spec.node_rank;
  result["nproc_per_node"] = spec.nproc_per_node;
  result["role"] = spec.role;
  result["torchrun_command"] = shell_join(command);
  if (spec.dry_run) return launcher_result_text(result);

  KELV_CHECK(replace_and_start_container(spec.name, spec.replace, docker_args));
  bool ready = false;
  if (!health || spec.skip_healthcheck) {
    KELV_TRY(ready, wait_for_container_running(spec.name, spec.timeout_secs));
  } else {
    ready = wait_for_http_ok(*health, spec.timeout_secs);
  }
  result["status"] = readiness_status(ready);
  result["dry_run"] = false;
  return launcher_result_text(result);
}

}  // namespace kelv
