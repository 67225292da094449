#include "deployments/torchrun_command.hpp"

#include <array>

#include "core/text.hpp"
#include "deployments/launch_overrides.hpp"

namespace kelv {

namespace {

// Override keys the torchrun line sets itself or that only choose the entry
// point, the rendezvous or a memory estimate.
constexpr std::array<std::string_view, 9> kSkippedKeys = {
    "host", "port", "model", "container_port", "torchrun_script", "torchrun_module",
    "served_model_name", "estimated_memory_mb", "torchrun_rdzv_backend",
};

bool skip_key(std::string_view key) {
  for (auto skipped : kSkippedKeys) {
    if (key == skipped) return true;
  }
  return false;
}

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }
bool is_non_blank(const std::optional<std::string>& text) {
  return text && !trim_unicode(*text).empty();
}

}  // namespace

Result<std::vector<std::string>> build_torchrun_command(const TorchrunNodeSpec& spec) {
  const bool use_module = is_non_blank(spec.module);
  if (!use_module && !is_non_blank(spec.script)) {
    return EngineError::make("missing_torchrun_entrypoint", kMissingTorchrunEntrypointMessage);
  }
  std::vector<std::string> words = {"torchrun"};
  const bool single_standalone = spec.standalone && spec.nnodes == 1;
  if (single_standalone) words.emplace_back("--standalone");
  words.insert(words.end(), {"--nnodes", std::to_string(spec.nnodes), "--nproc-per-node",
                             std::to_string(spec.nproc_per_node), "--node-rank", std::to_string(spec.node_rank)});
  if (is_set(spec.rdzv_backend)) {
    words.insert(words.end(), {"--rdzv-backend", *spec.rdzv_backend, "--rdzv-endpoint",
                               spec.master_addr + ":" + std::to_string(spec.master_port)});
    if (is_set(spec.rdzv_id)) words.insert(words.end(), {"--rdzv-id", *spec.rdzv_id});
  } else if (!single_standalone) {
    words.insert(words.end(), {"--master-addr", spec.master_addr, "--master-port", std::to_string(spec.master_port)});
  }
  if (use_module) {
    words.insert(words.end(), {"-m", *spec.module});
  } else {
    words.push_back(*spec.script);
  }
  words.insert(words.end(), {"--model", "/model"});
  if (spec.api_port) words.insert(words.end(), {"--host", "0.0.0.0", "--port", std::to_string(*spec.api_port)});
  if (is_set(spec.served_model_name)) words.insert(words.end(), {"--served-model-name", *spec.served_model_name});
  push_launch_override_flags(words, spec.launch_overrides, skip_key);
  return words;
}

}  // namespace kelv
