// One torchrun node container: its launch spec, read from the options of
// `torchrun start-node` and the input object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"
#include "deployments/torchrun_command.hpp"

namespace kelv {

// "torchrun_worker" when the role is "worker" in any letter case, else
// "torchrun_head".
std::string torchrun_component(const std::string& role);

// The member "standalone" of `value` as a switch: a bool, or a text that
// (trimmed, lower-cased) reads 1/yes/true/on or 0/no/false/off.
std::optional<bool> json_get_bool(const nlohmann::json& value);
// The input's "api" object's "health_path" when it is a non-empty text.
std::optional<std::string> json_nested_string(const nlohmann::json& value);

Result<TorchrunNodeSpec> torchrun_node_spec(const Options& options);

}  // namespace kelv
