/*
 * Builds a Ray cluster out of containers and then runs one vLLM API server on top of it. The word
 * builders only turn the plan into command lines; the start function runs them strictly in order,
 * because workers join the head's Ray address and the server needs the cluster to be there. Status
 * and health are taken from the server's launch alone, with no separate health wait here, then
 * written to the replica and member rows and reported.
 */
#include "replicas/distributed_vllm_start.hpp"

#include <vector>

#include "replicas/distributed_step_words.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

// The host and port set here are where the cluster is reached; the workers and the server get them
// as plan.ray_address.
std::vector<std::string> ray_head_words(const DistributedReplicaPlan& plan, const std::string& name,
                                        const DistributedStartRun& run) {
  RayHeadStartArgs args;
  args.name = name;
  args.image = plan.deployment.image;
  args.node_ip = plan.ray_host;
  args.port = plan.ray_port;
  args.dashboard_port = plan.dashboard_port;
  args.gpu_devices = plan.head_member.gpu_devices;
  args.model_path = plan.model_path;
  return ray_head_start_words(args, run.timeout_secs, run.dry_run);
}

// Two addresses meet here: node_ip belongs to the worker's own node, while head_address is the
// same for every worker. Image and model path match the head's.
std::vector<std::string> ray_worker_words(const DistributedReplicaPlan& plan,
                                          const ReplicaMemberRow& worker,
                                          const ClusterNodeRow& node, const std::string& name,
                                          const DistributedStartRun& run) {
  RayWorkerStartArgs args;
  args.name = name;
  args.image = plan.deployment.image;
  args.node_ip = ray_worker_node_ip(node);
  args.head_address = plan.ray_address;
  args.gpu_devices = worker.gpu_devices;
  args.model_path = plan.model_path;
  return ray_worker_start_words(args, run.timeout_secs, run.dry_run);
}

// The server runs beside the Ray head and names the same GPU devices. The parallel sizes span the
// whole cluster: vLLM needs tensor size times pipeline size GPUs, so 4 and 2 take eight, for
// example two nodes of four.
std::vector<std::string> vllm_server_words(const DistributedReplicaPlan& plan,
                                           const std::string& name,
                                           const DistributedStartRun& run) {
  DistributedVllmStartArgs args;
  args.name = name;
  args.image = plan.deployment.image;
  args.model_path = plan.model_path;
  args.port = plan.api_port;
  args.gpu_devices = plan.head_member.gpu_devices;
  args.ray_address = plan.ray_address;
  args.tensor_parallel_size = plan.tensor_parallel_size;
  args.pipeline_parallel_size = plan.pipeline_parallel_size;
  args.served_model_name = plan.deployment.model_id;
  args.launch_overrides = plan.deployment.launch_overrides;
  args.node_ip = plan.ray_host;
  return distributed_vllm_start_words(args, run.timeout_secs, run.dry_run);
}

}  // namespace

// A failing step returns at once and leaves the earlier containers in place; the stop takes them
// down in the opposite order, server first and Ray head last.
Result<std::string> service_replica_start_distributed_vllm(const DistributedReplicaPlan& plan,
                                                           DistributedStartRun& run) {
  const ReplicaMemberRow& head = plan.head_member;
  const std::string head_name = distributed_ray_head_container_name(plan.replica.id, head.node_id);
  KELV_CHECK(run_distributed_node_step(run, plan.head_node, ray_head_words(plan, head_name, run),
                                       "ray_head", head.node_id, head_name, &head));
  // Each node is looked up just before its worker starts, so a failed lookup for the second worker
  // comes after the Ray head and the first worker were launched.
  for (const auto& worker : plan.worker_members) {
    KELV_TRY(const ClusterNodeRow node, distributed_worker_node(plan, worker));
    const std::string name = distributed_ray_worker_container_name(plan.replica.id, worker.node_id);
    KELV_CHECK(run_distributed_node_step(run, node, ray_worker_words(plan, worker, node, name, run),
                                         "ray_worker", worker.node_id, name, &worker));
  }
  // This is a second container on the head node, so it has a name function of its own, which the
  // stop uses too.
  const std::string server_name = distributed_vllm_container_name(plan.replica.id, head.node_id);
  // No member is passed, unlike the steps above: the head member already went with its Ray head.
  // This is also the one step whose result is kept, for the status below.
  KELV_TRY(const nlohmann::json server,
           run_distributed_node_step(run, plan.head_node, vllm_server_words(plan, server_name, run),
                                     "vllm_distributed", head.node_id, server_name, nullptr));

  const std::string status = run.dry_run ? "planned" : launcher_status(server);
  // Only a launcher status of "running" counts as healthy; with "starting", for example, the
  // health is "unknown".
  const std::string health_status = run.dry_run           ? "planned"
                                    : status == "running" ? "healthy"
                                                          : "unknown";
  if (!run.dry_run) {
    KELV_CHECK(write_while_latest(run, [&] {
      return update_service_replica_topology_and_state_unless_stopped(
          run.db, plan.replica.id, plan.endpoint_url, distributed_node_ids(plan), status, health_status);
    }));
    // All members take the server's status, replacing what their own Ray steps recorded.
    KELV_CHECK(write_while_latest(
        run, [&] { return update_replica_member_states_unless_stopped(run.db, run.members, status); }));
  }

  // nlohmann makes this an object because every element is a pair that begins with a string; one
  // element of another shape would turn the whole value into an array.
  const nlohmann::json distributed = {{"head_member_id", head.id},
                                      {"head_node_id", head.node_id},
                                      {"node_count", plan.member_nodes.size()},
                                      {"pipeline_parallel_size", plan.pipeline_parallel_size},
                                      {"ray_address", plan.ray_address},
                                      {"steps", run.steps},
                                      {"tensor_parallel_size", plan.tensor_parallel_size}};
  return distributed_replica_report(plan.replica, plan.endpoint_url, status, health_status,
                                    distributed);
}

}  // namespace kelv
