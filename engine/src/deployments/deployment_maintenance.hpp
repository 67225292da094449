// deployment remove, restart and upgrade: the deployment start and stop
// combined with a few steps of their own.
#pragma once

#include <cstdint>
#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// Stops the deployment when needed, deletes its row, removes its block from
// the compose file. {"id":..,"compose_svc":..,"removed":true,"compose_file":..}
Result<std::string> deployment_remove_command(const Options& options);

// deployment stop, then deployment start with the same options.
Result<std::string> deployment_restart_command(const Options& options);

// Makes the image present (local build, else docker compose pull of the
// service), then stop and start.
Result<std::string> deployment_upgrade_command(const Options& options);

// The option words with "--timeout-secs <secs>" appended when they hold no
// --timeout-secs yet (the upgrade's start then waits as long as its context).
Options with_timeout_option(Options options, std::uint64_t timeout_secs);

}  // namespace kelv
