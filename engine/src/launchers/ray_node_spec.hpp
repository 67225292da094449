// The Ray head and worker containers: their launch spec, the `ray start`
// command run inside them and the docker command that starts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

struct RayNodeSpec {
  std::string name;
  std::string image;
  std::string node_ip;
  std::uint16_t port = 6379;
  std::uint16_t dashboard_port = 8265;
  std::optional<std::string> head_address;  // workers only
  std::vector<std::string> gpu_devices;
  std::optional<std::string> num_cpus;
  std::optional<std::string> num_gpus;
  std::optional<std::string> resources;
  std::optional<std::string> temp_dir;
  std::optional<std::string> model_path;
  nlohmann::json labels = nlohmann::json::object();
  std::string shm_size = "16g";
  std::uint64_t timeout_secs = 30;
  nlohmann::json env = nlohmann::json::object();
  bool replace = false;
  bool dry_run = false;
};

inline constexpr const char* kRayHeadComponent = "ray_head";
inline constexpr const char* kRayWorkerComponent = "ray_worker";

Result<RayNodeSpec> ray_node_spec(const Options& options, bool is_head);
std::vector<std::string> build_ray_command(const RayNodeSpec& spec, bool is_head);
std::vector<std::string> build_ray_docker_args(const RayNodeSpec& spec,
                                               const std::vector<std::string>& ray_command,
                                               const std::string& component);

}  // namespace kelv
