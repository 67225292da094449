// Reading option words: "--name value" or "--name=value", first match wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

using Options = std::vector<std::string>;

std::optional<std::string> arg_value(const Options& options, std::string_view name);
bool arg_flag(const Options& options, std::string_view flag);
std::optional<std::uint16_t> arg_u16(const Options& options, std::string_view name);
std::optional<std::uint64_t> arg_u64(const Options& options, std::string_view name);
// The value of "--gpu-devices" as a comma list, pieces trimmed, empties dropped.
std::optional<std::vector<std::string>> arg_csv_list(const Options& options);
// The value of "--input-json" read as one JSON value; absent gives {}.
Result<nlohmann::json> parse_optional_input_json_arg(const Options& options);

// Unsigned decimal text: an optional "+", then ASCII digits only.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// The error for a required option that is absent: code "missing_db_path",
// message "--db-path is required".
EngineError missing_option(std::string_view name);

// arg_value, or the missing-option error of `name`.
Result<std::string> require_arg(const Options& options, std::string_view name);

}  // namespace kelv
