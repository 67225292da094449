/*
 * Runs the steps of a multi-node start and keeps the record its clean-up depends on. A step sends
 * launcher words to a node and hands the launcher result back to the caller, while the run record
 * collects the step and either the started container or the failed one. Status writes made during
 * a step go through the replica's turn, so a start overtaken by a later command fails at its next
 * write. The remaining functions are lookups, checks and the report text, and they change no
 * shared state.
 */
#include "replicas/distributed_node_step.hpp"

#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "replicas/replica_command_turn.hpp"
#include "store/status_writes.hpp"

namespace kelv {

Result<void> write_while_latest(const DistributedStartRun& run,
                                const std::function<Result<StartWrite>()>& write) {
  // The turn lives until the function returns, so the latest check and the write happen under the
  // same hold of it.
  KELV_TRY(const ReplicaCommandTurn turn, take_replica_command_turn(run.db, run.replica.id));
  KELV_TRY(const bool latest, turn.still_latest(run.began));
  // The callback is not run in this case, so the row stays as the later command left it.
  if (!latest) return require_start_write(StartWrite::TakenOver);
  return require_start_write(write());
}

std::string launcher_status(const nlohmann::json& launcher_result) {
  if (launcher_result.is_object()) {
    auto status = launcher_result.find("status");
    if (status != launcher_result.end() && status->is_string()) return status->get<std::string>();
  }
  return "starting";
}

Result<nlohmann::json> run_distributed_node_step(
    DistributedStartRun& run, const ClusterNodeRow& node, const std::vector<std::string>& words,
    std::string_view component, const std::string& node_id, const std::string& container_name,
    const ReplicaMemberRow* written_member) {
  auto executed = execute_engine_on_node(node, words, run.dry_run, run.step_limit, run.began);
  if (!executed.ok()) {
    if (!run.dry_run) run.failed_step = StartedContainer{container_name, node};
    return std::move(executed).error();
  }
  nlohmann::json result = std::move(executed).value();
  if (!run.dry_run) run.started.push_back({container_name, node});
  if (!run.dry_run && written_member != nullptr) {
    // A refused or failed write returns from here: run.started then already holds the container,
    // but run.steps has no entry for the step.
    KELV_CHECK(write_while_latest(run, [&] {
      return update_replica_member_state_unless_stopped(run.db, written_member->id, launcher_status(result),
                                                        std::nullopt);
    }));
  }
  // The result is copied into the step, not moved, because it is also returned below.
  run.steps.push_back({{"component", component}, {"node_id", node_id}, {"result", result}});
  return result;
}

Result<ClusterNodeRow> distributed_worker_node(const DistributedReplicaPlan& plan,
                                               const ReplicaMemberRow& worker) {
  for (const auto& [member, node] : plan.member_nodes) {
    // The match is on the member's id, not its node_id, because several members may share one
    // node.
    if (member.id == worker.id) return node;
  }
  return EngineError::make("missing_worker_node", "worker node not found in plan");
}

std::vector<std::string> distributed_node_ids(const DistributedReplicaPlan& plan) {
  std::vector<std::string> ids;
  ids.reserve(plan.member_nodes.size());
  for (const auto& pair : plan.member_nodes) ids.push_back(pair.first.node_id);
  return ids;
}

std::string distributed_runtime_key(std::string_view runtime) {
  return to_lower_ascii(trim_unicode(runtime));
}

// The comparison is exact, so raw text must pass through distributed_runtime_key first: " vLLM "
// is refused here, but its key "vllm" is accepted.
bool is_distributed_runtime_key(std::string_view key) {
  return key == "vllm" || key == "sglang" || key == "torchrun_transformers";
}

Result<DeploymentRow> load_distributed_template(const StateDb& db,
                                                const ServiceReplicaRow& replica) {
  if (!replica.deployment_id) {
    return EngineError::make("distributed_replica_requires_deployment_template",
                             "distributed replica requires deployment_id template");
  }
  return load_deployment(db, *replica.deployment_id);
}

Result<std::string> distributed_replica_report(const ServiceReplicaRow& replica,
                                               nlohmann::json endpoint_url, std::string_view status,
                                               std::string_view health_status,
                                               nlohmann::json distributed) {
  nlohmann::json report = nlohmann::json::object();
  // Without a template the key is still present, with an explicit null.
  report["deployment_id"] =
      replica.deployment_id ? nlohmann::json(*replica.deployment_id) : nlohmann::json(nullptr);
  report["distributed"] = std::move(distributed);
  report["endpoint_url"] = std::move(endpoint_url);
  report["health_status"] = health_status;
  report["id"] = replica.id;
  report["mode"] = replica.mode;
  report["service_id"] = replica.service_id;
  report["status"] = status;
  return json_to_string(report);
}

}  // namespace kelv
