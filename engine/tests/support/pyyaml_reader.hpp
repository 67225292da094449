// Compose 1.29's own reading of YAML texts: PyYAML's pure-Python SafeLoader,
// the loader docker-compose calls, run once for a whole corpus (one python3
// process, not one per text).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelv::testing {

// Per text, its documents as JSON (mappings in their key order, keys as
// text), or nothing when PyYAML refuses the text. Fails the test when
// python3 cannot run.
std::vector<std::optional<nlohmann::ordered_json>> pyyaml_read_all(
    const std::vector<std::string>& texts);

}  // namespace kelv::testing
