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

Result<std::string> deployment_stop_command(const Options& options);

}  // namespace kelv
