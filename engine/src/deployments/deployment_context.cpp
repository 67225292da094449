#include "deployments/deployment_context.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text_file.hpp"
#include "deployments/service_containers.hpp"
#include "store/status_writes.hpp"

namespace kelv {

std::uint64_t deployment_timeout_secs(const Options& options) {
  std::uint64_t secs = kDefaultDeploymentTimeoutSecs;
  if (auto text = arg_value(options, "--timeout-secs")) {
    if (auto n = parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max())) secs = *n;
  }
  return std::clamp<std::uint64_t>(secs, 1, kMaxDeploymentTimeoutSecs);
}

Result<DeploymentContext> deployment_context(const Options& options) {
  auto db_path = arg_value(options, "--db-path");
  if (!db_path) return missing_option("--db-path");
  auto id = arg_value(options, "--deployment-id");
  if (!id) id = arg_value(options, "--id");
  if (!id) return missing_option("--deployment-id");
  DeploymentContext context;
  context.compose_file = arg_value(options, "--compose-file").value_or(std::string(kDefaultDeploymentComposeFile));
  context.timeout_secs = deployment_timeout_secs(options);
  KELV_TRY(context.db, open_state_db(*db_path));
  KELV_TRY(context.deployment, load_deployment(context.db, *id));
  // Every deployment command hands the compose file to docker compose, which
  // would wait on a FIFO or read a device without end: refuse those before
  // the row or a container is touched.
  KELV_CHECK(check_text_file_kind(context.compose_file, "compose_read_failed"));
  return context;
}

Result<ProcessOutput> run_compose_raw(const std::string& compose_file, const std::vector<std::string>& words) {
  // compose labels its containers with the file as it was named to it: by
  // its absolute path, the engine finds them again from any directory.
  std::vector<std::string> args = {"compose", "-f", compose_file_argument(compose_file)};
  args.insert(args.end(), words.begin(), words.end());
  return run_capture(Command("docker", std::move(args)), "docker_compose_unavailable");
}

EngineError fail_with_status(const DeploymentContext& context, std::string code, const std::string& message) {
  auto written = update_deployment_status(context.db, context.deployment.id, "failed", message);
  if (!written.ok()) return std::move(written).error();
  return EngineError::make(std::move(code), message);
}

nlohmann::json deployment_json(const DeploymentContext& context, std::string_view status,
                               std::string_view previous_status, std::string_view compose_file,
                               bool first_ran, std::optional<int> second_exit_code, std::string_view stdout_text,
                               std::string_view stderr_text, const nlohmann::json& extra) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = context.deployment.id;
  out["compose_svc"] = context.deployment.compose_svc;
  out["status"] = std::string(status);
  out["previous_status"] = std::string(previous_status);
  out["compose_file"] = std::string(compose_file);
  out["first_exit_code"] = first_ran ? nlohmann::json(0) : nlohmann::json(nullptr);
  out["second_exit_code"] = second_exit_code ? nlohmann::json(*second_exit_code) : nlohmann::json(nullptr);
  out["stdout"] = std::string(stdout_text);
  out["stderr"] = std::string(stderr_text);
  if (extra.is_object()) {
    for (const auto& item : extra.items()) out[item.key()] = item.value();
  }
  return out;
}

}  // namespace kelv
