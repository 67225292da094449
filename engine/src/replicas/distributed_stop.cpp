#include "replicas/distributed_stop.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "replicas/cluster_node_executor.hpp"
#include "replicas/distributed_node_step.hpp"
#include "replicas/distributed_plan.hpp"
#include "replicas/distributed_step_words.hpp"
#include "replicas/replica_command_turn.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

// The stop of one runtime: its steps so far and how to run the next one.
struct StopRun {
  const DistributedReplicaPlan& plan;
  bool dry_run = false;
  NodeStepLimit limit{0};
  // When the stop began, left with each removal on another node.
  std::optional<CommandBegan> began{};
  nlohmann::json steps = nlohmann::json::array();

  Result<void> step(const ClusterNodeRow& node, const std::string& name,
                    std::string_view component) {
    KELV_TRY(auto done, stop_container_step(node, name, component, dry_run, limit, began));
    steps.push_back(std::move(done));
    return Ok{};
  }

  // One container per worker, the last worker first, each on its own node.
  Result<void> workers(std::string (*name_of)(std::string_view, std::string_view),
                       std::string_view component) {
    const auto& list = plan.worker_members;
    for (auto worker = list.rbegin(); worker != list.rend(); ++worker) {
      KELV_TRY(auto node, distributed_worker_node(plan, *worker));
      KELV_CHECK(step(node, name_of(plan.replica.id, worker->node_id), component));
    }
    return Ok{};
  }

  // The head member's container on the head node.
  Result<void> head(std::string (*name_of)(std::string_view, std::string_view),
                    std::string_view component) {
    return step(plan.head_node, name_of(plan.replica.id, plan.head_member.node_id), component);
  }
};

// Takes the containers down in the reverse of the order the start brought
// them up; the first failure ends the stop, leaving earlier removals done.
// The runtime-specific keys of the report go into `distributed`.
Result<void> run_stop_steps(StopRun& run, std::string_view key, nlohmann::json& distributed) {
  const DistributedReplicaPlan& plan = run.plan;
  if (key == "vllm") {
    KELV_CHECK(run.head(distributed_vllm_container_name, "vllm_distributed"));
    KELV_CHECK(run.workers(distributed_ray_worker_container_name, "ray_worker"));
    KELV_CHECK(run.head(distributed_ray_head_container_name, "ray_head"));
    distributed["ray_address"] = plan.ray_address;
  } else if (key == "torchrun_transformers") {
    KELV_CHECK(run.workers(distributed_torchrun_container_name, "torchrun_worker"));
    KELV_CHECK(run.head(distributed_torchrun_container_name, "torchrun_head"));
    distributed["master_addr"] = plan.ray_host;
    distributed["master_port"] = plan.ray_port;
    distributed["runtime"] = "torchrun_transformers";
  } else {
    // Only the head node runs an SGLang server; the workers' nodes are left alone.
    KELV_CHECK(run.head(distributed_sglang_container_name, "sglang_node"));
    distributed["runtime"] = "sglang";
  }
  return Ok{};
}

// The replica stopped, after the last removal: "stopping" first, then the
// topology with "stopped", then every member. The first failing write ends
// the stop; the later ones are not made.
Result<void> write_stopped(const StateDb& db, const DistributedReplicaPlan& plan,
                           const std::vector<ReplicaMemberRow>& members) {
  const ServiceReplicaRow& replica = plan.replica;
  KELV_CHECK(update_service_replica_state(db, replica.id, "stopping", "unknown", std::nullopt));
  KELV_CHECK(update_service_replica_topology_and_state(db, replica.id, replica.endpoint_url,
                                                       distributed_node_ids(plan), "stopped",
                                                       "stopped", std::nullopt));
  return update_replica_member_states(db, members, "stopped");
}

}  // namespace

Result<std::string> service_replica_stop_distributed(const StateDb& db,
                                                     const ServiceReplicaRow& replica,
                                                     const std::vector<ReplicaMemberRow>& members,
                                                     const Options& options) {
  const bool dry_run = distributed_dry_run(options);
  // For the whole stop: a start of this replica that begins meanwhile here
  // comes after it (replicas/replica_command_turn.hpp).
  KELV_TRY(ReplicaCommandTurn turn,
           dry_run ? Result<ReplicaCommandTurn>(ReplicaCommandTurn()) : take_replica_command_turn(db, replica.id));
  KELV_TRY(auto deployment, load_distributed_template(db, replica));
  KELV_TRY(auto plan, distributed_replica_plan_with_model_path(db, replica, members,
                                                               std::move(deployment), ""));

  const std::string key = distributed_runtime_key(plan.deployment.runtime);
  if (!is_distributed_runtime_key(key)) {
    return EngineError::make("distributed_replica_runtime_unsupported",
                             "distributed replica runtime '" + key + "' is unsupported");
  }

  // Just before the first removal: a start that began before it makes no
  // container on a node after the removal there, and writes nothing more.
  const std::optional<CommandBegan> began = command_began_now();
  KELV_CHECK(turn.claim(began));
  StopRun run{plan, dry_run, node_step_limit(options, 0), began};
  nlohmann::json distributed = nlohmann::json::object();
  KELV_CHECK(run_stop_steps(run, key, distributed));
  if (!dry_run) KELV_CHECK(write_stopped(db, plan, members));

  distributed["head_member_id"] = plan.head_member.id;
  distributed["head_node_id"] = plan.head_member.node_id;
  distributed["steps"] = std::move(run.steps);

  const char* outcome = dry_run ? "planned" : "stopped";
  const nlohmann::json endpoint =
      replica.endpoint_url ? nlohmann::json(*replica.endpoint_url) : nlohmann::json(nullptr);
  return distributed_replica_report(replica, endpoint, outcome, outcome, std::move(distributed));
}

}  // namespace kelv
