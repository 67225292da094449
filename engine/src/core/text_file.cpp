#include "core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

EngineError read_error(std::string_view error_code, std::string message) {
  return EngineError::make(std::string(error_code), std::move(message));
}

constexpr std::string_view kTooLarge = "file is larger than 64 MiB";

// Why a file of this kind and size is not read, if it is not.
std::optional<std::string> refusal(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kTextFileMaxBytes) return std::string(kTooLarge);
  return std::nullopt;
}

// Opens the path for reading. O_NONBLOCK keeps the open of a FIFO without a
// writer (or of a device waiting for a carrier) from blocking; the kind is
// then checked on the open descriptor, so what is read is what was checked.
// A file that does not exist gives an invalid descriptor and no error.
Result<UniqueFd> open_regular_file(const std::string& path, std::string_view error_code) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return UniqueFd();
    return read_error(error_code, os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_error(error_code, os_error_text(errno));
  if (auto why = refusal(info)) return read_error(error_code, std::move(*why));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return read_error(error_code, os_error_text(errno));
  }
  return fd;
}

}  // namespace

Result<std::optional<std::string>> read_text_file_if_present(const std::string& path,
                                                             std::string_view error_code) {
  KELV_TRY(UniqueFd fd, open_regular_file(path, error_code));
  if (!fd) return std::optional<std::string>();
  // The size was checked on opening; a file that grows meanwhile is read up to
  // one byte past the limit, which is enough to refuse it.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t room = kTextFileMaxBytes + 1 - bytes.size();
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(error_code, os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kTextFileMaxBytes) return read_error(error_code, std::string(kTooLarge));
  }
  if (!is_valid_utf8(bytes)) return read_error(error_code, "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_text_file(const std::string& path, std::string_view error_code) {
  KELV_TRY(auto text, read_text_file_if_present(path, error_code));
  if (!text) return read_error(error_code, os_error_text(ENOENT));
  return std::move(*text);
}

Result<void> check_text_file_kind(const std::string& path, std::string_view error_code) {
  // Looked at without opening it: opening a device may already do something.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Ok{};
  if (auto why = refusal(info)) return read_error(error_code, std::move(*why));
  return Ok{};
}

std::string_view without_byte_order_mark(std::string_view text) {
  if (starts_with(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

}  // namespace kelv
