/*
 * Produces JSON text by two routes and reads loosely typed settings out of JSON values. Pieces for
 * template-built results go through json_escape, while whole values go through the recursive
 * write_value, which has its own escaping; the two differ on some control characters, so they are
 * not interchangeable byte for byte. Both repair invalid UTF-8 first, and both routes print a
 * non-finite number as null. The readers that return an optional give nullopt for input they
 * cannot use, and numbers in lists are turned into text by the whole-value writer.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/options.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

void append_hex4(std::string& out, unsigned cp) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", cp);
  out += buffer;
}

// Standard JSON string escaping, as the whole-value writer does it.
void append_standard_escaped(std::string& out, std::string_view text) {
  // Must outlive the loop below, because text becomes a view of it when a repair is needed.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_hex4(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Appends to one shared string and calls itself for nested items, so stack use grows with the
// depth of the value. Kinds with no JSON form (discarded, binary) become null, which keeps the
// surrounding text valid.
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      out += format_json_double(value.get<double>());
      break;
    case Json::value_t::string:
      append_standard_escaped(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_standard_escaped(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

std::string json_escape(std::string_view text) {
  // Bytes that are not UTF-8 would make the whole result line invalid JSON.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        append_hex4(out, c1);
        i += 2;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Bytes from 0x80 up belong to multi-byte characters and are copied unchanged.
        if (c < 0x20 || c == 0x7F) {
          append_hex4(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

std::string json_str(std::string_view text) { return "\"" + json_escape(text) + "\""; }

std::string json_opt_str(const std::optional<std::string>& text) {
  return text ? json_str(*text) : std::string("null");
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += json_str(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string json_opt_f64(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return "null";
  // Exact decimal expansion rounded half-to-even at three decimals.
  char buffer[512];
  // The largest double has 309 digits before the point, so with sign, point and three decimals it
  // still fits the buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *x, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "null";
  std::string text(buffer, end);
  // Zeros are stripped only back to the point, then the point itself goes: 2.500 gives 2.5, and
  // 100.000 gives 100 with its own zeros kept.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string format_json_double(double x) {
  if (!std::isfinite(x)) return "null";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest digits and the decimal exponent, then laid out the way the
  // JSON writer does: plain notation while the point falls within 16 digits
  // (0.00001 to 9999999999999999.0), else d.ddde±x without a "+".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string sci(buffer, end);
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  // The exponent text carries a sign and at least two digits, such as +03 or -04, which stoi
  // accepts.
  const int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point
  std::string out = negative ? "-" : "";
  // All digits lie before the point: 1200 has digits 12 and kk 4, so two zeros are added and the
  // result is 1200.0. The ".0" keeps the number a float when it is read back.
  if (kk > 0 && kk <= 16 && length <= kk) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2, giving 12 and 5 around the
    // point.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The value is below one: 0.00012 has digits 12 and kk -3, so three zeros follow the point
    // before the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // The exponent counts from the first digit, one less than kk: 1e21 has kk 22 and prints 21
    // again.
    out += std::to_string(kk - 1);
  }
  return out;
}

// The Result never holds an error, as write_value has a text for each kind of value.
Result<std::string> json_to_string(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string json_dump(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string gpu_csv(const std::vector<std::int64_t>& indices) {
  std::string out;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(indices[i]);
  }
  return out;
}

namespace {

// Tries the keys in order and returns the first usable number up to max, given as an integer or as
// decimal text. A key that is missing, negative, fractional, too large or unparsable does not end
// the search: with a max of 65535, a 70000 under the first key lets the second key decide.
std::optional<std::uint64_t> json_get_unsigned(const Json& value, const std::vector<std::string>& keys,
                                               std::uint64_t max) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& key : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // A non-negative integer is the unsigned kind however the value was made
    // (8000 read from text is unsigned, 8000 built in code is signed).
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      auto n = it->get<std::uint64_t>();
      if (n <= max) return n;
      continue;
    }
    if (it->is_string()) {
      auto n = parse_unsigned_decimal(it->get_ref<const std::string&>(), max);
      if (n) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> json_get_u16(const Json& value, const std::vector<std::string>& keys) {
  auto n = json_get_unsigned(value, keys, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::nullopt;
  // The cast loses nothing, since larger numbers were already passed over.
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint64_t> json_get_u64(const Json& value, const std::vector<std::string>& keys) {
  return json_get_unsigned(value, keys, std::numeric_limits<std::uint64_t>::max());
}

// Elements of other kinds and empty strings are dropped without failing the list: [0, "", null,
// "a"] gives "0" and "a". A list with nothing left counts as absent, so a returned vector is never
// empty.
std::optional<std::vector<std::string>> json_scalar_list(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : array) {
    if (item.is_number()) {
      items.push_back(json_dump(item));
    } else if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      items.push_back(item.get<std::string>());
    }
  }
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<std::vector<std::string>> json_get_scalar_array(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("gpu_devices");
  if (it == value.end()) return std::nullopt;
  return json_scalar_list(*it);
}

// Returns a copy, and an empty object for a null pointer or a value of another kind, so the result
// can be used as an object without a check.
Json json_object_from(const Json* value) {
  if (value != nullptr && value->is_object()) return *value;
  return Json::object();
}

// Text is trimmed and lowercased before the comparison, so " Yes " is true. A JSON number is not
// accepted: the text "1" is true, but the number 1 gives nullopt, as does an unknown word.
std::optional<bool> value_to_boolish(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string text = to_lower_ascii(trim_unicode(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

// A string is returned bare, without quotes or escapes; other kinds become compact JSON, so true
// gives "true" and [1,2] gives "[1,2]".
std::string value_to_cli_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_dump(value);
}

}  // namespace kelv
