// The one result line every run prints.
#pragma once

#include <string>
#include <string_view>

#include "core/fd_write.hpp"
#include "core/result.hpp"

namespace kelv {

inline constexpr std::string_view kEngineVersion = "0.1.0";

// {"ok":true,"version":"0.1.0","data":<data>}\n — data inserted unchanged.
std::string render_success_envelope(std::string_view data);
// {"ok":false,"error":{"code":..,"message":..,"detail":{}}}\n
std::string render_failure_envelope(const EngineError& error);
std::string render_envelope(const Result<std::string>& outcome);

}  // namespace kelv
