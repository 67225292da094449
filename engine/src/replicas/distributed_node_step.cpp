#include "replicas/distributed_node_step.hpp"

#include "core/text.hpp"
#include "store/status_writes.hpp"

namespace kelv {

std::string launcher_status(const nlohmann::json& launcher_result) {
  if (launcher_result.is_object()) {
    auto status = launcher_result.find("status");
    if (status != launcher_result.end() && status->is_string()) return status->get<std::string>();
  }
  return "starting";
}

Result<nlohmann::json> run_distributed_node_step(DistributedStartRun& run,
                                                 const ClusterNodeRow& node,
                                                 const std::vector<std::string>& words,
                                                 std::string_view component,
                                                 const std::string& node_id,
                                                 const std::string& container_name,
                                                 const ReplicaMemberRow* written_member) {
  KELV_TRY(auto result, execute_engine_on_node(node, words, run.dry_run));
  if (!run.dry_run) run.started.push_back({container_name, node});
  if (!run.dry_run && written_member != nullptr) {
    KELV_CHECK(update_replica_member_state(run.db, written_member->id, launcher_status(result),
                                           std::nullopt));
  }
  run.steps.push_back({{"component", component}, {"node_id", node_id}, {"result", result}});
  return result;
}

Result<ClusterNodeRow> distributed_worker_node(const DistributedReplicaPlan& plan,
                                               const ReplicaMemberRow& worker) {
  for (const auto& [member, node] : plan.member_nodes) {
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

}  // namespace kelv
