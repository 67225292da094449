// Environment variables of a model-server container: the caller's explicit
// variables plus defaults and work-arounds derived from the runtime, the
// launch overrides and the model's identity. Explicit variables always win.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kelv {

// An object from variable name to JSON value (explicit values keep their JSON
// type; derived values are texts). Never fails.
nlohmann::json merged_environment_for_runtime(std::string_view runtime, const nlohmann::json& input);

}  // namespace kelv
