#include "deployments/compose_dot_env.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelv {

namespace {

bool is_blank_in_line(char c) { return c == ' ' || c == '\t'; }

// A variable of a `.env` value, looked up as compose does: a value earlier
// in the file first, then the environment.
std::optional<std::string> dot_env_lookup(const DotEnvValues& earlier, std::string_view name) {
  if (const auto it = earlier.find(name); it != earlier.end()) return it->second;
  if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) return std::string(value);
  return std::nullopt;
}

// "${NAME}" and "${NAME:-default}" put in as compose v2 puts them in a
// `.env` value (the default also for an empty variable); anything else with
// a "$" stays as written.
std::string dot_env_expanded(std::string_view value, const DotEnvValues& earlier) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t dollar = value.find("${", at);
    const std::size_t close = dollar == std::string_view::npos ? dollar : value.find('}', dollar);
    if (close == std::string_view::npos) break;
    out.append(value.substr(at, dollar - at));
    const std::string_view inside = value.substr(dollar + 2, close - dollar - 2);
    const std::size_t sign = inside.find(":-");
    const std::string_view name = inside.substr(0, sign);
    const bool plain_name = !name.empty() && name.find_first_of("${:") == std::string_view::npos;
    if (!plain_name) {
      out.append(value.substr(dollar, close + 1 - dollar));
    } else {
      const auto found = dot_env_lookup(earlier, name);
      if (sign != std::string_view::npos && (!found || found->empty())) {
        out.append(inside.substr(sign + 2));
      } else if (found) {
        out.append(*found);
      }
    }
    at = close + 1;
  }
  out.append(value.substr(at));
  return out;
}

// The text between the quote at `text[at]` and its closing one (one not
// behind a backslash), with the escapes both composes read in it put in;
// `at` is left after the closing quote. Nothing when the quote never closes.
std::optional<std::string> dot_env_quoted(std::string_view text, std::size_t& at) {
  const char quote = text[at];
  std::string out;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) {
      at = i + 1;
      return out;
    }
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char next = text[i + 1];
    if (next == quote || next == '\\' || (quote == '"' && next == '\'')) {
      out.push_back(next);
      ++i;
    } else if (quote == '"' && (next == 'n' || next == 'r')) {
      out.push_back(next == 'n' ? '\n' : '\r');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

// The variables of a `.env` text as compose v2 reads them: "KEY=value" lines
// (an "export " before the key, blanks round the "=", comment lines and
// blank lines skipped, a byte-order mark first and carriage returns before
// line feeds ignored); a value in single or double quotes is the text
// between them, over several lines if need be, with "\" before the quote
// or a backslash (and in double quotes "\n", "\r", "\'") read as compose
// reads them; an unquoted value ends at the line's end or at a "#" after a
// blank, and is trimmed. Double-quoted and unquoted values have "${NAME}"
// and "${NAME:-default}" put in. A later line for a key wins.
DotEnvValues dot_env_values(std::string_view raw) {
  std::string text;
  const std::string_view body = without_byte_order_mark(raw);
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  DotEnvValues values;
  std::size_t at = 0;
  auto skip_blanks = [&] {
    while (at < text.size() && is_blank_in_line(text[at])) ++at;
  };
  auto skip_line = [&] {
    const std::size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  };
  while (at < text.size()) {
    skip_blanks();
    if (at >= text.size()) break;
    if (text[at] == '\n' || text[at] == '#') {
      skip_line();
      continue;
    }
    if (text.compare(at, 6, "export") == 0 && at + 6 < text.size() && is_blank_in_line(text[at + 6])) {
      at += 6;
      skip_blanks();
    }
    const std::size_t key_start = at;
    while (at < text.size() && text[at] != '=' && text[at] != '\n' && !is_blank_in_line(text[at])) ++at;
    const std::string key = text.substr(key_start, at - key_start);
    skip_blanks();
    if (key.empty() || at >= text.size() || text[at] != '=') {
      skip_line();
      continue;
    }
    ++at;
    skip_blanks();
    std::string value;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      const char quote = text[at];
      const std::size_t opening = at;
      if (auto quoted = dot_env_quoted(text, at)) {
        value = quote == '"' ? dot_env_expanded(*quoted, values) : std::move(*quoted);
        skip_line();
        values[key] = std::move(value);
        continue;
      }
      at = opening;  // never closed: read as a plain value
    }
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '#' && is_blank_in_line(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    values[key] = dot_env_expanded(trim_unicode(line), values);
    at = end;
  }
  return values;
}

// ---- the `.env` as compose 1.29 reads it (python-dotenv's rules) ----

namespace {

// The length of the white-space character (Unicode's) at `text[at]`; 0 when
// there is none there.
std::size_t space_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  const std::string_view one = text.substr(at, length);
  if (lead < 0x80 && lead >= 0x1c && lead <= 0x1f) return 1;
  return !one.empty() && is_blank(one) ? one.size() : 0;
}

bool is_dot_env_line_end(char c) { return c == '\n' || c == '\r'; }

// The text between the quote at `text[at]` and the one that closes it for
// 1.29: the first one with no backslash before it, else the last one with a
// backslash before it (the backslash then is text). `at` is left after the
// closing quote; nothing when there is none.
std::optional<std::string> dot_env_129_quoted(std::string_view text, std::size_t& at) {
  const char quote = text[at];
  std::size_t last_escaped = std::string_view::npos;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (text[i - 1] != '\\') {
      const std::string inside(text.substr(at + 1, i - at - 1));
      at = i + 1;
      return inside;
    }
    last_escaped = i;
  }
  if (last_escaped == std::string_view::npos) return std::nullopt;
  const std::string inside(text.substr(at + 1, last_escaped - at - 1));
  at = last_escaped + 1;
  return inside;
}

