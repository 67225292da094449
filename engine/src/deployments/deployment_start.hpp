// deployment start: make the service's image present, docker compose up the
// service, wait for its health path or a failed container, record the
// outcome in the deployment's row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// How the health wait paces itself (the command uses the defaults).
struct DeploymentWaitPacing {
  std::uint64_t probe_timeout_ms = 3000;
  std::chrono::milliseconds poll_interval{5000};
};

enum class HealthWaitResult { Healthy, ContainerFailed, TimedOut };

struct HealthWaitOutcome {
  HealthWaitResult result = HealthWaitResult::TimedOut;
  std::string state;  // the container state last read (for ContainerFailed)
};

// The health path a deployment's container is probed on, from its
// "kelvm.health_path" label (the path its compose health check names): the
// label when that is a path ("/" first, no white space or control
// characters), else "/health".
std::string container_health_path(const std::optional<std::string>& label);

// Polls http://127.0.0.1:<host_port><health_path> (200 only counts) and the
// container state until healthy, "exited"/"dead", "restarting" twice in a
// row, or the deadline. Only docker_unavailable is an error.
Result<HealthWaitOutcome> wait_for_health_or_container_failure(std::string_view service, std::int64_t host_port,
                                                               std::string_view health_path,
                                                               std::uint64_t timeout_secs,
                                                               const DeploymentWaitPacing& pacing = {});

// docker compose stop, then rm -f, of the service, then docker rm -f of its
// containers by name and by compose's labels (compose leaves alone those of
// a service no longer in the file); the notes of the two compose runs (and
// of a failed removal) joined with "; ". compose is not run when it would act
// on a container another file of the project made (or when that cannot be
// told): the note "cleanup_compose_skipped=" says why. Never fails.
std::string cleanup_failed_start_container(const std::string& compose_file, const std::string& service);

// What the start refuses before it runs docker or writes the row (the
// options, the row, a compose file that is no regular file, a service name
// docker would read as an option), refused alike by a plan of the start
// that runs and writes nothing (a deployment-backed replica's dry run).
Result<void> check_deployment_start(const Options& options);

// The command (also used by restart, upgrade and the replica commands).
Result<std::string> deployment_start(const Options& options);
Result<std::string> deployment_start(const Options& options, const DeploymentWaitPacing& pacing);

Result<std::string> deployment_start_command(const Options& options);

}  // namespace kelv
