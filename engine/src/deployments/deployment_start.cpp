#include "deployments/deployment_start.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "deployments/compose_project_guard.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/service_containers.hpp"
#include "core/docker_words.hpp"
#include "core/process.hpp"
#include "net/http_client.hpp"
#include "core/json_text.hpp"
#include "store/status_writes.hpp"
#include "core/text.hpp"
#include "images/compose_scan.hpp"
#include "images/image_ref.hpp"
#include "images/local_build.hpp"
#include "images/mirror_pull.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStarting = "starting";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kDefaultHealthPath = "/health";

// Standard error trimmed, else standard output trimmed.
std::string failure_text(std::string_view stdout_text, std::string_view stderr_text) {
  std::string text = trim_unicode(stderr_text);
  if (text.empty()) text = trim_unicode(stdout_text);
  return text;
}

struct ImageStep {
  std::string stdout_text;
  std::string stderr_text;
  bool ran = false;  // a pull or a build ran (and succeeded)
  bool pull_required = false;
};

std::string local_image_missing_message(const std::string& image) {
  return "local runtime image is missing: " + image +
         "; no bundled runtime Dockerfile found under deploy/runtimes or auto-build is disabled";
}

Result<ImageStep> make_image_present(const DeploymentContext& context, const std::string& image,
                                     const std::string& state) {
  ImageStep step;
  const std::string& service = context.deployment.compose_svc;
  if (!trim_unicode(state).empty()) {
    step.stdout_text = "container already exists: " + service + " state=" + state + "; skip docker compose pull\n";
    return step;
  }
  KELV_TRY(bool present, docker_image_exists_locally(image));
  if (present) {
    step.stdout_text = "runtime image already present locally: " + image + "; skip docker compose pull\n";
    return step;
  }
  if (!is_local_runtime_image(image)) {
    step.pull_required = true;
    KELV_TRY(MirrorPullResult pull, pull_runtime_image_with_best_mirror(image));
    if (pull.exit_code != 0) {
      return fail_with_status(context, "image_pull_failed", failure_text(pull.stdout_text, pull.stderr_text));
    }
    step.ran = true;
    step.stdout_text = std::move(pull.stdout_text);
    step.stderr_text = std::move(pull.stderr_text);
    return step;
  }
  KELV_TRY(std::optional<LocalBuildOutput> build, build_local_runtime_image(image));
  if (!build) return fail_with_status(context, "local_image_missing", local_image_missing_message(image));
  if (build->exit_code != 0) {
    return fail_with_status(context, "local_image_build_failed",
                            failure_text(build->stdout_text, build->stderr_text));
  }
  step.ran = true;
  step.stdout_text = std::move(build->stdout_text);
  step.stderr_text = std::move(build->stderr_text);
  return step;
}

std::string lower_trimmed(std::string_view text) { return to_lower_ascii(trim_unicode(text)); }

Result<DeploymentContext> start_context(const Options& options) {
  KELV_TRY(DeploymentContext context, deployment_context(options));
  // The service name goes into docker command lines as a word of its own.
  KELV_CHECK(check_compose_service_word(context.deployment.compose_svc));
  return context;
}

}  // namespace

Result<void> check_deployment_start(const Options& options) {
  KELV_TRY(const DeploymentContext context, start_context(options));
  return Ok{};
}

std::string container_health_path(const std::optional<std::string>& label) {
  // The path follows the address and port: anything but a plain path (an
  // "@host" above all) would send the probe elsewhere.
  const bool plain_path = label && starts_with(*label, "/") &&
                          std::none_of(label->begin(), label->end(), [](char c) {
                            const auto byte = static_cast<unsigned char>(c);
                            return byte <= 0x20 || byte == 0x7f;
                          });
  return plain_path ? *label : std::string(kDefaultHealthPath);
}

