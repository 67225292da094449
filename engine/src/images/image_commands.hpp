// The handlers of "docker pull-image" and "docker pull-compose".
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

Result<std::string> docker_pull_image_command(const Options& options);
Result<std::string> docker_pull_compose(const Options& options);

}  // namespace kelv
