#include "replicas/remote_replica_deploy.hpp"

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "net/http_client.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "replicas/remote_replica_node_commands.hpp"
#include "replicas/remote_replica_spec.hpp"
#include "store/state_store.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRecordRunning =
    "UPDATE service_replicas SET endpoint_url = ?1, node_ids = ?2, status = 'running', "
    "health_status = 'healthy', last_error = NULL, updated_at = datetime('now') WHERE id = ?3";

Result<void> run_on_node(const RemoteReplicaDeploySpec& spec, const std::string& script,
                         std::string_view code, std::string_view message) {
  return run_remote_check(spec.target_host, spec.ssh_user, script, code, message,
                          spec.node_step_limit);
}

Result<void> check_node(const RemoteReplicaDeploySpec& spec) {
  if (spec.model_path) {
    KELV_CHECK(run_on_node(spec, remote_model_path_check_script(*spec.model_path),
                           "remote_model_path_unreadable",
                           "shared model path is missing or unreadable on target node"));
  }
  KELV_CHECK(run_on_node(spec, kRemoteDockerCheckScript, "remote_docker_unavailable",
                         "docker is unavailable on target node"));
  return run_on_node(spec, remote_port_check_script(spec.host_port), "remote_port_in_use",
                     "target host port is already in use");
}

// Probes until a status from 200 to 399 or the deadline; at least one probe.
Result<void> wait_for_remote_health(const std::string& url, std::uint64_t timeout_secs,
                                    const RemoteHealthPacing& pacing) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    KELV_TRY(const HttpProbeOutcome probe, http_probe_status(url, pacing.probe_timeout_ms));
    if (probe.status >= 200 && probe.status <= 399) return Ok{};
    if (Clock::now() >= deadline) {
      return EngineError::make("remote_healthcheck_timeout",
                               "health check failed for " + url + ": " + probe.error);
    }
    std::this_thread::sleep_for(pacing.poll_interval);
  }
}

Result<void> deploy_on_node(const RemoteReplicaDeploySpec& spec, const RemoteHealthPacing& pacing) {
  KELV_CHECK(check_node(spec));
  // The container id docker prints is not needed; the name finds it. The
  // docker run ends on the node, its container removed, when this engine
  // gives up on it.
  KELV_CHECK(run_remote_container_step(spec.target_host, spec.ssh_user, remote_replica_docker_args(spec),
                                       remote_replica_container_name(spec.replica_id),
                                       "remote_docker_run_failed", "docker run failed on target node",
                                       spec.node_step_limit));
  return wait_for_remote_health(remote_replica_health_url(spec), spec.timeout_secs, pacing);
}

// What the node or the health wait would refuse only once the container
// runs (a docker word that no program can be given, a health address that
// is no URL), refused before the database is opened and any node reached.
Result<void> check_deploy_input(const RemoteReplicaDeploySpec& spec) {
  KELV_CHECK(check_argument_words(remote_replica_docker_args(spec)));
  std::vector<std::string> target = {spec.target_host};
  if (spec.ssh_user) target.push_back(*spec.ssh_user);
  KELV_CHECK(check_argument_words(target));
  KELV_CHECK(parse_http_url(remote_replica_health_url(spec)));
  return Ok{};
}

std::string deploy_result(const RemoteReplicaDeploySpec& spec) {
  nlohmann::json result = {
      {"container_name", remote_replica_container_name(spec.replica_id)},
      {"endpoint_url", remote_replica_endpoint_url(spec)},
      {"health_status", "healthy"},
      {"health_url", remote_replica_health_url(spec)},
      {"id", spec.replica_id},
      {"node_ids", nlohmann::json::array({spec.target_node_id})},
      {"status", "running"},
  };
  return json_dump(result);
}

}  // namespace

Result<std::string> service_replica_deploy_remote(const Options& options) {
  return service_replica_deploy_remote(options, RemoteHealthPacing{});
}

Result<std::string> service_replica_deploy_remote(const Options& options,
                                                  const RemoteHealthPacing& pacing) {
  auto db_path = arg_value(options, "--db-path");
  if (!db_path) return missing_option("--db-path");
  KELV_TRY(const RemoteReplicaDeploySpec spec, remote_replica_deploy_spec(options));
  KELV_CHECK(check_deploy_input(spec));
  KELV_TRY(const StateDb db, open_state_db(*db_path));

  auto deployed = deploy_on_node(spec, pacing);
  if (!deployed.ok()) {
    // The node's output may quote the docker command line: secret values
    // never reach the result or the stored error.
    EngineError error = std::move(deployed).error();
    error.message = mask_secret_environment(error.message, spec);
    // The first error is what the caller needs; a failed write of it is not.
    (void)update_service_replica_state(db, spec.replica_id, "failed", "failed", error.message);
    return error;
  }

  KELV_CHECK(execute_statement(
      db, kRecordRunning,
      {remote_replica_endpoint_url(spec), node_ids_json({spec.target_node_id}), spec.replica_id},
      "sqlite_update_failed"));
  return deploy_result(spec);
}

}  // namespace kelv
