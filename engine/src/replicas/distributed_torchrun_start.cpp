#include "replicas/distributed_torchrun_start.hpp"

namespace kelv {

Result<TorchrunLayout> torchrun_distributed_prechecks(const DistributedReplicaPlan&) {
  return EngineError::make("not_implemented", "command not implemented: service replica-start");
}

std::vector<std::string> build_torchrun_start_node_args(const DistributedReplicaPlan&,
                                                        const ReplicaMemberRow&, std::uint64_t,
                                                        std::uint64_t, const std::string&,
                                                        std::optional<std::uint16_t>,
                                                        std::uint64_t, bool) {
  return {};
}

Result<std::string> service_replica_start_distributed_torchrun(const DistributedReplicaPlan&,
                                                               const TorchrunLayout&,
                                                               DistributedStartRun&) {
  return EngineError::make("not_implemented", "command not implemented: service replica-start");
}

}  // namespace kelv
