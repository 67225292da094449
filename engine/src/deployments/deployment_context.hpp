// What every deployment command works on: the open state database, the
// deployment's row, the deployment compose file and the command's time limit;
// plus the docker compose runner and the deployment result object they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "store/state_store.hpp"

namespace kelv {

inline constexpr std::string_view kDefaultDeploymentComposeFile = "data/docker-compose.vllm-instances.yaml";
inline constexpr std::uint64_t kDefaultDeploymentTimeoutSecs = 900;
inline constexpr std::uint64_t kMaxDeploymentTimeoutSecs = 3600;

struct DeploymentContext {
  StateDb db;
  DeploymentRow deployment;
  std::string compose_file;
  std::uint64_t timeout_secs = kDefaultDeploymentTimeoutSecs;
};

// Reads --db-path, --deployment-id (else --id), --compose-file and
// --timeout-secs, then opens the database and loads the row. Nothing is
// opened before all options are read. A compose file that exists but is not
// a regular file of at most 64 MiB gives compose_read_failed.
Result<DeploymentContext> deployment_context(const Options& options);

// --timeout-secs as the deployment commands read it: unsigned decimal (one
// leading "+"), anything else absent; default 900, 0 read as 1, at most 3600.
std::uint64_t deployment_timeout_secs(const Options& options);

// docker compose -f <compose_file made absolute> <words...> in the engine's
// working directory; a docker that cannot be started gives docker_compose_unavailable.
// The exit status is the caller's to judge.
Result<ProcessOutput> run_compose_raw(const std::string& compose_file, const std::vector<std::string>& words);

// Records "failed" with the message on the context's deployment, then returns
// the error `code` with that message; a failing write is returned instead.
EngineError fail_with_status(const DeploymentContext& context, std::string code, const std::string& message);

// The result of the steps a command takes once it has written the row
// "starting" or "stopping": a failure of any of them (docker that cannot be
// started, a pull, a lookup) is recorded as fail_with_status records it, its
// code and message kept, so that no failure leaves the row in a status that
// says the work goes on. One already recorded is written once more, alike.
template <typename T>
Result<T> with_failure_recorded(const DeploymentContext& context, Result<T> steps) {
  if (steps.ok()) return steps;
  return fail_with_status(context, steps.error().code, steps.error().message);
}

// The deployment result: id, compose_svc, status, previous_status,
// compose_file, first_exit_code (0 when `first_ran`, else null),
// second_exit_code, stdout, stderr, merged with the entries of `extra`.
nlohmann::json deployment_json(const DeploymentContext& context, std::string_view status,
                               std::string_view previous_status, std::string_view compose_file,
                               bool first_ran, std::optional<int> second_exit_code, std::string_view stdout_text,
                               std::string_view stderr_text, const nlohmann::json& extra);

}  // namespace kelv