Result<HealthWaitOutcome> wait_for_health_or_container_failure(std::string_view service, std::int64_t host_port,
                                                               std::string_view health_path,
                                                               std::uint64_t timeout_secs,
                                                               const DeploymentWaitPacing& pacing) {
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, kMaxDeploymentTimeoutSecs));
  const auto deadline = Clock::now() + limit;
  const std::string url = "http://127.0.0.1:" + std::to_string(host_port) + std::string(health_path);
  bool restarting_before = false;
  for (;;) {
    if (Clock::now() >= deadline) return HealthWaitOutcome{HealthWaitResult::TimedOut, ""};
    auto probe = http_probe_status(url, pacing.probe_timeout_ms);
    if (probe.ok() && probe->status == 200) return HealthWaitOutcome{HealthWaitResult::Healthy, ""};

    KELV_TRY(std::string state, docker_container_state(service));
    std::string word = lower_trimmed(state);
    if (word == "exited" || word == "dead") return HealthWaitOutcome{HealthWaitResult::ContainerFailed, state};
    bool restarting = word == "restarting";
    if (restarting && restarting_before) return HealthWaitOutcome{HealthWaitResult::ContainerFailed, state};
    restarting_before = restarting;

    // Sleeping past the deadline would only delay the time-out answer; waking
    // before it (a pause cut to whole milliseconds) would poll once more than
    // the limit allows. sleep_until returns no earlier than its time.
    const auto now = Clock::now();
    if (now >= deadline) continue;
    std::this_thread::sleep_until(std::min<Clock::time_point>(now + pacing.poll_interval, deadline));
  }
}

std::string cleanup_failed_start_container(const std::string& compose_file, const std::string& service) {
  std::vector<std::string> notes;
  auto note = [&](const char* what, const Result<ProcessOutput>& run) {
    if (run.ok()) {
      notes.push_back(std::string("cleanup_") + what + "_exit_code=" + std::to_string(run->exit_code));
    } else {
      notes.push_back(std::string("cleanup_") + what + "_error=" + run.error().message);
    }
  };
  // The health wait can last an hour: compose's stop and rm act on the
  // project's container of the service, which another file of the project
  // may have made meanwhile. Asked again, and left to the removal by this
  // file's labels below when compose would act on another's.
  if (auto ours = check_compose_acts_on_this_files_containers(compose_file, service); ours.ok()) {
    note("stop", run_compose_raw(compose_file, {"stop", service}));
    note("rm", run_compose_raw(compose_file, {"rm", "-f", service}));
  } else {
    notes.push_back("cleanup_compose_skipped=" + ours.error().message);
  }
  // By name and by label as well: compose leaves a container alone whose
  // service is no longer in the file.
  if (auto removed = remove_service_containers(compose_file, service); !removed.ok()) {
    notes.push_back("cleanup_rm_name_error=" + removed.error().message);
  }
  std::string joined;
  for (const auto& n : notes) {
    if (!joined.empty()) joined += "; ";
    joined += n;
  }
  return joined;
}

namespace {

// What the start did between writing the row "starting" and its outcome.
struct StartSteps {
  ImageStep image;
  int up_exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  HealthWaitOutcome outcome;
};

// The image, compose's up and the wait for health; a container that failed
// is cleaned up and recorded "failed" here.
Result<StartSteps> start_steps(const DeploymentContext& context, const std::string& image, const std::string& state,
                               const DeploymentWaitPacing& pacing) {
  const DeploymentRow& row = context.deployment;
  const std::string& service = row.compose_svc;
  StartSteps steps;
  KELV_TRY(steps.image, make_image_present(context, image, state));
  const ImageStep& image_step = steps.image;

  std::string header = "container_name: " + service + "\n" +
                       "container_state_before_start: " + (state.empty() ? std::string("missing") : state) +
                       "\n" + "image: " + image + "\n" +
                       "image_pull_required: " + (image_step.pull_required ? "true" : "false") + "\n";

  KELV_TRY(ProcessOutput up, run_compose_raw(context.compose_file, {"up", "-d", service}));
  if (!up.success()) {
    // A failed up (a taken port, a missing GPU runtime) leaves a created
    // container behind; a "failed" row has none.
    std::string message = trim_unicode(utf8_lossy(up.stderr_bytes));
    if (auto removed = remove_service_containers(context.compose_file, service); !removed.ok()) {
      message += "; cleanup_rm_name_error=" + removed.error().message;
    }
    return fail_with_status(context, "compose_up_failed", message);
  }
  steps.up_exit_code = up.exit_code;
  steps.stdout_text = header + image_step.stdout_text + utf8_lossy(up.stdout_bytes);
  steps.stderr_text = image_step.stderr_text + utf8_lossy(up.stderr_bytes);

  // The container carries the path its health check probes. A hand-written
  // block without container_name gives a container that compose named.
  KELV_TRY(const std::optional<ServiceContainer> container, find_service_container(context.compose_file, service));
  const std::string health_path = container_health_path(container ? container->label_health_path : std::nullopt);
  KELV_TRY(steps.outcome,
           wait_for_health_or_container_failure(container ? container->name : service, row.host_port, health_path,
                                                context.timeout_secs, pacing));
  if (steps.outcome.result == HealthWaitResult::ContainerFailed) {
    std::string notes = cleanup_failed_start_container(context.compose_file, service);
    std::string message = "container entered " + steps.outcome.state +
                          " during startup; runtime container cleaned up; model weights preserved";
    if (!trim_unicode(notes).empty()) message += "; " + notes;
    return fail_with_status(context, "container_start_failed", message);
  }
  return steps;
}

}  // namespace

