// Reading a whole file as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The file's bytes when they are valid UTF-8. Failures carry `error_code`
// with the OS error text ("Is a directory (os error 21)" for a directory) or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path, std::string_view error_code);

// The same, but a file that does not exist gives none instead of an error.
Result<std::optional<std::string>> read_text_file_if_present(const std::string& path,
                                                             std::string_view error_code);

}  // namespace kelv
