// What the start and the stop of a multi-node replica share: the record of a
// start so far (the node steps that ran and the containers they left
// running), one node step, the template and runtime checks, the small
// lookups on the plan, and the outer result object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "replicas/distributed_plan.hpp"
#include "store/state_store.hpp"
#include "store/status_writes.hpp"

namespace kelv {

// A container one step started, and the node it runs on.
struct StartedContainer {
  std::string name;
  ClusterNodeRow node;
};

// One start of a multi-node replica: what was handed over, and what the
// steps did. The frame owns it; a runtime body appends to both lists.
struct DistributedStartRun {
  const StateDb& db;
  const ServiceReplicaRow& replica;
  const std::vector<ReplicaMemberRow>& members;  // in the loader's order
  std::uint64_t timeout_secs = 0;
  bool dry_run = false;
  // A step on another node: the launcher's own readiness wait plus the
  // margin; a removal: the margin alone.
  NodeStepLimit step_limit{kDefaultNodeStepMarginSecs};
  NodeStepLimit removal_limit{kDefaultNodeStepMarginSecs};
  // When the start began (once its checks passed, in the replica's turn),
  // given with every step and removal on a node, this host included: a stop
  // that began later holds back its steps not begun there yet. Also the
  // start's claim in the turn (replicas/replica_command_turn.hpp).
  std::optional<CommandBegan> began{};
  // {"component","node_id","result"} per step, in the order they ran.
  nlohmann::json steps = nlohmann::json::array();
  // In start order; the clean-up removes them last first.
  std::vector<StartedContainer> started{};
  // The container of the step that failed. Its node may have run docker run
  // and lost only the reply (the session ended, the remote engine was
  // killed), so the clean-up removes it too, before the earlier ones.
  std::optional<StartedContainer> failed_step{};
};

// One node step: runs the words on the node (in-process in a dry run), then,
// unless it is a dry run and when `written_member` is given, records that
// member with the launcher's "status" (a string, else "starting") unless a
// stop has written it meanwhile (replica_stopped_during_start, as for every
// write of the start after its "starting" writes), and appends the step. The container counts as started as soon as its launcher
// succeeded, so a failing member write still leaves it to the clean-up; when
// the launcher fails (not in a dry run) it becomes the run's failed_step.
// Returns the launcher result.
Result<nlohmann::json> run_distributed_node_step(
    DistributedStartRun& run, const ClusterNodeRow& node, const std::vector<std::string>& words,
    std::string_view component, const std::string& node_id, const std::string& container_name,
    const ReplicaMemberRow* written_member);

// A write of the start after its "starting" writes: made under the
// replica's turn (replicas/replica_command_turn.hpp) while this start is still
// the replica's latest command here, and kept off a row a stop has written
// since; start_superseded otherwise (store/status_writes.hpp).
Result<void> write_while_latest(const DistributedStartRun& run,
                                const std::function<Result<StartWrite>()>& write);

// The launcher result's "status" when it is a string, else "starting".
std::string launcher_status(const nlohmann::json& launcher_result);

// The node of the first member-node pair of this member;
// missing_worker_node when the plan has none.
Result<ClusterNodeRow> distributed_worker_node(const DistributedReplicaPlan& plan,
                                               const ReplicaMemberRow& worker);

// The node id of every member-node pair, in member order, duplicates kept.
std::vector<std::string> distributed_node_ids(const DistributedReplicaPlan& plan);

// The template's runtime trimmed of Unicode white space, ASCII letters lowered.
std::string distributed_runtime_key(std::string_view runtime);

// True for the runtime keys a multi-node replica can have: "vllm", "sglang"
// and "torchrun_transformers".
bool is_distributed_runtime_key(std::string_view key);

// The replica's template deployment: without a deployment_id
// distributed_replica_requires_deployment_template, else load_deployment's
// errors.
Result<DeploymentRow> load_distributed_template(const StateDb& db,
                                                const ServiceReplicaRow& replica);

// The result object of a start or a stop as compact JSON text, keys in byte
// order at both levels; `distributed` holds the runtime's own keys.
Result<std::string> distributed_replica_report(const ServiceReplicaRow& replica,
                                               nlohmann::json endpoint_url, std::string_view status,
                                               std::string_view health_status,
                                               nlohmann::json distributed);

}  // namespace kelv
