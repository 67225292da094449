#include "images/compose_line_scanner.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelv {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool blank_or_end(std::string_view line, std::size_t at) {
  return at >= line.size() || is_blank_char(line[at]);
}

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Where an anchor, alias or tag name ends: at a blank, and inside a flow
// collection also at a flow indicator ("[&a]", "{k: *a}").
std::size_t name_end(std::string_view line, std::size_t from, bool in_flow) {
  while (from < line.size() && !is_blank_char(line[from]) &&
         !(in_flow && is_flow_indicator(line[from]))) {
    ++from;
  }
  return from;
}

// Where a quoted scalar that opens at `at` closes on this line (the index of
// the closing quote), or npos.
std::size_t closing_quote(std::string_view line, std::size_t at) {
  const char quote = line[at];
  for (std::size_t j = at + 1; j < line.size(); ++j) {
    if (quote == '"' && line[j] == '\\') {
      ++j;
    } else if (line[j] == quote) {
      if (quote == '\'' && j + 1 < line.size() && line[j + 1] == '\'') {
        ++j;
        continue;
      }
      return j;
    }
  }
  return std::string_view::npos;
}

std::string unquoted(std::string_view text) {
  const char quote = text.front();
  std::string out;
  for (std::size_t j = 1; j + 1 < text.size(); ++j) {
    if (quote == '"' && text[j] == '\\' && j + 2 < text.size()) {
      out.push_back(text[++j]);
    } else if (quote == '\'' && text[j] == '\'') {
      out.push_back(text[++j]);
    } else {
      out.push_back(text[j]);
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
  return text;
}

// Whether what follows `at` is empty or a comment.
bool only_comment_after(std::string_view line, std::size_t at) {
  const std::string_view rest = trim_blanks(line.substr(std::min(at, line.size())));
  return rest.empty() || rest.front() == '#';
}

}  // namespace

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_blank_line(std::string_view line) { return trim_blanks(line).empty(); }

bool is_comment_line(std::string_view line) {
  const std::string_view t = trim_blanks(line);
  return !t.empty() && t.front() == '#';
}

bool is_document_marker_line(std::string_view line) {
  return (starts_with(line, "---") || starts_with(line, "...")) && blank_or_end(line, 3);
}

bool ComposeLineScanner::continues_value(std::string_view line) const {
  // A document's start or end ends whatever value was open.
  if (is_document_marker_line(line)) return false;
  if (quote_ != Quote::None || flow_depth_ > 0) return true;
  const long indent = static_cast<long>(indent_of(line));
  if (block_scalar_) return is_blank_line(line) || indent > block_parent_indent_;
  // A plain value goes on over more deeply indented lines; a comment ends it.
  if (plain_) return !is_blank_line(line) && !is_comment_line(line) && indent > plain_parent_indent_;
  return false;
}

std::vector<ComposeAnchorEvent> ComposeLineScanner::feed(std::string_view line) {
  if (is_document_marker_line(line)) {
    // A new document begins with nothing open; a node may follow "--- " on
    // the same line.
    *this = ComposeLineScanner();
    std::string rest(line);
    rest.replace(0, 3, 3, ' ');
    return feed(rest);
  }
  std::vector<ComposeAnchorEvent> events;
  const long indent = static_cast<long>(indent_of(line));
  if (block_scalar_) {
    if (is_blank_line(line) || indent > block_parent_indent_) return events;
    block_scalar_ = false;
  }
  if (plain_ && quote_ == Quote::None && flow_depth_ == 0) {
    if (is_blank_line(line)) return events;
    if (!is_comment_line(line) && indent > plain_parent_indent_) {
      // Words of the value: quotes, brackets and ": " mean nothing here; a
      // comment ends the value.
      for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '#' && is_blank_char(line[i - 1])) plain_ = false;
      }
      return events;
    }
    plain_ = false;
  }
  // A directive ("%YAML 1.2", "%TAG ...") before a document's start.
  if (quote_ == Quote::None && flow_depth_ == 0 && starts_with(line, "%")) return events;

  // Whether a value may begin here: at the start of a line, after "- ",
  // "? ", ": ", "[", "{" or "," and after an anchor or a tag. Only there do
  // quotes, brackets, "&", "*", "!" and "|"/">" mean something; elsewhere
  // they are part of a plain word (`it's`, `a[0]`, `a&b`).
  // Inside a flow collection a line goes on where the last one stopped: a
  // plain word continued there is no quote or bracket either.
  bool value_start = flow_depth_ > 0 ? flow_value_start_ : true;
  // The node begun since the last indicator, and where it began.
  bool node_open = false;
  long node_col = -1;
  // The column of the innermost key or "- " of the line: a plain value or a
  // block scalar after it goes on while lines are indented further.
  long parent_col = -1;
  // A plain value in block context runs to the end of the line.
  bool plain_last = false;
  long plain_col = 0;
  // A quoted scalar or a closed flow collection just before: a ":" right
  // after it is a value indicator even without a blank ("{"a":b}").
  bool after_json = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto open_node = [&](std::size_t at) {
    if (!node_open) node_col = static_cast<long>(at);
    node_open = true;
  };
  auto indicator = [&] {
    value_start = true;
    node_open = false;
    plain_last = false;
    after_json = false;
  };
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
        after_json = true;
      }
      ++i;
      continue;
    }
    if (quote_ == Quote::Double) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') {
        quote_ = Quote::None;
        value_start = false;
        after_json = true;
      }
      ++i;
      continue;
    }
    if (is_blank_char(c)) {
      ++i;
      continue;
    }
    if (c == '#' && (i == 0 || is_blank_char(line[i - 1]))) {  // a comment to the end of the line
      plain_last = false;
      break;
    }
    const bool in_flow = flow_depth_ > 0;
    if (value_start) {
      if (c == '\'' || c == '"') {
        open_node(i);
        quote_ = c == '\'' ? Quote::Single : Quote::Double;
        plain_last = false;
        ++i;
        continue;
      }
      if (c == '[' || c == '{') {
        open_node(i);
        ++flow_depth_;
        indicator();
        ++i;
        continue;
      }
      if ((c == '|' || c == '>') && !in_flow) {
        block_scalar_ = true;
        block_parent_indent_ = parent_col >= 0 ? parent_col : indent;
        return events;
      }
      if ((c == '-' || c == '?' || c == ':') && blank_or_end(line, i + 1)) {
        if (!in_flow && c != ':') parent_col = static_cast<long>(i);
        if (!in_flow && c == ':') parent_col = node_open ? node_col : static_cast<long>(i);
        indicator();
        ++i;
        continue;
      }
      if (c == '&' || c == '!' || c == '*') {
        open_node(i);
        const std::size_t end = name_end(line, i + 1, in_flow);
        if (c != '!') events.push_back({c == '*', std::string(line.substr(i + 1, end - i - 1))});
        i = end;
        // After an alias comes an indicator or the end of the node.
        if (c == '*') value_start = false;
        continue;
      }
      value_start = false;
      if (!is_flow_indicator(c)) {
        open_node(i);
        plain_last = !in_flow;
        plain_col = static_cast<long>(i);
      }
    }
    if (in_flow) {
      if (c == ',') {
        indicator();
      } else if (c == '[' || c == '{') {
        ++flow_depth_;
        indicator();
      } else if (c == ']' || c == '}') {
        --flow_depth_;
        value_start = false;
        after_json = true;
        ++i;
        continue;
      } else if (c == ':' && (after_json || blank_or_end(line, i + 1) || is_flow_indicator(line[i + 1]))) {
        indicator();
      } else {
        after_json = false;
      }
    } else if (c == ':' && blank_or_end(line, i + 1)) {
      parent_col = node_open ? node_col : static_cast<long>(i);
      indicator();
    } else if (c != ':') {
      after_json = false;
    }
    ++i;
  }
  flow_value_start_ = value_start;
  if (plain_last && quote_ == Quote::None && flow_depth_ == 0) {
    plain_ = true;
    plain_parent_indent_ = parent_col >= 0 ? parent_col : plain_col - 1;
  }
  return events;
}

