/*
 * Checks on text alone that return an EngineError at the first offending value or name and Ok
 * otherwise.
 */
#include "core/docker_words.hpp"

#include <string>

namespace kelv {

Result<void> refuse_option_like(std::string_view value, std::string_view code, std::string_view what) {
  // front() on an empty view is undefined, so emptiness is tested first; an empty value passes.
  if (!value.empty() && value.front() == '-') {
    return EngineError::make(std::string(code),
                             std::string(what) + " must not begin with \"-\": " + std::string(value));
  }
  return Ok{};
}

Result<void> check_assignment_names(const nlohmann::json& map, std::string_view code, std::string_view what) {
  if (!map.is_object()) return Ok{};
  for (const auto& item : map.items()) {
    const std::string& name = item.key();
    if (name.empty()) return EngineError::make(std::string(code), std::string(what) + " name must not be empty");
    // Refused at any position: "A=B", and also "=B", which the empty test lets through.
    if (name.find('=') != std::string::npos) {
      return EngineError::make(std::string(code), std::string(what) + " name must not hold \"=\": " + name);
    }
  }
  return Ok{};
}

}  // namespace kelv
