/*
 * Text helpers built around one strict UTF-8 decoder. Trimming by Unicode white space, validation
 * and lossy conversion step through decode_one, which moves their index forward, while counting
 * and the first and last slices look only at continuation bytes and so rely on valid input.
 * Captured output is therefore made valid first, then trimmed, then measured. The functions share
 * no state, and results are owned strings except in lines_with_endings, whose views point into the
 * caller's text.
 */
#include "core/text.hpp"

#include <cstring>

namespace kelv {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    // May equal text.size() but not pass it, so the substr above stays in range: "a," ends with
    // start 2 and gives a last empty piece.
    start = at + 1;
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Stopping at the end of the text is what drops the empty line after a final newline: "a\n"
  // gives only "a", "\n" gives one empty line, and "" gives none.
  while (start < text.size()) {
    std::size_t at = text.find('\n', start);
    std::size_t end = at == std::string_view::npos ? text.size() : at;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return lines;
}

std::vector<std::string_view> lines_with_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t at = text.find('\n', start);
    const std::size_t end = at == std::string_view::npos ? text.size() : at + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decodes one UTF-8 sequence at `i`; returns the code point and advances, or
// returns -1 (and advances by one byte) for an invalid sequence.
long decode_one(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(). Every path below moves i forward, so loops over the text
  // end even on invalid bytes.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  unsigned long cp = 0;
  // Bounds for the second byte only. They are narrowed below to refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4). C0 and C1 could only start overlong forms, so
  // they fall to the invalid branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // A sequence cut off by the end of the text counts as one failure, not one for each byte.
    if (j >= s.size()) {
      i = j;
      return -1;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The byte that does not fit is left unread: E2 41 fails once at E2, and the next call returns
    // "A".
    if (b < l || b > h) {
      // Maximal subpart: the bytes read so far form one replacement.
      i = j;
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return static_cast<long>(cp);
}

bool is_unicode_space(long cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string trim_ascii(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(text[b])) ++b;
  while (e > b && is_ascii_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading.
  while (begin < end) {
    std::size_t i = begin;
    long cp = decode_one(text, i);
    // An invalid sequence ends the trimming and is kept, since begin moves only after a space has
    // been recognised.
    if (cp < 0 || !is_unicode_space(cp)) break;
    begin = i;
  }
  // Trailing: step back to the start of the last character.
  while (end > begin) {
    // Looks back over at most four bytes, the longest UTF-8 sequence, so a long run of stray
    // continuation bytes is not scanned again and again.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
    std::size_t i = start;
    long cp = decode_one(text, i);
    // The decoded character must reach exactly to end. For a space followed by a stray 80,
    // decoding stops after the space, so the stray byte is not cut off with it.
    if (i != end || cp < 0 || !is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A NUL byte decodes to 0 and is valid; only negative results mean failure.
    if (decode_one(bytes, i) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    long cp = decode_one(bytes, i);
    if (cp < 0) {
      // U+FFFD takes three bytes, so the output can outgrow the reserved size when the input has
      // invalid bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++n;
  }
  return n;
}

std::string utf8_last_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    // Going backwards, a character counts once its first byte is reached, so the cut cannot split
    // it: the last 2 of "aéb" start at index 1 and give "éb".
    if (!is_continuation(text[i])) {
      ++seen;
      if (seen == count) return std::string(text.substr(i));
    }
  }
  return std::string(text);
}

std::string utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Tested before counting, so the cut falls where the next character begins and the last kept
      // one has all its bytes: the first 2 of "aéb" are three bytes.
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::string decoded_trimmed(std::string_view bytes) { return trim_unicode(utf8_lossy(bytes)); }

std::string command_output_text(std::string_view bytes) {
  std::string text = trim_unicode(utf8_lossy(bytes));
  // The limit counts characters, so the result can hold up to 16000 bytes.
  if (utf8_length(text) <= 4000) return text;
  return utf8_last_chars(text, 4000);
}

Result<nlohmann::json> parse_json_text(std::string_view text, std::string_view error_code) {
  // The reader builds values recursively when they are copied or written, so
  // absurd nesting is refused up front.
  constexpr int kMaxDepth = 1000;
  int depth = 0;
  // Brackets inside strings do not nest. The escape flag keeps an escaped quote from ending the
  // string too early.
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 1000th open level passes and the 1001st is refused before the parser runs.
      if (++depth > kMaxDepth) {
        return EngineError::make(std::string(error_code),
                                 "JSON nesting deeper than 1000 levels is not accepted");
      }
    } else if (c == ']' || c == '}') {
      // Unmatched closing brackets can take this below zero; the parser then rejects the text.
      --depth;
    }
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Only the library's exceptions become an error result; others, such as std::bad_alloc, reach
    // the caller.
    return EngineError::make(std::string(error_code), e.what());
  }
}

std::string os_error_text(int error_number) {
  char buffer[256];
  buffer[0] = '\0';
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

EngineError os_error(std::string_view code, int error_number) {
  return EngineError::make(std::string(code), os_error_text(error_number));
}

}  // namespace kelv
