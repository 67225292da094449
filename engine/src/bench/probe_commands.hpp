// runtime predict and runtime health-check: one request to a running model
// service, reported as data whatever the service answered.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// POSTs --input-json to --url; the reply comes back inline ("body_json" when
// it is JSON) or, with --output-mode artifact, stored as a job artifact.
Result<std::string> runtime_predict(const Options& options);

// One GET probe of --url; "ok" for a status from 200 to 399.
Result<std::string> runtime_health_check(const Options& options);

}  // namespace kelv
