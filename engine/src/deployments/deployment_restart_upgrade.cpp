#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "deployments/compose_project_guard.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/deployment_maintenance.hpp"
#include "deployments/deployment_start.hpp"
#include "deployments/deployment_stop.hpp"
#include "core/docker_words.hpp"
#include "store/status_writes.hpp"
#include "core/text.hpp"
#include "images/compose_scan.hpp"
#include "images/image_ref.hpp"
#include "images/local_build.hpp"

namespace kelv {

namespace {

// Makes the deployment's image present before the restart; the row is
// written only when a local build is impossible or fails.
Result<void> prepare_upgrade_image(const DeploymentContext& context) {
  const DeploymentRow& row = context.deployment;
  // The service name goes to docker as a word of its own: refuse an
  // option-like one before any docker command runs.
  KELV_CHECK(check_compose_service_word(row.compose_svc));
  // The stop and start after the pull would refuse another file's container
  // of the project: refuse before anything is pulled or built.
  KELV_CHECK(check_compose_acts_on_this_files_containers(context.compose_file, row.compose_svc));
  const std::string image = compose_service_image(context.compose_file, row.compose_svc).value_or(row.image);
  KELV_TRY(bool present, docker_image_exists_locally(image));
  if (present) return Ok{};
  if (is_local_runtime_image(image)) {
    KELV_TRY(std::optional<LocalBuildOutput> build, build_local_runtime_image(image));
    if (!build) {
      return fail_with_status(context, "local_image_missing",
                              "local runtime image is missing: " + image +
                                  "; no bundled runtime Dockerfile found under deploy/runtimes or auto-build "
                                  "is disabled");
    }
    if (build->exit_code != 0) {
      std::string message = trim_unicode(build->stderr_text);
      if (message.empty()) message = trim_unicode(build->stdout_text);
      return fail_with_status(context, "local_image_build_failed", message);
    }
    return Ok{};
  }
  KELV_TRY(ProcessOutput pull, run_compose_raw(context.compose_file, {"pull", row.compose_svc}));
  if (!pull.success()) {
    return EngineError::make("compose_pull_failed", trim_unicode(utf8_lossy(pull.stderr_bytes)));
  }
  return Ok{};
}

}  // namespace

Result<std::string> deployment_restart_command(const Options& options) {
  KELV_TRY(std::string stopped, deployment_stop(options));
  (void)stopped;
  return deployment_start(options);
}

Result<std::string> deployment_upgrade_command(const Options& options) {
  Options words = options;
  std::uint64_t timeout_secs = 0;
  {
    KELV_TRY(DeploymentContext context, deployment_context(options));
    KELV_CHECK(prepare_upgrade_image(context));
    timeout_secs = context.timeout_secs;
  }  // the context's connection closes here, before stop and start open their own
  KELV_TRY(std::string stopped, deployment_stop(words));
  (void)stopped;
  return deployment_start(with_timeout_option(std::move(words), timeout_secs));
}

Options with_timeout_option(Options options, std::uint64_t timeout_secs) {
  if (!arg_value(options, "--timeout-secs")) {
    options.emplace_back("--timeout-secs");
    options.push_back(std::to_string(timeout_secs));
  }
  return options;
}

}  // namespace kelv
