#include "deployments/deployment_stop.hpp"

#include <optional>
#include <string>

#include "deployments/compose_project_guard.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/service_containers.hpp"
#include "deployments/deployment_context.hpp"
#include "core/docker_words.hpp"
#include "core/json_text.hpp"
#include "core/process.hpp"
#include "store/status_writes.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

std::string exit_code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "null"; }

std::string stop_json(const DeploymentContext& context, std::optional<int> stop_exit_code,
                      std::optional<int> rm_exit_code, const std::string& stdout_text,
                      const std::string& stderr_text) {
  const DeploymentRow& row = context.deployment;
  return "{\"id\":" + json_str(row.id) + ",\"compose_svc\":" + json_str(row.compose_svc) +
         ",\"status\":\"stopped\",\"previous_status\":" + json_str(row.status) +
         ",\"compose_file\":" + json_str(context.compose_file) + ",\"stop_exit_code\":" +
         exit_code_text(stop_exit_code) + ",\"rm_exit_code\":" + exit_code_text(rm_exit_code) +
         ",\"stdout\":" + json_str(stdout_text) + ",\"stderr\":" + json_str(stderr_text) + "}";
}

// A row stopped or pending is recorded stopped without docker.
bool stops_without_docker(const DeploymentRow& row) { return row.status == "stopped" || row.status == "pending"; }

Result<DeploymentContext> stop_context(const Options& options) {
  KELV_TRY(DeploymentContext context, deployment_context(options));
  // The service name goes into docker command lines as a word of its own.
  if (!stops_without_docker(context.deployment)) {
    KELV_CHECK(check_compose_service_word(context.deployment.compose_svc));
  }
  return context;
}

// compose's stop and rm of the service, between the row's "stopping" and
// its "stopped".
struct StopSteps {
  ProcessOutput stop;
  ProcessOutput rm;
};

Result<StopSteps> stop_steps(const DeploymentContext& context) {
  const std::string& service = context.deployment.compose_svc;
  StopSteps steps;
  KELV_TRY(steps.stop, run_compose_raw(context.compose_file, {"stop", service}));
  KELV_TRY(steps.rm, run_compose_raw(context.compose_file, {"rm", "-f", service}));
  // compose knows only the services in the file: a container whose service
  // has left the file would keep running under a "stopped" row.
  KELV_CHECK(remove_service_containers(context.compose_file, service));
  return steps;
}

}  // namespace

Result<void> check_deployment_stop(const Options& options) {
  KELV_TRY(const DeploymentContext context, stop_context(options));
  return Ok{};
}

Result<std::string> deployment_stop(const Options& options) {
  KELV_TRY(DeploymentContext context, stop_context(options));
  const DeploymentRow& row = context.deployment;
  if (stops_without_docker(row)) {
    KELV_CHECK(update_deployment_status(context.db, row.id, "stopped", std::string()));
    return stop_json(context, std::nullopt, std::nullopt, "", "");
  }
  // compose stops and removes the service's container of its project, also
  // one another file of the project made.
  KELV_CHECK(check_compose_acts_on_this_files_containers(context.compose_file, row.compose_svc));
  KELV_CHECK(update_deployment_status(context.db, row.id, "stopping", std::string()));
  KELV_TRY(const StopSteps steps, with_failure_recorded(context, stop_steps(context)));
  KELV_CHECK(update_deployment_status(context.db, row.id, "stopped", std::string()));
  return stop_json(context, steps.stop.exit_code, steps.rm.exit_code,
                   utf8_lossy(steps.stop.stdout_bytes) + utf8_lossy(steps.rm.stdout_bytes),
                   utf8_lossy(steps.stop.stderr_bytes) + utf8_lossy(steps.rm.stderr_bytes));
}

Result<std::string> deployment_stop_command(const Options& options) { return deployment_stop(options); }

}  // namespace kelv
