// `vllm start-distributed`: the vLLM API server container that joins a running
// Ray cluster and spreads the model over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

struct DistributedVllmSpec {
  std::string name;
  std::string image;
  std::string model_path;
  std::vector<std::string> gpu_devices;
  std::string ray_address;
  std::optional<std::string> served_model_name;
  std::optional<std::string> node_ip;
  nlohmann::json launch_overrides = nlohmann::json::object();
  std::uint64_t tensor_parallel_size = 1;
  std::uint64_t pipeline_parallel_size = 1;
  nlohmann::json env = nlohmann::json::object();
  nlohmann::json labels = nlohmann::json::object();
  std::uint64_t timeout_secs = 600;
  std::string shm_size = "16g";
  std::uint16_t port = 8000;
  bool replace = false;
  bool dry_run = false;
};

Result<DistributedVllmSpec> distributed_vllm_spec(const Options& options);
// The vLLM server words run inside the container.
std::vector<std::string> build_distributed_vllm_command(const DistributedVllmSpec& spec);
std::vector<std::string> build_distributed_vllm_docker_args(const DistributedVllmSpec& spec,
                                                            const std::vector<std::string>& command);

Result<std::string> vllm_start_distributed(const Options& options);

}  // namespace kelv
