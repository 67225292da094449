/*
 * Follows YAML text one line at a time, carrying an open quote, the depth of open flow brackets
 * and an open block scalar from line to line. Lines must come in order from the top, each asked
 * about with continues_value and then given to feed, since the answer rests on what the earlier
 * lines left open. is_mapping_key_line keeps no state and looks at one line alone, so its answer
 * means a key only on a line that continues nothing.
 */
#include "deployments/compose_line_scanner.hpp"

namespace kelv {

namespace {

// The carriage return counts as blank, so in a file with CRLF line ends a key's colon is still
// seen as the end of its line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool blank_or_end(std::string_view line, std::size_t at) { return at >= line.size() || is_blank(line[at]); }

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (!is_blank(c)) return false;
  }
  return true;
}

}  // namespace

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool ComposeLineScanner::continues_value(std::string_view line) const {
  if (quote_ != Quote::None || flow_depth_ > 0) return true;
  if (block_scalar_) return is_blank_line(line) || indent_of(line) > block_parent_indent_;
  return false;
}

void ComposeLineScanner::feed(std::string_view line) {
  if (block_scalar_) {
    // Blank lines stay in the scalar whatever their indentation; the first other line indented no
    // deeper than the one that opened it ends it and is then scanned as ordinary text.
    if (is_blank_line(line) || indent_of(line) > block_parent_indent_) return;
    block_scalar_ = false;
  }
  // Whether a value may begin here: at the start of a line, after "- ",
  // "? ", ": ", "[", "{" or "," and after an anchor or a tag. Only there do
  // quotes, brackets and "|"/">" mean something; elsewhere they are part of
  // a plain word (`it's`, `a[0]`).
  bool value_start = true;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (quote_ == Quote::Single) {
      if (c == '\'') {
        if (i + 1 < n && line[i + 1] == '\'') {
          i += 2;
          continue;
        }
        quote_ = Quote::None;
        value_start = false;
      }
      ++i;
      continue;
    }
    if (quote_ == Quote::Double) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not close the string; a backslash ending the
        // line puts i past n, which ends the loop with the quote still open.
        i += 2;
        continue;
      }
      if (c == '"') {
        quote_ = Quote::None;
        value_start = false;
      }
      ++i;
      continue;
    }
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (c == '#' && (i == 0 || is_blank(line[i - 1]))) return;  // a comment to the end of the line
    if (value_start) {
      if (c == '\'' || c == '"') {
        quote_ = c == '\'' ? Quote::Single : Quote::Double;
        ++i;
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow_depth_;
        ++i;
        continue;
      }
      if ((c == '|' || c == '>') && flow_depth_ == 0) {
        block_scalar_ = true;
        block_parent_indent_ = indent_of(line);
        return;
      }
      if ((c == '-' || c == '?' || c == ':') && blank_or_end(line, i + 1)) {
        ++i;
        continue;
      }
      // value_start stays true past the anchor or tag, so the quote in `&a "text` still opens a
      // string.
      if (c == '&' || c == '!') {
        while (i < n && !is_blank(line[i])) ++i;
        continue;
      }
      value_start = false;
    }
    if (flow_depth_ > 0) {
      if (c == ',' || c == ':') {
        value_start = true;
      } else if (c == '[' || c == '{') {
        ++flow_depth_;
        value_start = true;
      } else if (c == ']' || c == '}') {
        --flow_depth_;
        value_start = false;
      }
    } else if (c == ':' && blank_or_end(line, i + 1)) {
      value_start = true;
    }
    ++i;
  }
}

bool is_mapping_key_line(std::string_view line) {
  std::size_t i = indent_of(line);
  const std::size_t n = line.size();
  if (i >= n) return false;
  const char first = line[i];
  std::size_t colon = std::string_view::npos;
  if (first == '\'' || first == '"') {
    std::size_t j = i + 1;
    while (j < n) {
      if (first == '\'' && line[j] == '\'') {
        if (j + 1 < n && line[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      if (first == '"' && line[j] == '\\') {
        j += 2;
        continue;
      }
      if (first == '"' && line[j] == '"') break;
      ++j;
    }
    if (j >= n || j + 1 >= n || line[j + 1] != ':') return false;
    colon = j + 1;
  } else {
    static constexpr std::string_view kIndicators = "\t,[]{}#&*!|>%@`";
    if (kIndicators.find(first) != std::string_view::npos) return false;
    if ((first == '-' || first == '?' || first == ':') && blank_or_end(line, i + 1)) return false;
    for (std::size_t j = i; j < n; ++j) {
      if (line[j] == '#' && j > i && is_blank(line[j - 1])) return false;
      // In `a:b: c` the colon at 1 is followed by b and passed over; the one at 3 ends the key.
      if (line[j] == ':' && (blank_or_end(line, j + 1) || line[j + 1] == '#')) {
        colon = j;
        break;
      }
    }
    if (colon == std::string_view::npos) return false;
  }
  // Only a quoted key can fail here, as with `"a":b`; a plain key's colon has already met this
  // test.
  return colon + 1 >= n || is_blank(line[colon + 1]) || line[colon + 1] == '#';
}

}  // namespace kelv
