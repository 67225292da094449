// `ray start-head` and `ray start-worker`: one Ray node container on this
// host, answered with the launcher result.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

Result<std::string> ray_start_head(const Options& options);
Result<std::string> ray_start_worker(const Options& options);

}  // namespace kelv
