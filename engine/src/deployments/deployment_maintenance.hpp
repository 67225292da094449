// deployment remove, restart and upgrade: the deployment start and stop
// combined with a few steps of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// Stops the deployment when needed, removes its block from the compose file,
// then deletes its row: a removal refused leaves the row.
// {"id":..,"compose_svc":..,"removed":true,"compose_file":..}
Result<std::string> deployment_remove_command(const Options& options);

// The same, `before_replace` running in the compose file's edit between the
// edit and the check that the file is still the one read (a test's moment to
// be another writer, see edit_compose_file).
Result<std::string> deployment_remove(const Options& options, const std::function<void()>& before_replace);

// deployment stop, then deployment start with the same options.
Result<std::string> deployment_restart_command(const Options& options);

// Makes the image present (local build, else docker compose pull of the
// service), then stop and start.
Result<std::string> deployment_upgrade_command(const Options& options);

// The option words with "--timeout-secs <secs>" appended when they hold no
// --timeout-secs yet (the upgrade's start then waits as long as its context).
Options with_timeout_option(Options options, std::uint64_t timeout_secs);

}  // namespace kelv
