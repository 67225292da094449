/*
 * Builds command lines for systemd-run and systemctl, runs them through run_capture and reports
 * the outcome as JSON. A restart request goes from option lookup through the name check to the
 * dry-run exit, and only then to the scheduling call, so a bad name is refused in a dry run too. A
 * failure of run_capture itself and an unsuccessful exit give different error codes, the latter
 * with the command's stderr as its message.
 */
#include "update/service_restart.hpp"

#include <unistd.h>

#include <cstddef>
#include <utility>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::size_t kMaxServiceNameBytes = 128;

bool is_service_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c == '@' || c == '_';
}

EngineError invalid_service(std::string message) {
  return EngineError::make("invalid_service", std::move(message));
}

}  // namespace

// The checks apply to the trimmed copy, so callers must use the returned name: " nginx " gives
// "nginx", while "a b" and "a/b" are refused.
Result<std::string> checked_service_name(std::string_view value) {
  std::string name = trim_unicode(value);
  // Bytes first: a name of many two-byte letters is "too long", not "unsupported".
  if (name.empty() || name.size() > kMaxServiceNameBytes) {
    return invalid_service("service name is empty or too long");
  }
  for (char c : name) {
    if (!is_service_name_char(c)) {
      return invalid_service("service name contains unsupported characters");
    }
  }
  // front() needs a non-empty name, which the length check above ensures.
  if (name.front() == '-') return invalid_service("service name must not begin with \"-\"");
  return name;
}

std::string restart_scheduler_unit() {
  return "kelvmanager-restart-" + std::to_string(static_cast<long long>(::getpid()));
}

Result<std::string> update_restart_service(const Options& options) {
  const auto value = arg_value(options, "--service");
  if (!value) return EngineError::make("missing_service", "--service is required");
  KELV_TRY(const std::string service, checked_service_name(*value));

  Json result = Json::object();
  result["action"] = "restart-service";
  result["service"] = service;
  if (arg_flag(options, "--dry-run")) {
    result["dry_run"] = true;
    result["restarted"] = false;
    return json_dump(result);
  }

  const std::string unit = restart_scheduler_unit();
  // --collect lets systemd unload the unit even after a failed restart, which would otherwise keep
  // its name taken.
  const Command command("systemd-run",
                        {"--collect", "--unit", unit, "--description", "Restart " + service,
                         "--on-active=1s", "/bin/systemctl", "restart", service});
  KELV_TRY(const ProcessOutput out, run_capture(command, "systemd_run_unavailable"));
  if (!out.success()) {
    return EngineError::make("service_restart_failed", command_output_text(out.stderr_bytes));
  }
  // These values describe systemd-run, which has only set the timer; the restart's own outcome is
  // not known here.
  result["dry_run"] = false;
  result["exit_code"] = 0;
  result["restarted"] = true;
  result["scheduled"] = true;
  result["scheduler_unit"] = unit;
  result["stderr"] = command_output_text(out.stderr_bytes);
  result["stdout"] = command_output_text(out.stdout_bytes);
  return json_dump(result);
}

Result<nlohmann::json> systemctl_daemon_reload() {
  const Command command("systemctl", {"daemon-reload"});
  KELV_TRY(const ProcessOutput out, run_capture(command, "systemctl_unavailable"));
  if (!out.success()) {
    return EngineError::make("systemd_daemon_reload_failed",
                             command_output_text(out.stderr_bytes));
  }
  // Returned as an object, not dumped to text as the restart result is.
  Json step = Json::object();
  step["action"] = "daemon-reload";
  step["exit_code"] = 0;
  step["stderr"] = command_output_text(out.stderr_bytes);
  step["stdout"] = command_output_text(out.stdout_bytes);
  return step;
}

}  // namespace kelv
