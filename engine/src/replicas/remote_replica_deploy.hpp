// service replica-deploy-remote: one replica as a single container on one
// cluster node. Checks the node over ssh (model path, docker, host port),
// starts the container there with one `docker run`, waits from this host for
// its health path and records the replica running and healthy, or failed
// with the first error. A container that started is left on the node even
// when a later step fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// How the health wait paces itself (the command uses the defaults).
struct RemoteHealthPacing {
  std::uint64_t probe_timeout_ms = 3000;
  std::chrono::milliseconds poll_interval{5000};
};

Result<std::string> service_replica_deploy_remote(const Options& options);
Result<std::string> service_replica_deploy_remote(const Options& options,
                                                  const RemoteHealthPacing& pacing);

}  // namespace kelv
