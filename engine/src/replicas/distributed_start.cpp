#include "replicas/distributed_start.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/docker_words.hpp"
#include "replicas/compose_model_path.hpp"
#include "replicas/distributed_node_step.hpp"
#include "replicas/distributed_plan.hpp"
#include "replicas/distributed_step_words.hpp"
#include "replicas/distributed_torchrun_start.hpp"
#include "replicas/replica_command_turn.hpp"
#include "replicas/distributed_vllm_start.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

// The container names come from the replica id and the node id, so two
// members on one node would share one container: the second start would
// replace the first and leave a replica that can never serve.
Result<void> refuse_shared_nodes(const DistributedReplicaPlan& plan) {
  std::set<std::string> seen;
  for (const auto& pair : plan.member_nodes) {
    if (!seen.insert(pair.first.node_id).second) {
      return EngineError::make(
          "distributed_replica_members_share_node",
          "members of a multi-node replica must sit on distinct nodes: " + pair.first.node_id);
    }
  }
  return Ok{};
}

// The template's values that become words of the launchers' command lines
// (the image, the served model name, the model path): one that begins with
// "-" would be read there as an option of its own ("--dry-run" would make
// the launcher only plan), so it is refused before anything is written.
Result<void> refuse_option_like_template_values(const DeploymentRow& deployment,
                                                const std::string& model_path) {
  KELV_CHECK(refuse_option_like(deployment.model_id, kInvalidTemplateValue, "model id"));
  KELV_CHECK(refuse_option_like(model_path, kInvalidTemplateValue, "model path"));
  return refuse_option_like(deployment.image, kInvalidTemplateValue, "image");
}

// The replica and every member "starting"; the first failing write ends the
// start as it is (nothing started yet, nothing to undo).
Result<void> write_starting(const DistributedStartRun& run) {
  KELV_CHECK(
      update_service_replica_state(run.db, run.replica.id, "starting", "unknown", std::nullopt));
  return update_replica_member_states(run.db, run.members, "starting");
}

// After a failed body: removes the failing step's container and then what
// the body started, last first, and records the failure, unless a stop
// has recorded its own. Removing a container that is not there succeeds.
// All of it under the replica's turn, and nothing of it once a later stop
// or start has taken the replica over (or when that cannot be told): a stop
// has removed what this start made, a start makes the same containers anew.
// Nothing here can change the answer, which stays the body's error.
void clean_up_failed_start(const DistributedStartRun& run, const std::string& message) {
  const auto turn = take_replica_command_turn(run.db, run.replica.id);
  if (!turn.ok()) return;
  const auto latest = turn->still_latest(run.began);
  if (!latest.ok() || !*latest) return;
  if (run.failed_step) {
    auto removed = remove_container_on_node(run.failed_step->node, run.failed_step->name,
                                            run.removal_limit, run.began);
    (void)removed;
  }
  for (auto it = run.started.rbegin(); it != run.started.rend(); ++it) {
    auto removed = remove_container_on_node(it->node, it->name, run.removal_limit, run.began);
    (void)removed;
  }
  // A stop run meanwhile (it ended the step in flight on its node) has
  // written its own outcome, which stays.
  auto replica_written =
      update_service_replica_state_unless_stopped(run.db, run.replica.id, "failed", "failed", message);
  (void)replica_written;
  for (const auto& member : run.members) {
    if (!update_replica_member_state_unless_stopped(run.db, member.id, "failed", message).ok()) break;
  }
}

// The steps of the start planned in-process, as a dry run plans them:
// nothing is run, written or started. What a node's launcher would refuse of
// a step (a word no program can be given, a name or address it refuses)
// ends the start here, before the first write and before any node has
// started a container for it.
Result<void> plan_every_step(const StateDb& db, const ServiceReplicaRow& replica,
                             const std::vector<ReplicaMemberRow>& members, std::uint64_t timeout_secs,
                             const DistributedReplicaPlan& plan, const std::optional<TorchrunLayout>& torchrun) {
  DistributedStartRun planned{
      .db = db, .replica = replica, .members = members, .timeout_secs = timeout_secs, .dry_run = true};
  auto outcome = torchrun ? service_replica_start_distributed_torchrun(plan, *torchrun, planned)
                          : service_replica_start_distributed_vllm(plan, planned);
  if (!outcome.ok()) return std::move(outcome).error();
  return Ok{};
}

}  // namespace

Result<std::string> service_replica_start_distributed(const StateDb& db,
                                                      const ServiceReplicaRow& replica,
                                                      const std::vector<ReplicaMemberRow>& members,
                                                      const std::string& compose_file,
                                                      std::uint64_t timeout_secs,
                                                      const Options& options) {
  const bool dry_run = distributed_dry_run(options);
  // After a stop of this replica still running here, and until the
  // "starting" writes are made (replicas/replica_command_turn.hpp).
  KELV_TRY(ReplicaCommandTurn turn,
           dry_run ? Result<ReplicaCommandTurn>(ReplicaCommandTurn()) : take_replica_command_turn(db, replica.id));
  KELV_TRY(DeploymentRow deployment, load_distributed_template(db, replica));
  const std::string runtime = distributed_runtime_key(deployment.runtime);
  if (!is_distributed_runtime_key(runtime)) {
    return EngineError::make("distributed_replica_runtime_unsupported",
                             "distributed replica currently supports vllm or "
                             "torchrun_transformers templates only (got runtime: " +
                                 deployment.runtime + ")");
  }
  auto model_path = compose_service_model_host_path(compose_file, deployment.compose_svc);
  if (!model_path) {
    return EngineError::make("distributed_replica_model_path_missing",
                             "failed to resolve /model host path from compose service");
  }
  KELV_CHECK(refuse_option_like_template_values(deployment, *model_path));
  KELV_TRY(const DistributedReplicaPlan plan,
           distributed_replica_plan_with_model_path(db, replica, members, std::move(deployment),
                                                    std::move(*model_path)));
  KELV_CHECK(refuse_shared_nodes(plan));

  if (runtime == "sglang") {
    // A replica that comes here has members on two nodes, hence a worker.
    return EngineError::make("distributed_sglang_multi_node_unsupported",
                             "sglang distributed replica currently supports a single replica "
                             "member only");
  }
  std::optional<TorchrunLayout> torchrun;
  if (runtime == "torchrun_transformers") {
    KELV_TRY(TorchrunLayout layout, torchrun_distributed_prechecks(plan));
    torchrun = std::move(layout);
  }

  if (!dry_run) KELV_CHECK(plan_every_step(db, replica, members, timeout_secs, plan, torchrun));

  // Once the checks have passed, in the turn: a stop that begins after this
  // moment holds back every step of this start not yet begun on its node,
  // and once it has taken the turn this start writes and removes nothing
  // more.
  const std::optional<CommandBegan> began = command_began_now();
  KELV_CHECK(turn.claim(began));
  DistributedStartRun run{.db = db,
                          .replica = replica,
                          .members = members,
                          .timeout_secs = timeout_secs,
                          .dry_run = dry_run,
                          .step_limit = node_step_limit(options, timeout_secs),
                          .removal_limit = node_step_limit(options, 0),
                          .began = began};
  if (!dry_run) KELV_CHECK(write_starting(run));
  turn.end();
  auto outcome = torchrun ? service_replica_start_distributed_torchrun(plan, *torchrun, run)
                          : service_replica_start_distributed_vllm(plan, run);
  if (!outcome.ok() && !dry_run) clean_up_failed_start(run, outcome.error().message);
  return outcome;
}

}  // namespace kelv
