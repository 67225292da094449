#include "cli/envelope.hpp"

#include "core/json_text.hpp"

namespace kelv {

std::string render_success_envelope(std::string_view data) {
  std::string line = "{\"ok\":true,\"version\":\"";
  line += kEngineVersion;
  line += "\",\"data\":";
  line += data;
  line += "}\n";
  return line;
}

std::string render_failure_envelope(const EngineError& error) {
  std::string line = "{\"ok\":false,\"error\":{\"code\":\"";
  line += json_escape(error.code);
  line += "\",\"message\":\"";
  line += json_escape(error.message);
  line += "\",\"detail\":{}}}\n";
  return line;
}

std::string render_envelope(const Result<std::string>& outcome) {
  return outcome.ok() ? render_success_envelope(outcome.value())
                      : render_failure_envelope(outcome.error());
}

}  // namespace kelv
