#include "replicas/distributed_stop.hpp"

namespace kelv {

Result<std::string> service_replica_stop_distributed(const StateDb&, const ServiceReplicaRow&,
                                                     const std::vector<ReplicaMemberRow>&,
                                                     const Options&) {
  return EngineError::make("not_implemented", "command not implemented: service replica-stop");
}

}  // namespace kelv
