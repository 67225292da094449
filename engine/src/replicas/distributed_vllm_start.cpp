#include "replicas/distributed_vllm_start.hpp"

namespace kelv {

Result<std::string> service_replica_start_distributed_vllm(const DistributedReplicaPlan&,
                                                           DistributedStartRun&) {
  return EngineError::make("not_implemented", "command not implemented: service replica-start");
}

}  // namespace kelv
