#include "core/docker_words.hpp"

#include <string>

namespace kelv {

Result<void> refuse_option_like(std::string_view value, std::string_view code, std::string_view what) {
  if (!value.empty() && value.front() == '-') {
    return EngineError::make(std::string(code),
                             std::string(what) + " must not begin with \"-\": " + std::string(value));
  }
  return Ok{};
}

}  // namespace kelv
