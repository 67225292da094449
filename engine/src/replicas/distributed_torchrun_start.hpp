// The torchrun body of a multi-node replica start: one torchrun container per
// member (the head member's is node rank 0 and serves the API), then a
// health wait on the replica's endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "replicas/distributed_node_step.hpp"
#include "replicas/distributed_plan.hpp"

namespace kelv {

// What the checks before the starting writes give the body.
struct TorchrunLayout {
  std::uint64_t nproc_per_node = 0;  // the head member's GPU count
  std::string master_addr;           // the head node's Ray host
};

// Every worker has GPU devices, as many as the head member; writes nothing.
Result<TorchrunLayout> torchrun_distributed_prechecks(const DistributedReplicaPlan& plan);

// The internal command words of one member's torchrun node.
std::vector<std::string> build_torchrun_start_node_args(
    const DistributedReplicaPlan& plan, const ReplicaMemberRow& member, std::uint64_t node_rank,
    std::uint64_t nproc_per_node, const std::string& container_name,
    std::optional<std::uint16_t> api_port, std::uint64_t timeout_secs, bool dry_run);

// The result object as compact JSON text (keys in byte order at both levels).
Result<std::string> service_replica_start_distributed_torchrun(const DistributedReplicaPlan& plan,
                                                               const TorchrunLayout& layout,
                                                               DistributedStartRun& run);

}  // namespace kelv
