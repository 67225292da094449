#include "replicas/distributed_start.hpp"

namespace kelv {

Result<std::string> service_replica_start_distributed(const StateDb&, const ServiceReplicaRow&,
                                                      const std::vector<ReplicaMemberRow>&,
                                                      const std::string&, std::uint64_t,
                                                      const Options&) {
  return EngineError::make("not_implemented", "command not implemented: service replica-start");
}

}  // namespace kelv
