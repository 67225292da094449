// Writing a whole text to a descriptor.
#pragma once

#include <string_view>

namespace kelv {

// Writes the whole text to a descriptor, waiting while a non-blocking one is
// full; false (errno set) when it cannot.
bool write_all(int fd, std::string_view text);

// Makes the text the whole content of an open file (truncated, then written
// from its start); false (errno set, ENOSPC for a write that stopped short)
// when it cannot.
bool replace_file_text(int fd, std::string_view text);

}  // namespace kelv
