#include "core/shell_quote.hpp"
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"
#include "launchers/ray_node_spec.hpp"

namespace kelv {

std::vector<std::string> build_ray_command(const RayNodeSpec& spec, bool is_head) {
  std::vector<std::string> words = {"ray", "start"};
  if (is_head) {
    words.insert(words.end(), {"--head", "--port", std::to_string(spec.port), "--dashboard-host",
                               "0.0.0.0", "--dashboard-port", std::to_string(spec.dashboard_port)});
  } else {
    words.insert(words.end(), {"--address", spec.head_address.value_or("")});
  }
  words.insert(words.end(), {"--node-ip-address", spec.node_ip});
  const std::pair<const char*, const std::optional<std::string>*> optional_words[] = {
      {"--num-cpus", &spec.num_cpus},
      {"--num-gpus", &spec.num_gpus},
      {"--resources", &spec.resources},
      {"--temp-dir", &spec.temp_dir},
  };
  for (const auto& [flag, value] : optional_words) {
    if (*value) words.insert(words.end(), {flag, **value});
  }
  words.emplace_back("--block");
  return words;
}

std::vector<std::string> build_ray_docker_args(const RayNodeSpec& spec,
                                               const std::vector<std::string>& ray_command,
                                               const std::string& component) {
  std::vector<std::string> args = {
      "docker", "run", "-d", "--name", spec.name, "--restart", "unless-stopped", "--network", "host",
      "--ipc", "host", "--shm-size", spec.shm_size, "--ulimit", "memlock=-1", "--ulimit",
      "stack=67108864",
  };
  if (!spec.gpu_devices.empty()) {
    args.insert(args.end(), {"--gpus", docker_gpus_device_word(spec.gpu_devices)});
  }
  if (spec.model_path) args.insert(args.end(), {"-v", *spec.model_path + ":/model:ro"});
  append_map_words(args, "--env", spec.env);
  args.insert(args.end(), {"--label", "kelvm.component=" + component});
  append_map_words(args, "--label", spec.labels);
  args.insert(args.end(), {"--entrypoint", "/bin/bash", spec.image, "-lc", shell_join(ray_command)});
  return args;
}

}  // namespace kelv
