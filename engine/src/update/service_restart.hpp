// Handing work to the service manager: a service restarted one second later in
// a transient unit (update restart-service), and the unit files read again.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The --service value trimmed and checked: 1 to 128 bytes of ASCII letters,
// digits, "-", ".", "@" and "_", not beginning with "-" (systemctl would read
// it as an option). Errors: invalid_service.
Result<std::string> checked_service_name(std::string_view value);

// "kelvmanager-restart-" and this process's id.
std::string restart_scheduler_unit();

// update restart-service: --service (required), --dry-run. Runs systemd-run
// with a timer that restarts the service after 1 s and returns once that is
// set up. Errors: missing_service, invalid_service, systemd_run_unavailable,
// service_restart_failed.
Result<std::string> update_restart_service(const Options& options);

// systemctl daemon-reload; the step object {"action":"daemon-reload",
// "exit_code":0,"stderr","stdout"}. Errors: systemctl_unavailable,
// systemd_daemon_reload_failed.
Result<nlohmann::json> systemctl_daemon_reload();

}  // namespace kelv
