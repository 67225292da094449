// The SGLang node launcher: one SGLang server container for a whole model on
// the given GPUs, its port published on the host. Reached in-process only
// (the replica orchestration); there is no command-line verb for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

struct SglangNodeSpec {
  std::string name;
  std::string image;
  std::string model_path;
  std::vector<std::string> gpu_devices;
  nlohmann::json launch_overrides = nlohmann::json::object();
  std::uint64_t timeout_secs = 600;
  std::uint16_t port = 30000;
  bool replace = false;
  bool dry_run = false;
};

struct DraftModelMount {
  std::string host_path;
  std::string container_path;
};

Result<SglangNodeSpec> sglang_node_spec(const Options& options);
// The read-only draft-model mount asked for by the overrides, if any.
std::optional<DraftModelMount> sglang_draft_model_mount(const nlohmann::json& launch_overrides);
std::vector<std::string> build_sglang_node_docker_args(const SglangNodeSpec& spec,
                                                       const std::vector<std::string>& command);

Result<std::string> sglang_start_node(const Options& options);

}  // namespace kelv
