/*
 * Gathers a replica's stored rows, the node row of each member and the template deployment into
 * one plan, and names the containers run on each node. The member list, the head's GPUs and the
 * words bound for command lines are checked before addresses, ports and parallel sizes are
 * derived, and the first failed check ends the build with its error. The head is chosen once and
 * from then on told from the workers by member id. Members sharing a node pass here; the start
 * refuses them once it has the plan.
 */
#include "replicas/distributed_plan.hpp"

#include <algorithm>
#include <optional>

#include "core/docker_words.hpp"
#include "core/host_port.hpp"
#include "core/text.hpp"
#include "deployments/container_names.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

namespace {

// Start and stop find the same container only through this spelling, so changing the join or its
// order would leave running containers under names that a stop no longer derives.
std::string node_container_name(std::string_view prefix, std::string_view replica_id,
                                std::string_view node_id) {
  std::string raw(replica_id);
  raw += "-";
  raw += node_id;
  return managed_container_name(prefix, raw);
}

// Without the cap the cast would wrap: a host port of 64000 gives 66000 for the dashboard, which
// would become 464 instead of 65535. There is no lower bound here, so the caller checks the host
// port first.
std::uint16_t capped_port(std::int64_t port) {
  return static_cast<std::uint16_t>(std::min<std::int64_t>(port, 65535));
}

// The stored values of a node that become words of command lines (the ssh
// destination, the launchers' "--node-ip", "--head-address" and
// "--master-addr", the container names): one that begins with "-" would be
// read there as an option ("--dry-run" as an rdma host makes a real start
// only plan), so the plan refuses it before anything is written. Trimmed
// first, as the addresses are.
Result<void> refuse_option_like_node_values(const ReplicaMemberRow& member,
                                            const ClusterNodeRow& node) {
  const auto check = [&](std::string_view value, const std::string& what) {
    return refuse_option_like(trim_unicode(value), kInvalidTemplateValue, what);
  };
  KELV_CHECK(check(member.node_id, "node id of member " + member.id));
  const std::string of_node = " of cluster node " + node.id;
  KELV_CHECK(check(node.host, "host" + of_node));
  // The ssh user and the rdma host are optional, so they are checked only when stored.
  if (node.ssh_user) KELV_CHECK(check(*node.ssh_user, "ssh user" + of_node));
  if (node.rdma_host) KELV_CHECK(check(*node.rdma_host, "rdma host" + of_node));
  return Ok{};
}

}  // namespace

// The pointer leads into the given vector and is good only while that vector lives unchanged. With
// several heads the first one wins.
const ReplicaMemberRow* head_member_of(const std::vector<ReplicaMemberRow>& members) {
  for (const auto& member : members) {
    if (to_lower_ascii(member.role) == "head") return &member;
  }
  return members.empty() ? nullptr : &members.front();
}

