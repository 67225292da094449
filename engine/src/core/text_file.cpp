#include "core/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

Result<std::optional<std::string>> read_text_file_if_present(const std::string& path,
                                                             std::string_view error_code) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return EngineError::make(std::string(error_code), os_error_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return EngineError::make(std::string(error_code), os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(bytes)) {
    return EngineError::make(std::string(error_code), "stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_text_file(const std::string& path, std::string_view error_code) {
  KELV_TRY(auto text, read_text_file_if_present(path, error_code));
  if (!text) return EngineError::make(std::string(error_code), os_error_text(ENOENT));
  return std::move(*text);
}

}  // namespace kelv
