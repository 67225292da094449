/*
 * Builds the one-line script that sends the page to a URL, with the URL quoted as a JavaScript
 * string. js_string_literal walks the text one UTF-8 sequence at a time: decode_at gives the code
 * point and the bytes it took, and the switch picks a short escape, a hex escape or a plain copy.
 * The index moves on by that length, which is at least one, so the walk ends.
 */
#include "shell/navigation_script.hpp"

#include <cstdint>
#include <cstdio>

namespace kelv::console {

namespace {

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
  out += buffer;
}

// The code point of the UTF-8 sequence at `i` and its length; invalid bytes
// come back one at a time as themselves (they are copied, not escaped).
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // Stays 1 until the whole sequence has been checked, so each early return below consumes a
  // single byte.
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t count = 0;
  std::uint32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    count = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4;
    value = lead & 0x07;
  } else {
    return lead;
  }
  if (i + count > text.size()) return lead;
  for (std::size_t k = 1; k < count; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return lead;
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  length = count;
  return value;
}

bool needs_code_point_escape(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::uint32_t c = decode_at(text, i, length);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // A stray byte 0x85 comes back with length 1 and would pass for the control character
        // U+0085, whose valid form takes two bytes; the length test has it copied instead of
        // escaped.
        if (needs_code_point_escape(c) && !(length == 1 && c >= 0x80)) {
          append_code_point_escape(out, c);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// location.replace overwrites the current history entry, so going back does not return to the page
// being left.
std::string navigation_script(std::string_view console_url) {
  return "window.location.replace(" + js_string_literal(console_url) + ");";
}

}  // namespace kelv::console
