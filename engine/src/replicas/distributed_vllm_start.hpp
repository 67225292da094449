// The vLLM body of a multi-node replica start: a Ray head on the head
// member's node, a Ray worker on every other member's node, then the
// distributed vLLM API server on the head node.
#pragma once

#include <string>

#include "core/result.hpp"
#include "replicas/distributed_node_step.hpp"
#include "replicas/distributed_plan.hpp"

namespace kelv {

// The result object as compact JSON text (keys in byte order at both levels).
Result<std::string> service_replica_start_distributed_vllm(const DistributedReplicaPlan& plan,
                                                           DistributedStartRun& run);

}  // namespace kelv
