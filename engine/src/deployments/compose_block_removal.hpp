// Removing one service's entries from the deployment compose file: the bytes
// compose's reader places them at, the result read again before it counts.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The text without the entries of `service` in the first document's
// "services" mapping (all of them, when the key is written twice), every
// other byte as it was. In a block mapping an entry goes from the start of
// its key's line to the end of its value's last line, a comment there
// included, and with it the blank lines and comment lines after it that are
// indented deeper than its key (left behind, they would join the entry
// before it); comments before its key, and those after it at its key's
// indentation or less, stay. In a flow mapping it goes with its own
// separator (the "," after it, or the one before it when it is the last
// entry): on a line shared with a neighbour only the entry, its separator
// and the blanks between them go; an entry on lines of its own takes those
// lines, the comment after it there included. The comments of its neighbours,
// and comment lines between entries, stay. Where the last entry of a block
// mapping went, "{}" stands at the key's indentation. A text without the
// service comes back as it is.
//
// The new text is read again: it must hold exactly the old documents less
// the service's entries. Refusals, with nothing touched:
// compose_yaml_invalid when compose's reader refuses the text (not YAML,
// past the reader's limits); compose_anchor_in_use when the entries define
// an anchor that the rest of the file uses; compose_removal_inexact when the
// bytes cannot take out exactly that service (a merge key still brings it
// in, its key shares a line with another entry, ...).
Result<std::string> compose_text_without_service(std::string_view text, std::string_view service);

// The refusals of compose_text_without_service alone.
Result<void> check_compose_service_removal(std::string_view text, std::string_view service);

}  // namespace kelv
