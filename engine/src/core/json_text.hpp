// JSON text: template writers (json_escape/json_str), the whole-value writer
// (json_to_string) and readers of numbers, lists and switches in JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

using Json = nlohmann::json;

// Escapes for template-built results: short escapes for ", \, \t, \n, \r;
// \u00xx for other control characters and for U+007F..U+009F.
std::string json_escape(std::string_view text);
std::string json_str(std::string_view text);
std::string json_string_array(const std::vector<std::string>& items);
// Plain decimal with at most three decimals; "null" for absent or non-finite.
std::string json_opt_f64(std::optional<double> x);
// json_str of the text; "null" when absent.
std::string json_opt_str(const std::optional<std::string>& text);
// Compact JSON of a whole value, keys in byte order, floats in shortest
// round-trip form.
Result<std::string> json_to_string(const Json& value);
// json_to_string for values the engine built itself (cannot fail for them).
std::string json_dump(const Json& value);
std::string gpu_csv(const std::vector<std::int64_t>& indices);

// Shortest round-trip text of a double as the JSON writer prints it
// (0.5, 1.0, 1e21, 1e-7).
std::string format_json_double(double x);

std::optional<std::uint16_t> json_get_u16(const Json& value, const std::vector<std::string>& keys);
std::optional<std::uint64_t> json_get_u64(const Json& value, const std::vector<std::string>& keys);
// The member "gpu_devices" as texts: numbers as JSON text, non-empty strings.
std::optional<std::vector<std::string>> json_get_scalar_array(const Json& value);
// The same element rule over any array value.
std::optional<std::vector<std::string>> json_scalar_list(const Json& array);
Json json_object_from(const Json* value);
std::optional<bool> value_to_boolish(const Json& value);
std::string value_to_cli_string(const Json& value);

}  // namespace kelv
