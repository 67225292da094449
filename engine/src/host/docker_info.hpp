// `docker info`: the docker server version and the container runtimes docker
// knows, with a note whether the NVIDIA runtime is among them.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

Result<std::string> docker_info();
Result<std::string> docker_info_command(const Options& options);

}  // namespace kelv
