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
// top-level "services:" mapping. A block ends only at a line that starts a
// new entry: a mapping key at indentation 2 (the next service, also with a
// comment, an anchor or an inline value) or 0 (`networks:`, `x-common: &c`),
// or a document marker; lines that continue a flow collection, a quoted
// string or a block scalar begun earlier never end it. A leading byte-order
// mark is skipped and kept. Kept lines are joined with "\n" and the text ends
// with one "\n".
std::string remove_compose_service_block(std::string_view text, std::string_view service);

// The whole file as UTF-8 text; nothing when it does not exist. Failures:
// compose_read_failed with the OS error text, or "stream did not contain
// valid UTF-8".
Result<std::optional<std::string>> read_compose_text(const std::string& path);

// Replaces the content so that a failed write leaves the old content whole:
// through a temporary file in the same folder renamed over `path` (through a
// symbolic link to its target), or, where that cannot keep the file as it is
// (a folder we may not write, a file bind-mounted on its own, hard links,
// another owner), by writing the file over in place and putting the old
// bytes back when that fails. Mode, owner and group stay. Failures:
// compose_write_failed with the OS error text.
Result<void> replace_compose_file(const std::string& path, std::string_view content);

}  // namespace kelv
