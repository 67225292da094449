// The plan of a replica spread over several cluster nodes: its head member,
// the node of every member, the head's addresses, the ports derived from the
// template deployment and the parallel sizes; and the names of the
// containers such a replica runs, shared by its start and its stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "store/state_store.hpp"

namespace kelv {

// The refusal of a stored value (of the template, the replica or its nodes)
// that would reach a command line as an option.
inline constexpr std::string_view kInvalidTemplateValue = "invalid_template_value";

struct DistributedReplicaPlan {
  ServiceReplicaRow replica;
  DeploymentRow deployment;  // the template
  ReplicaMemberRow head_member;
  std::vector<ReplicaMemberRow> worker_members;
  std::vector<std::pair<ReplicaMemberRow, ClusterNodeRow>> member_nodes;
  ClusterNodeRow head_node;
  std::string model_path;  // host path mounted at /model; empty for a stop
  std::string ray_host;
  std::string endpoint_url;
  std::string ray_address;
  std::uint64_t tensor_parallel_size = 1;
  std::uint64_t pipeline_parallel_size = 1;
  std::uint16_t ray_port = 0;
  std::uint16_t dashboard_port = 0;
  std::uint16_t api_port = 0;
};

// The first member whose role is "head" in any letter case, else the first
// member; null when there are none.
const ReplicaMemberRow* head_member_of(const std::vector<ReplicaMemberRow>& members);

// Reads the members' nodes and builds the plan; writes nothing.
Result<DistributedReplicaPlan> distributed_replica_plan_with_model_path(
    const StateDb& db, const ServiceReplicaRow& replica,
    const std::vector<ReplicaMemberRow>& members, DeploymentRow deployment, std::string model_path);

// managed_container_name of the prefix and "<replica id>-<node id>".
std::string distributed_ray_head_container_name(std::string_view replica_id,
                                                std::string_view node_id);
std::string distributed_ray_worker_container_name(std::string_view replica_id,
                                                  std::string_view node_id);
std::string distributed_vllm_container_name(std::string_view replica_id, std::string_view node_id);
std::string distributed_torchrun_container_name(std::string_view replica_id,
                                                std::string_view node_id);
std::string distributed_sglang_container_name(std::string_view replica_id,
                                              std::string_view node_id);

}  // namespace kelv
