// The internal command words that start one container of a multi-node
// replica through a node launcher: the Ray head, a Ray worker, the
// distributed vLLM server and a torchrun node. Every start is given
// "--replace" (a repeated start replaces the containers of an earlier one of
// the same names); in a dry run "--dry-run" is the last word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "replicas/cluster_node_executor.hpp"

namespace kelv {

struct RayHeadStartArgs {
  std::string name;
  std::string image;
  std::string node_ip;
  std::uint16_t port = 0;
  std::uint16_t dashboard_port = 0;
  std::vector<std::int64_t> gpu_devices;
  std::string model_path;
};

struct RayWorkerStartArgs {
  std::string name;
  std::string image;
  std::string node_ip;
  std::string head_address;
  std::vector<std::int64_t> gpu_devices;
  std::string model_path;
};

struct DistributedVllmStartArgs {
  std::string name;
  std::string image;
  std::string model_path;
  std::uint16_t port = 0;
  std::vector<std::int64_t> gpu_devices;
  std::string ray_address;
  std::uint64_t tensor_parallel_size = 1;
  std::uint64_t pipeline_parallel_size = 1;
  std::string served_model_name;
  nlohmann::json launch_overrides = nlohmann::json::object();
  std::string node_ip;  // the pair is left out when empty
};

struct TorchrunNodeStartArgs {
  std::string name;
  std::string image;
  std::string model_path;
  std::vector<std::int64_t> gpu_devices;
  std::uint64_t nnodes = 1;
  std::uint64_t node_rank = 0;
  std::uint64_t nproc_per_node = 1;
  std::string master_addr;
  std::uint16_t master_port = 0;
  std::string node_ip;
  std::string served_model_name;
  nlohmann::json launch_overrides = nlohmann::json::object();
  std::string rdzv_id;
  bool head = false;
  // Only the head serves the API: with a port the words end with
  // "--api-port" PORT "--skip-healthcheck".
  std::optional<std::uint16_t> api_port;
};

// "ray start-head --name .. --image .. --node-ip .. --port .. --dashboard-port ..
//  --gpu-devices .. --num-gpus .. --model-path .. --replace --timeout-secs .."
std::vector<std::string> ray_head_start_words(const RayHeadStartArgs& args,
                                              std::uint64_t timeout_secs, bool dry_run);
// "ray start-worker --name .. --image .. --node-ip .. --head-address .. --gpu-devices ..
//  --num-gpus .. --model-path .. --replace --timeout-secs .."
std::vector<std::string> ray_worker_start_words(const RayWorkerStartArgs& args,
                                                std::uint64_t timeout_secs, bool dry_run);
// "vllm start-distributed --name .. --image .. --model-path .. --port .. --gpu-devices ..
//  --ray-address .. --tensor-parallel-size .. --pipeline-parallel-size .. --served-model-name ..
//  --launch-overrides-json .. --replace --timeout-secs .. [--node-ip ..]"
std::vector<std::string> distributed_vllm_start_words(const DistributedVllmStartArgs& args,
                                                      std::uint64_t timeout_secs, bool dry_run);
// "torchrun start-node --name .. --image .. --model-path .. --gpu-devices .. --nnodes ..
//  --node-rank .. --nproc-per-node .. --master-addr .. --master-port .. --node-ip ..
//  --served-model-name .. --launch-overrides-json .. --rdzv-id .. --role head|worker --replace
//  --timeout-secs .. [--api-port .. --skip-healthcheck]"
std::vector<std::string> torchrun_node_start_words(const TorchrunNodeStartArgs& args,
                                                   std::uint64_t timeout_secs, bool dry_run);

// A worker's "--node-ip": its Ray host, else its host as stored.
std::string ray_worker_node_ip(const ClusterNodeRow& node);

// The launch overrides as compact JSON with keys in byte order; "{}" when
// they cannot be written.
std::string launch_overrides_word(const nlohmann::json& launch_overrides);

// True when one option word is exactly "--dry-run" ("--dry-run=1" is not).
bool distributed_dry_run(const std::vector<std::string>& option_words);

}  // namespace kelv
