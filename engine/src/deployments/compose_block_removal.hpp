// Removing one service's block from the deployment compose file by line
// rules (no YAML parser), and rewriting the file so that a failed write
// leaves the old content whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The text without the block(s) headed by exactly "  <service>:" inside the
// top-level "services:" mapping. A block ends at the next service header
// (two or three spaces, ending with ":"), any other entry indented by exactly
// two spaces (a next service with a comment, anchor or inline value), the
// next top-level key, or any other line that starts at column 0 and is not a
// comment (such lines are kept). Kept lines are joined with "\n" and the text
// ends with one "\n".
std::string remove_compose_service_block(std::string_view text, std::string_view service);

// The whole file as UTF-8 text; nothing when it does not exist. Failures:
// compose_read_failed with the OS error text, or "stream did not contain
// valid UTF-8".
Result<std::optional<std::string>> read_compose_text(const std::string& path);

// Writes `content` to a temporary file in the same folder, flushes it to
// disk, gives it the old file's mode and renames it over `path` (through a
// symbolic link to its target). On failure the old file is untouched and the
// temporary file removed: compose_write_failed with the OS error text.
Result<void> replace_compose_file(const std::string& path, std::string_view content);

}  // namespace kelv