Result<std::string> deployment_start(const Options& options) { return deployment_start(options, {}); }

Result<std::string> deployment_start(const Options& options, const DeploymentWaitPacing& pacing) {
  KELV_TRY(DeploymentContext context, start_context(options));
  const DeploymentRow& row = context.deployment;
  const std::string& service = row.compose_svc;

  const std::string image = compose_service_image(context.compose_file, service).value_or(row.image);
  // A hand-written block without container_name gives a container that
  // compose named: its state is the one the start goes by.
  KELV_TRY(const std::optional<ServiceContainer> before, find_service_container(context.compose_file, service));
  // None found: a container of that name, if any, is another file's.
  std::string state;
  if (before) {
    KELV_TRY(state, docker_container_state(before->name));
  }
  // Without a container the image goes to docker; refuse an option-like word,
  // or one no program can be given, before the row is touched.
  if (trim_unicode(state).empty()) {
    KELV_CHECK(check_image_word(image));
    KELV_CHECK(check_argument_words({image}));
  }

  Json extra = Json::object();
  extra["container_name"] = service;
  extra["container_exists_before_start"] = !trim_unicode(state).empty();
  extra["container_state_before_start"] = trim_unicode(state).empty() ? Json(nullptr) : Json(state);
  extra["image"] = image;

  if (row.status == kRunning && state == kRunning) {
    extra["image_pull_required"] = false;
    extra["pull_skipped"] = true;
    return json_to_string(deployment_json(context, kRunning, row.status, context.compose_file, false,
                                          std::nullopt, "", "", extra));
  }

  // compose's up takes over the service's container of its project, also
  // one another file of the project made.
  KELV_CHECK(check_compose_acts_on_this_files_containers(context.compose_file, service));
  KELV_CHECK(update_deployment_status(context.db, row.id, kStarting, std::string()));

  KELV_TRY(const StartSteps steps,
           with_failure_recorded(context, start_steps(context, image, state, pacing)));
  const ImageStep& image_step = steps.image;
  const HealthWaitOutcome& outcome = steps.outcome;

  extra["image_pull_required"] = image_step.pull_required;
  extra["pull_skipped"] = !image_step.ran;
  // A container that failed came back from the steps as their error.
  std::string status;
  if (outcome.result == HealthWaitResult::Healthy) {
    KELV_CHECK(update_deployment_status(context.db, row.id, kRunning, std::string()));
    status = kRunning;
  } else {
    KELV_CHECK(update_deployment_status(context.db, row.id, kStarting,
                                        "healthcheck timeout after " + std::to_string(context.timeout_secs) +
                                            "s; container left running for slow model load"));
    status = kStarting;
  }
  return json_to_string(deployment_json(context, status, row.status, context.compose_file, image_step.ran,
                                        steps.up_exit_code, steps.stdout_text, steps.stderr_text, extra));
}

Result<std::string> deployment_start_command(const Options& options) { return deployment_start(options); }

}  // namespace kelv
