// The small docker commands the backend uses to look at and drive docker on
// this host: container state, image and network presence, the rows of a
// compose project, and compose subcommands passed through.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The infrastructure compose file used when --compose-file is not given.
inline constexpr const char* kDefaultInfraComposeFile = "deploy/docker-compose.yml";

Result<std::string> docker_inspect_command(const Options& options);
Result<std::string> docker_image_exists_command(const Options& options);
Result<std::string> docker_network_exists_command(const Options& options);
Result<std::string> docker_ps_command(const Options& options);
Result<std::string> docker_compose_command(const Options& options);

}  // namespace kelv
