// Reading a whole file as UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The most a text file the engine reads may hold.
inline constexpr std::size_t kTextFileMaxBytes = std::size_t{64} * 1024 * 1024;

// The file's bytes when they are valid UTF-8. The path (after its links) must
// be a regular file of at most kTextFileMaxBytes. It is looked at before it
// is opened, so a FIFO or a device is refused without being opened, and it is
// read without blocking: a file whose read would wait fails at once
// ("Resource temporarily unavailable (os error 11)") instead of holding the
// engine. The bound holds for the bytes read, also when the file grows while
// it is read. Failures carry `error_code` with the OS error text ("Is a
// directory (os error 21)" for a directory), "not a regular file", "file is
// larger than 64 MiB" or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path, std::string_view error_code);

// The same, but a file that does not exist gives none instead of an error.
Result<std::optional<std::string>> read_text_file_if_present(const std::string& path,
                                                             std::string_view error_code);

// The kind and size checks of the readers, on the path without opening it: a
// path that exists (after its links) must be a regular file of at most
// kTextFileMaxBytes. A path that cannot be looked at passes; a later read
// reports it. For files handed to another program, which would wait on a FIFO
// or read a device without end.
Result<void> check_text_file_kind(const std::string& path, std::string_view error_code);

// The text without a leading UTF-8 byte-order mark.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace kelv
