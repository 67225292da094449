// job run: posts one JSON request to a plain HTTP model server and stores the
// response body as the job's artifact; job cancel: always answers that
// nothing was cancelled (the engine keeps no record of running jobs).
#pragma once

#include <cstdint>
#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The request time limit: --timeout-ms, 30000 when absent or unreadable,
// clamped to 50..600000.
std::uint64_t job_run_timeout_ms(const Options& options);

Result<std::string> job_run(const Options& options);
Result<std::string> job_cancel(const Options& options);

}  // namespace kelv
