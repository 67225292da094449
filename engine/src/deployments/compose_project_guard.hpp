// compose acts on a service by its project and service labels alone: two
// files in one folder (or in folders of the same name, or under the same
// COMPOSE_PROJECT_NAME) are one project, and `up -d`, `stop` and `rm -f` of
// the service from one file take over, stop or remove the container the
// other file made. The engine asks compose which containers it would act on
// before it hands it a service.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// Refuses, with compose_project_conflict naming the container and the files
// it was made from, when a container compose counts as the service's in its
// project (`ps -a -q SERVICE`) was not made from this file (matched as
// made_from_compose_file does, so another spelling of the same file is this
// file). A compose that cannot list them refuses too, with its own words,
// unless the file does not hold the service as the engine reads it: compose
// then acts on none of the service's containers either. A listed container
// gone before its read is nobody's; one docker cannot read while it still
// lists it refuses too, with docker's words. Runs nothing but compose's
// listing, docker's inspect and docker's ps. Failures: docker_compose_unavailable,
// docker_unavailable, compose_project_conflict.
Result<void> check_compose_acts_on_this_files_containers(const std::string& compose_file, std::string_view service);

}  // namespace kelv
