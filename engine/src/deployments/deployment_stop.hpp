// deployment stop: docker compose stop and rm -f of the deployment's service,
// with "stopping" / "stopped" recorded in its row.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The stop result: {"id","compose_svc","status":"stopped","previous_status",
// "compose_file","stop_exit_code","rm_exit_code","stdout","stderr"} in this
// order. Also used by remove, restart, upgrade and the replica commands.
Result<std::string> deployment_stop(const Options& options);

// What the stop refuses before it runs docker or writes the row (the
// options, the row, a compose file that is no regular file, a service name
// docker would read as an option where docker is to run), refused alike by
// a plan of the stop that runs and writes nothing.
Result<void> check_deployment_stop(const Options& options);

Result<std::string> deployment_stop_command(const Options& options);

}  // namespace kelv
