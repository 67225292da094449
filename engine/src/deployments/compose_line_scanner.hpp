// Following a compose file line by line far enough to tell the lines that
// start a new mapping entry from the lines that continue a value begun
// earlier: a flow list or map over several lines, a quoted string over
// several lines, or a block scalar ("|" or ">"). Not a YAML parser: it
// tracks only what can make a line look like something it is not.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelv {

class ComposeLineScanner {
 public:
  // Whether `line` (without its line feed) continues a value begun on an
  // earlier line; call before feed().
  bool continues_value(std::string_view line) const;
  // Takes one line into account (quotes, flow brackets, block scalars).
  void feed(std::string_view line);

 private:
  enum class Quote { None, Single, Double };
  Quote quote_ = Quote::None;
  int flow_depth_ = 0;
  bool block_scalar_ = false;
  std::size_t block_parent_indent_ = 0;
};

// Whether the line is a mapping key at its indentation: a plain or quoted
// key followed by ":" and then the end of the line, a blank or "#".
bool is_mapping_key_line(std::string_view line);

// Number of leading spaces.
std::size_t indent_of(std::string_view line);

}  // namespace kelv
