// Following a compose file line by line far enough to tell the lines that
// start a new mapping entry from the lines that continue a value begun
// earlier: a flow list or map over several lines, a quoted string over
// several lines, a block scalar ("|" or ">") or a plain value continued on
// more deeply indented lines; a document marker or a directive begins none.
// Not a YAML parser: it tracks only what can make a line look like something
// it is not, and the anchors and aliases it meets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// An anchor defined ("&name") or an alias used ("*name", also in "<<: *name").
struct ComposeAnchorEvent {
  bool alias = false;
  std::string name;
};

class ComposeLineScanner {
 public:
  // Whether `line` (without its line feed) continues a value begun on an
  // earlier line; call before feed().
  bool continues_value(std::string_view line) const;
  // Takes one line into account (quotes, flow brackets, block scalars, plain
  // values); returns the anchors and aliases of the line in their order.
  std::vector<ComposeAnchorEvent> feed(std::string_view line);

 private:
  enum class Quote { None, Single, Double };
  Quote quote_ = Quote::None;
  int flow_depth_ = 0;
  bool flow_value_start_ = true;
  bool block_scalar_ = false;
  long block_parent_indent_ = 0;
  bool plain_ = false;
  long plain_parent_indent_ = 0;
};

// A line that starts a block mapping entry: its indentation and its key (the
// text of a plain key, or a quoted one without its quotes), after any tag or
// anchor ("!!str networks:", "&base svc:"); an explicit key ("? other") also
// counts. `inline_value` tells whether a value other than a comment follows
// the ":" on the same line.
struct ComposeKeyLine {
  std::size_t indent = 0;
  std::string key;
  bool inline_value = false;
};
std::optional<ComposeKeyLine> compose_key_line(std::string_view line);

// Whether the line starts or ends a document ("---", "...", also with more
// after a blank).
bool is_document_marker_line(std::string_view line);

// Number of leading spaces.
std::size_t indent_of(std::string_view line);

// Whether the line holds nothing but blanks, or a comment after them.
bool is_blank_line(std::string_view line);
bool is_comment_line(std::string_view line);

}  // namespace kelv
