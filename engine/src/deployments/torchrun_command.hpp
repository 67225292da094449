// The launch spec of one torchrun node and the torchrun command line run
// inside its container. Shared by the torchrun node launcher and the
// single-node torchrun_transformers compose service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

struct TorchrunNodeSpec {
  std::string name;
  std::string image;
  std::string model_path;
  std::string health_path = "/health";
  std::vector<std::string> gpu_devices;
  std::string master_addr = "127.0.0.1";
  std::string shm_size = "16g";
  std::string role;
  std::optional<std::string> script;
  std::optional<std::string> module;
  std::optional<std::string> rdzv_backend;
  std::optional<std::string> rdzv_id;
  std::optional<std::string> served_model_name;
  nlohmann::json launch_overrides = nlohmann::json::object();
  std::uint64_t nnodes = 1;
  std::uint64_t node_rank = 0;
  std::uint64_t nproc_per_node = 1;
  nlohmann::json env = nlohmann::json::object();
  nlohmann::json labels = nlohmann::json::object();
  std::uint64_t timeout_secs = 600;
  std::optional<std::uint16_t> api_port;
  std::uint16_t master_port = 29500;
  bool replace = false;
  bool dry_run = false;
  bool skip_healthcheck = false;
  bool standalone = false;
};

inline constexpr const char* kMissingTorchrunEntrypointMessage =
    "torchrun runtime requires torchrun_script or torchrun_module";
inline constexpr const char* kAmbiguousTorchrunEntrypointMessage =
    "torchrun runtime accepts only one of torchrun_script or torchrun_module";

// The torchrun argument list; fails with missing_torchrun_entrypoint when
// neither the module nor the script holds a non-blank text.
Result<std::vector<std::string>> build_torchrun_command(const TorchrunNodeSpec& spec);

}  // namespace kelv
