/*
 * Brings up one torchrun container per member, the head first and then the workers in plan order,
 * so that the workers have a running rendezvous host to join. The prechecks are a separate call
 * that yields the layout, whose GPU count per node the start then hands to every member. All
 * members pass through one helper that builds the command words and runs them on the member's
 * node. Outside a dry run the replica's status then comes from a health wait on its endpoint, is
 * written to the replica and member rows, and ends up in the JSON report together with the steps
 * kept in the run.
 */
#include "replicas/distributed_torchrun_start.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "replicas/distributed_step_words.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

constexpr const char* kTorchrunRuntime = "torchrun_transformers";

// A member's "--node-ip": the plan's Ray host for the head member; for
// another its own node's Ray host, falling back to the plan's when its node
// is not in the plan or has no address at all.
std::string torchrun_node_ip(const DistributedReplicaPlan& plan, const ReplicaMemberRow& member) {
  // Settled before the search, so the head's node address is the same plan.ray_host that
  // build_torchrun_start_node_args gives every member as master_addr.
  if (member.id == plan.head_member.id) return plan.ray_host;
  for (const auto& [paired, node] : plan.member_nodes) {
    if (paired.id != member.id) continue;
    auto host = cluster_node_ray_host(node);
    return host.ok() ? std::move(host).value() : plan.ray_host;
  }
  return plan.ray_host;
}

// One member's torchrun node: its words, the launcher run on its node and,
// unless it is a dry run, its member row written from the launcher status.
Result<void> start_torchrun_member(const DistributedReplicaPlan& plan, const TorchrunLayout& layout,
                                   DistributedStartRun& run, const ReplicaMemberRow& member,
                                   const ClusterNodeRow& node, std::uint64_t node_rank,
                                   std::optional<std::uint16_t> api_port,
                                   std::string_view component) {
  // The stop builds the name with the same function from the same two ids, which is how it finds
  // this container again; change both together.
  const std::string name = distributed_torchrun_container_name(plan.replica.id, member.node_id);
  const auto words = build_torchrun_start_node_args(plan, member, node_rank, layout.nproc_per_node,
                                                    name, api_port, run.timeout_secs, run.dry_run);
  KELV_CHECK(run_distributed_node_step(run, node, words, component, member.node_id, name, &member));
  return {};
}

}  // namespace

// Torchrun is given a single process count for all nodes, so each worker is held against the
// head's GPU count. With 4 devices on the head, workers with 4 and 2 fail at the second one.
Result<TorchrunLayout> torchrun_distributed_prechecks(const DistributedReplicaPlan& plan) {
  const auto head_gpus = plan.head_member.gpu_devices.size();
  for (const auto& worker : plan.worker_members) {
    // Tested before the comparison below: if the head had no devices either, 0 would equal 0 and
    // the worker would pass.
    if (worker.gpu_devices.empty()) {
      return EngineError::make("torchrun_missing_gpu_devices",
                               "torchrun distributed replica requires gpu_devices on every member");
    }
    if (worker.gpu_devices.size() != head_gpus) {
      return EngineError::make(
          "torchrun_requires_uniform_gpu_count",
          "torchrun distributed replica currently requires the same gpu count on every member");
    }
  }
  // A head node without a Ray host ends the prechecks with that error, before the start runs any
  // container.
  KELV_TRY(auto master_addr, cluster_node_ray_host(plan.head_node));
  return TorchrunLayout{head_gpus, std::move(master_addr)};
}

// Image, model, master address and port are the same for every member; the GPU devices, rank, node
// address, head flag and API port differ.
std::vector<std::string> build_torchrun_start_node_args(
    const DistributedReplicaPlan& plan, const ReplicaMemberRow& member, std::uint64_t node_rank,
    std::uint64_t nproc_per_node, const std::string& container_name,
    std::optional<std::uint16_t> api_port, std::uint64_t timeout_secs, bool dry_run) {
  TorchrunNodeStartArgs args;
  args.name = container_name;
  args.image = plan.deployment.image;
  args.model_path = plan.model_path;
  args.gpu_devices = member.gpu_devices;
  args.nnodes = plan.member_nodes.size();
  args.node_rank = node_rank;
  args.nproc_per_node = nproc_per_node;
  args.master_addr = plan.ray_host;
  args.master_port = plan.ray_port;
  args.node_ip = torchrun_node_ip(plan, member);
  args.served_model_name = plan.deployment.model_id;
  args.launch_overrides = plan.deployment.launch_overrides;
  // The replica's id serves as the rendezvous id, so every node of this replica names the same one
  // and they meet in one group.
  args.rdzv_id = plan.replica.id;
  args.head = member.id == plan.head_member.id;
  args.api_port = api_port;
  return torchrun_node_start_words(args, timeout_secs, dry_run);
}

// The first failing step or node lookup returns at once, and this function removes none of the
// containers started before it.
Result<std::string> service_replica_start_distributed_torchrun(const DistributedReplicaPlan& plan,
                                                               const TorchrunLayout& layout,
                                                               DistributedStartRun& run) {
  // The head is node rank 0 and serves the API; it only waits for its
  // container to run, so the workers can join it.
  KELV_CHECK(start_torchrun_member(plan, layout, run, plan.head_member, plan.head_node, 0,
                                   plan.api_port, "torchrun_head"));
  // The post-increment hands out 1, 2 and so on: with two workers the ranks are 0 for the head,
  // then 1 and 2.
  std::uint64_t rank = 1;
  for (const auto& worker : plan.worker_members) {
    KELV_TRY(const auto node, distributed_worker_node(plan, worker));
    KELV_CHECK(start_torchrun_member(plan, layout, run, worker, node, rank++, std::nullopt,
                                     "torchrun_worker"));
  }

  // A dry run keeps these values, since it skips both the health wait and the writes below.
  std::string status = "planned";
  std::string health_status = "planned";
  if (!run.dry_run) {
    // The replica's state comes from its endpoint, not from the launchers.
    const bool ready = wait_for_http_ok(plan.endpoint_url + "/health", run.timeout_secs);
    // A health wait that runs out is no error: the replica is recorded as "starting" with health
    // "unknown", and the report is still returned.
    status = ready ? "running" : "starting";
    health_status = ready ? "healthy" : "unknown";
    KELV_CHECK(write_while_latest(run, [&] {
      return update_service_replica_topology_and_state_unless_stopped(
          run.db, plan.replica.id, plan.endpoint_url, distributed_node_ids(plan), status, health_status);
    }));
    // Member rows written earlier from their own launches now take the replica's status. If the
    // replica write above fails, this one is not made.
    KELV_CHECK(write_while_latest(
        run, [&] { return update_replica_member_states_unless_stopped(run.db, run.members, status); }));
  }

  Json distributed = Json::object();
  distributed["head_member_id"] = plan.head_member.id;
  distributed["head_node_id"] = plan.head_member.node_id;
  distributed["master_addr"] = layout.master_addr;
  distributed["master_port"] = plan.ray_port;
  distributed["node_count"] = plan.member_nodes.size();
  distributed["nproc_per_node"] = layout.nproc_per_node;
  distributed["pipeline_parallel_size"] = plan.pipeline_parallel_size;
  distributed["runtime"] = kTorchrunRuntime;
  distributed["steps"] = run.steps;
  distributed["tensor_parallel_size"] = plan.tensor_parallel_size;

  return distributed_replica_report(run.replica, plan.endpoint_url, status, health_status,
                                    std::move(distributed));
}

}  // namespace kelv
