// The subset of Go templates the engine's --format words use: {{.A.B}},
// {{json .A}}, {{if .A}}..{{else}}..{{end}} and literal text.
#pragma once

#include "pyjson.hpp"

#include <optional>
#include <string>

namespace fake_docker {

// The text, or nothing for an action outside the subset.
std::optional<std::string> render_template(const std::string& tmpl, const Json& obj);

}  // namespace fake_docker