// A quoted value's escapes as 1.29 reads them: "\\" and the quote in single
// quotes; in double quotes also "\'", "\"" and \a \b \f \n \r \t \v.
std::string dot_env_129_unescaped(std::string_view inside, char quote) {
  std::string out;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char next = i + 1 < inside.size() ? inside[i + 1] : '\0';
    if (inside[i] != '\\' || next == '\0') {
      out.push_back(inside[i]);
      continue;
    }
    static constexpr std::string_view kLetters = "abfnrtv";
    static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
    if (next == '\\' || next == '\'' || (quote == '"' && next == '"')) {
      out.push_back(next);
      ++i;
    } else if (const auto letter = kLetters.find(next); quote == '"' && letter != std::string_view::npos) {
      out.push_back(kControls[letter]);
      ++i;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

// "${NAME}" and "${NAME:-default}" put in as 1.29 puts them in, in every
// value: a value earlier in the file first, then the environment; the
// default only for a variable neither has, and a key without a value is
// empty.
std::string dot_env_129_expanded(std::string_view value, const DotEnv129Values& earlier) {
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto it = earlier.find(name); it != earlier.end()) return it->second.value_or("");
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (const char* found = std::getenv(std::string(name).c_str()); found != nullptr) return std::string(found);
    return std::nullopt;
  };
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    if (value.compare(at, 2, "${") != 0) {
      out.push_back(value[at++]);
      continue;
    }
    const std::size_t name_end = value.find_first_of(":}", at + 2);
    std::optional<std::string_view> fallback;
    std::size_t close = name_end;
    if (name_end != std::string_view::npos && value[name_end] == ':') {
      close = value.compare(name_end, 2, ":-") == 0 ? value.find('}', name_end + 2) : std::string_view::npos;
      if (close != std::string_view::npos) fallback = value.substr(name_end + 2, close - name_end - 2);
    }
    if (close == std::string_view::npos) {
      out.push_back(value[at++]);
      continue;
    }
    const auto found = lookup(value.substr(at + 2, name_end - at - 2));
    out += found ? *found : std::string(fallback.value_or(""));
    at = close + 1;
  }
  return out;

}  // namespace

}

// The variables of a `.env` text as compose 1.29 reads them. A statement it
// cannot read is skipped to the end of the line where reading stopped; a key
// without "=" has no value.
DotEnv129Values dot_env_129_values(std::string_view raw) {
  const std::string_view text = without_byte_order_mark(raw);
  DotEnv129Values values;
  std::size_t at = 0;
  auto skip_spaces = [&](bool over_lines) {
    while (at < text.size()) {
      if (!over_lines && is_dot_env_line_end(text[at])) return;
      const std::size_t length = space_length_at(text, at);
      if (length == 0) return;
      at += length;
    }
  };
  auto skip_rest_of_line = [&] {
    while (at < text.size() && !is_dot_env_line_end(text[at])) ++at;
    if (text.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else if (at < text.size()) {
      ++at;
    }
  };
  while (at < text.size()) {
    skip_spaces(true);
    if (at >= text.size()) break;
    if (text.compare(at, 6, "export") == 0 && space_length_at(text, at + 6) != 0 && !is_dot_env_line_end(text[at + 6])) {
      at += 6;
      skip_spaces(false);
    }
    std::optional<std::string> key;
    if (at < text.size() && text[at] == '\'') {
      const std::size_t close = text.find('\'', at + 1);
      if (close == std::string_view::npos || close == at + 1) {
        skip_rest_of_line();
        continue;
      }
      key = std::string(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (at < text.size() && text[at] != '#') {
      const std::size_t start = at;
      while (at < text.size() && text[at] != '=' && text[at] != '#' && space_length_at(text, at) == 0) ++at;
      if (at == start) {
        skip_rest_of_line();
        continue;
      }
      key = std::string(text.substr(start, at - start));
    }
    skip_spaces(false);
    std::optional<std::string> value;
    if (at < text.size() && text[at] == '=') {
      ++at;
      skip_spaces(false);
      if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const char quote = text[at];
        const auto inside = dot_env_129_quoted(text, at);
        if (!inside) {
          skip_rest_of_line();
          continue;
        }
        value = dot_env_129_unescaped(*inside, quote);
      } else {
        const std::size_t start = at;
        while (at < text.size() && !is_dot_env_line_end(text[at])) ++at;
        std::string_view line = text.substr(start, at - start);
        for (std::size_t i = 0; i < line.size();) {
          const std::size_t length = space_length_at(line, i);
          if (length == 0) {
            ++i;
            continue;
          }
          std::size_t after = i + length;
          while (space_length_at(line, after) != 0) after += space_length_at(line, after);
          if (after < line.size() && line[after] == '#') {
            line = line.substr(0, i);
            break;
          }
          i = after;
        }
        value = trim_unicode(line);  // only its end has blanks left
      }
    }
    // A comment, then the line's end; else the statement is not read.
    skip_spaces(false);
    if (at < text.size() && text[at] == '#') {
      while (at < text.size() && !is_dot_env_line_end(text[at])) ++at;
    }
    skip_spaces(false);
    if (at < text.size() && !is_dot_env_line_end(text[at])) {
      skip_rest_of_line();
      continue;
    }
    if (text.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else if (at < text.size()) {
      ++at;
    }
    if (key) values[*key] = value ? std::optional<std::string>(dot_env_129_expanded(*value, values)) : std::nullopt;
  }
  return values;
}

// The folder's `.env` text; none when it cannot be read.
std::string folder_dot_env_text(const std::filesystem::path& folder) {
  auto text = read_text_file_if_present((folder / ".env").string(), "env_read_failed");
  if (!text.ok() || !text->has_value()) return std::string();
  return std::move(**text);
}

}  // namespace kelv