std::optional<ComposeKeyLine> compose_key_line(std::string_view line) {
  ComposeKeyLine out;
  out.indent = indent_of(line);
  std::size_t i = out.indent;
  const std::size_t n = line.size();
  // A tag or an anchor may stand before the key.
  while (i < n && (line[i] == '!' || line[i] == '&')) {
    i = name_end(line, i + 1, false);
    while (i < n && is_blank_char(line[i])) ++i;
  }
  if (i >= n) return std::nullopt;
  if (line[i] == '?' && blank_or_end(line, i + 1)) {
    // An explicit key; its value follows on a ": " line. A tag or an anchor
    // may stand before it ("? !!str web").
    std::size_t k = i + 1;
    while (k < n && is_blank_char(line[k])) ++k;
    while (k < n && (line[k] == '!' || line[k] == '&')) {
      k = name_end(line, k + 1, false);
      while (k < n && is_blank_char(line[k])) ++k;
    }
    std::string_view key = line.substr(k);
    for (std::size_t j = 0; j < key.size(); ++j) {
      if (key[j] == '#' && (j == 0 || is_blank_char(key[j - 1]))) key = key.substr(0, j);
    }
    key = trim_blanks(key);
    out.key = !key.empty() && (key.front() == '"' || key.front() == '\'') && key.size() >= 2 ? unquoted(key)
                                                                                             : std::string(key);
    return out;
  }
  std::size_t colon = std::string_view::npos;
  if (line[i] == '\'' || line[i] == '"') {
    const std::size_t close = closing_quote(line, i);
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t j = close + 1;
    while (j < n && is_blank_char(line[j])) ++j;
    if (j >= n || line[j] != ':') return std::nullopt;
    out.key = unquoted(line.substr(i, close + 1 - i));
    colon = j;
    // A quoted key may be followed by its value without a blank.
    out.inline_value = !only_comment_after(line, colon + 1);
    return out;
  }
  static constexpr std::string_view kIndicators = "\t,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(line[i]) != std::string_view::npos) return std::nullopt;
  if ((line[i] == '-' || line[i] == '?' || line[i] == ':') && blank_or_end(line, i + 1)) return std::nullopt;
  for (std::size_t j = i; j < n; ++j) {
    if (line[j] == '#' && j > i && is_blank_char(line[j - 1])) return std::nullopt;
    if (line[j] == ':' && blank_or_end(line, j + 1)) {
      colon = j;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  out.key = std::string(trim_blanks(line.substr(i, colon - i)));
  out.inline_value = !only_comment_after(line, colon + 1);
  return out;
}

}  // namespace kelv