Result<DistributedReplicaPlan> distributed_replica_plan_with_model_path(
    const StateDb& db, const ServiceReplicaRow& replica,
    const std::vector<ReplicaMemberRow>& members, DeploymentRow deployment,
    std::string model_path) {
  // Must stay ahead of the dereference below, since head_member_of returns null for an empty list.
  if (members.empty()) {
    return EngineError::make("no_replica_members", "distributed replica requires replica_members");
  }
  const ReplicaMemberRow& head = *head_member_of(members);
  // Only the head is held to this; a worker without GPUs passes and adds nothing to the GPU total.
  if (head.gpu_devices.empty()) {
    return EngineError::make("head_member_missing_gpu_devices",
                             "head member requires at least one GPU");
  }

  // The replica id reaches the torchrun nodes as their rendezvous id.
  KELV_CHECK(refuse_option_like(trim_unicode(replica.id), kInvalidTemplateValue, "replica id"));
  DistributedReplicaPlan plan;
  for (const auto& member : members) {
    // One node that cannot be loaded fails the whole plan. The pairs keep the order of the
    // members.
    KELV_TRY(auto node, load_cluster_node(db, member.node_id));
    KELV_CHECK(refuse_option_like_node_values(member, node));
    plan.member_nodes.emplace_back(member, std::move(node));
  }
  // Matched on the member id rather than the node id, which stays unambiguous even if two members
  // name the same node.
  auto head_pair = std::find_if(plan.member_nodes.begin(), plan.member_nodes.end(),
                                [&](const auto& pair) { return pair.first.id == head.id; });
  if (head_pair == plan.member_nodes.end())
    return EngineError::make("missing_head_node", "head node not found");
  plan.head_node = head_pair->second;
  plan.head_member = head;
  for (const auto& member : members) {
    if (member.id != head.id) plan.worker_members.push_back(member);
  }

  const std::string head_host = trim_unicode(plan.head_node.host);
  if (head_host.empty())
    return EngineError::make("cluster_node_missing_host", "cluster node host is empty");
  KELV_TRY(plan.ray_host, cluster_node_ray_host(plan.head_node));

  // Kept in 64 bits so that the range check sees the stored value before it is narrowed, and so
  // that adding 1000 or 2000 cannot wrap.
  const std::int64_t host_port = deployment.host_port;
  if (host_port < 1 || host_port > 65535) {
    return EngineError::make("invalid_template_host_port", "deployment host_port is invalid");
  }
  plan.api_port = static_cast<std::uint16_t>(host_port);
  plan.ray_port = capped_port(host_port + 1000);
  plan.dashboard_port = capped_port(host_port + 2000);

  std::uint64_t total = 0;
  for (const auto& member : members) total += member.gpu_devices.size();
  // An override in the template wins over the GPU count. Without one, members with 4 and 4 GPUs
  // give 8.
  if (auto size = json_whole_number(deployment.launch_overrides, "tensor_parallel_size")) {
    plan.tensor_parallel_size = *size;
  } else {
    plan.tensor_parallel_size = total == 0 ? 1 : total;
  }

  // Stages are counted from the highest rank, not from the number of ranked members: ranks 0, 1
  // and 1 give 2 stages. Members without a rank are passed over, and if none has one the size is
  // 1.
  std::optional<std::int64_t> highest_rank;
  for (const auto& member : members) {
    if (member.pipeline_parallel_rank &&
        (!highest_rank || *member.pipeline_parallel_rank > *highest_rank)) {
      highest_rank = member.pipeline_parallel_rank;
    }
  }
  // A negative rank is no stage count: it leaves the size at 1.
  plan.pipeline_parallel_size =
      highest_rank && *highest_rank >= 0 ? static_cast<std::uint64_t>(*highest_rank) + 1 : 1;

  // A URL, so an IPv6 head host is bracketed; the Ray address is the
  // host:port word Ray itself reads, not a URL.
  plan.endpoint_url = "http://" + host_port_text(head_host, plan.api_port);
  plan.ray_address = plan.ray_host + ":" + std::to_string(plan.ray_port);
  plan.replica = replica;
  // Moved only now, because the host port and the launch overrides are read from it above.
  plan.deployment = std::move(deployment);
  plan.model_path = std::move(model_path);
  return plan;
}

// This and the four functions below differ in the prefix alone, which is what keeps different
// kinds of container for one replica and node apart.
std::string distributed_ray_head_container_name(std::string_view replica_id,
                                                std::string_view node_id) {
  return node_container_name(kRayHeadPrefix, replica_id, node_id);
}

std::string distributed_ray_worker_container_name(std::string_view replica_id,
                                                  std::string_view node_id) {
  return node_container_name(kRayWorkerPrefix, replica_id, node_id);
}

std::string distributed_vllm_container_name(std::string_view replica_id, std::string_view node_id) {
  return node_container_name(kVllmDistPrefix, replica_id, node_id);
}

std::string distributed_torchrun_container_name(std::string_view replica_id,
                                                std::string_view node_id) {
  return node_container_name(kTorchrunPrefix, replica_id, node_id);
}

std::string distributed_sglang_container_name(std::string_view replica_id,
                                              std::string_view node_id) {
  return node_container_name(kSglangPrefix, replica_id, node_id);
}

}  // namespace kelv
