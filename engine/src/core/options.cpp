/*
 * Finds options in a flat list of words and turns their text into numbers, lists or JSON. The
 * readers of a value go through arg_value, so its matching rule holds for them too. From a number
 * or list reader std::nullopt means either no such option or text it cannot use; a caller that
 * must tell the two apart asks arg_value first.
 */
#include "core/options.hpp"

#include <cstddef>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace kelv {

std::optional<std::string> arg_value(const Options& options, std::string_view name) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& word = options[i];
    if (word == name) {
      if (i + 1 >= options.size()) return std::nullopt;
      return options[i + 1];
    }
    // The size test keeps word[name.size()] inside the word, and the '=' test keeps "--port" from
    // matching "--portal=1". "--port=" gives an empty string, not std::nullopt.
    if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
        word[name.size()] == '=') {
      return word.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool arg_flag(const Options& options, std::string_view flag) {
  for (const auto& word : options) {
    if (word == flag) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty by now and refused; "++5" is refused below, its second sign being no
  // digit.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, so nothing wraps: with max 65535 and
    // value 6553, digit 5 passes (65530 / 10 is 6553) and digit 6 does not (65529 / 10 is 6552).
    // digit > max is tested first to keep max - digit from wrapping.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> arg_u16(const Options& options, std::string_view name) {
  auto value = arg_value(options, name);
  if (!value) return std::nullopt;
  auto n = parse_unsigned_decimal(*value, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint64_t> arg_u64(const Options& options, std::string_view name) {
  auto value = arg_value(options, name);
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::vector<std::string>> arg_csv_list(const Options& options) {
  auto value = arg_value(options, "--gpu-devices");
  if (!value) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& piece : split(*value, ',')) {
    std::string trimmed = trim_unicode(piece);
    if (!trimmed.empty()) items.push_back(std::move(trimmed));
  }
  // A value such as ", ," leaves no piece and reads like an absent option.
  if (items.empty()) return std::nullopt;
  return items;
}

Result<nlohmann::json> parse_optional_input_json_arg(const Options& options) {
  auto text = arg_value(options, "--input-json");
  if (!text) return nlohmann::json::object();
  return parse_json_text(*text, "invalid_input_json");
}

EngineError missing_option(std::string_view name) {
  std::string code = "missing_";
  std::string_view bare = name;
  while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
  for (char c : bare) code.push_back(c == '-' ? '_' : c);
  return EngineError::make(std::move(code), std::string(name) + " is required");
}

Result<std::string> require_arg(const Options& options, std::string_view name) {
  auto value = arg_value(options, name);
  if (!value) return missing_option(name);
  return std::move(*value);
}

}  // namespace kelv
