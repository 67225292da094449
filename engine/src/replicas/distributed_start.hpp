// Starting a replica spread over several cluster nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"
#include "store/state_store.hpp"

namespace kelv {

// `options` are all words of the command after its verb.
Result<std::string> service_replica_start_distributed(const StateDb& db,
                                                      const ServiceReplicaRow& replica,
                                                      const std::vector<ReplicaMemberRow>& members,
                                                      const std::string& compose_file,
                                                      std::uint64_t timeout_secs,
                                                      const Options& options);

}  // namespace kelv
