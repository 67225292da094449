/*
 * Builds the word lists that ask a node launcher to start one container, each option and each
 * value as an element of its own. The four builders share the same frame: the opening words, the
 * options of their own kind, the common tail and last the dry-run flag. They check nothing, so
 * values that could be read as options have to be refused before they get here, as the plan and
 * the start do. The remaining functions supply single values for these lists or read the dry-run
 * flag back from a command's words.
 */
#include "replicas/distributed_step_words.hpp"

#include <utility>

#include "core/json_text.hpp"
#include "core/options.hpp"

namespace kelv {

namespace {

using Words = std::vector<std::string>;

// Group, verb and the container every launcher starts.
Words opening_words(const char* group, const char* verb, const std::string& name,
                    const std::string& image) {
  return Words{group, verb, "--name", name, "--image", image};
}

// The count is taken from the same list as the devices, so the two options cannot disagree:
// devices 0, 2 and 3 give a count of 3, and an empty list gives 0.
void push_gpus(Words& words, const std::vector<std::int64_t>& gpu_devices) {
  words.insert(words.end(), {"--gpu-devices", gpu_csv(gpu_devices), "--num-gpus",
                             std::to_string(gpu_devices.size())});
}

// Not always the end of the list: the vLLM node address and the torchrun API port are added after
// it.
void push_tail(Words& words, std::uint64_t timeout_secs) {
  words.insert(words.end(), {"--replace", "--timeout-secs", std::to_string(timeout_secs)});
}

// Each builder calls this after all its other words, which keeps the flag in last place.
void push_dry_run(Words& words, bool dry_run) {
  if (dry_run) words.emplace_back("--dry-run");
}

}  // namespace

std::vector<std::string> ray_head_start_words(const RayHeadStartArgs& args,
                                              std::uint64_t timeout_secs, bool dry_run) {
  Words words = opening_words("ray", "start-head", args.name, args.image);
  words.insert(words.end(), {"--node-ip", args.node_ip, "--port", std::to_string(args.port),
                             "--dashboard-port", std::to_string(args.dashboard_port)});
  push_gpus(words, args.gpu_devices);
  words.insert(words.end(), {"--model-path", args.model_path});
  push_tail(words, timeout_secs);
  push_dry_run(words, dry_run);
  return words;
}

std::vector<std::string> ray_worker_start_words(const RayWorkerStartArgs& args,
                                                std::uint64_t timeout_secs, bool dry_run) {
  Words words = opening_words("ray", "start-worker", args.name, args.image);
  // A worker is told where the head is, in place of the two port options that the head start
  // takes.
  words.insert(words.end(), {"--node-ip", args.node_ip, "--head-address", args.head_address});
  push_gpus(words, args.gpu_devices);
  words.insert(words.end(), {"--model-path", args.model_path});
  push_tail(words, timeout_secs);
  push_dry_run(words, dry_run);
  return words;
}

std::vector<std::string> distributed_vllm_start_words(const DistributedVllmStartArgs& args,
                                                      std::uint64_t timeout_secs, bool dry_run) {
  Words words = opening_words("vllm", "start-distributed", args.name, args.image);
  // The devices are written directly instead of through push_gpus, because this command takes no
  // "--num-gpus"; the two parallel sizes are passed instead.
  words.insert(
      words.end(),
      {"--model-path", args.model_path, "--port", std::to_string(args.port), "--gpu-devices",
       gpu_csv(args.gpu_devices), "--ray-address", args.ray_address, "--tensor-parallel-size",
       std::to_string(args.tensor_parallel_size), "--pipeline-parallel-size",
       std::to_string(args.pipeline_parallel_size), "--served-model-name", args.served_model_name,
       "--launch-overrides-json", launch_overrides_word(args.launch_overrides)});
  push_tail(words, timeout_secs);
  // Leaving out the option together with its value avoids handing the launcher an empty word as an
  // address.
  if (!args.node_ip.empty()) words.insert(words.end(), {"--node-ip", args.node_ip});
  push_dry_run(words, dry_run);
  return words;
}

std::vector<std::string> torchrun_node_start_words(const TorchrunNodeStartArgs& args,
                                                   std::uint64_t timeout_secs, bool dry_run) {
  Words words = opening_words("torchrun", "start-node", args.name, args.image);
  // The role comes from the head flag alone and is not derived from the node rank, so whoever
  // fills the arguments has to keep the two in step.
  words.insert(words.end(), {"--model-path",
                             args.model_path,
                             "--gpu-devices",
                             gpu_csv(args.gpu_devices),
                             "--nnodes",
                             std::to_string(args.nnodes),
                             "--node-rank",
                             std::to_string(args.node_rank),
                             "--nproc-per-node",
                             std::to_string(args.nproc_per_node),
                             "--master-addr",
                             args.master_addr,
                             "--master-port",
                             std::to_string(args.master_port),
                             "--node-ip",
                             args.node_ip,
                             "--served-model-name",
                             args.served_model_name,
                             "--launch-overrides-json",
                             launch_overrides_word(args.launch_overrides),
                             "--rdzv-id",
                             args.rdzv_id,
                             "--role",
                             args.head ? "head" : "worker"});
  push_tail(words, timeout_secs);
  // Depends on whether a port is set, not on the head flag, so a worker's arguments must leave it
  // unset.
  if (args.api_port)
    words.insert(words.end(), {"--api-port", std::to_string(*args.api_port), "--skip-healthcheck"});
  push_dry_run(words, dry_run);
  return words;
}

// An error from the lookup is swallowed here and the stored host is used untrimmed, so this cannot
// fail. For the head, the plan treats the same error as fatal.
std::string ray_worker_node_ip(const ClusterNodeRow& node) {
  auto host = cluster_node_ray_host(node);
  return host.ok() ? std::move(host).value() : node.host;
}

// The fallback is still a valid JSON object, so the option keeps a readable value, but the start
// then goes on without the template's overrides.
std::string launch_overrides_word(const nlohmann::json& launch_overrides) {
  auto text = json_to_string(launch_overrides);
  return text.ok() ? std::move(text).value() : "{}";
}

// Looks for the same spelling that push_dry_run writes. The start relies on the answer to skip
// taking the replica's turn and writing its states.
bool distributed_dry_run(const std::vector<std::string>& option_words) {
  return arg_flag(option_words, "--dry-run");
}

}  // namespace kelv
