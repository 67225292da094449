// Environment variables of a model-server container: the caller's explicit
// variables plus defaults and work-arounds derived from the runtime, the
// launch overrides and the model's identity. Explicit variables always win.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

// An object from variable name to JSON value (explicit numbers and booleans
// keep their JSON type; derived values are texts). Every value is one a
// container can be given as it is: an explicit null becomes the empty text
// (compose would copy a variable without a value from its own environment,
// the engine's), and an explicit object or array, which no compose file can
// hold as a variable's value, fails with invalid_environment_json. A
// variable name that is empty or holds "=" fails with
// invalid_environment_name, naming it.
Result<nlohmann::json> merged_environment_for_runtime(std::string_view runtime, const nlohmann::json& input);

}  // namespace kelv
