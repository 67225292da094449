#include "core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "core/file_paths.hpp"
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

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the path for reading, after looking at what it names: the path is
// resolved once into a descriptor that opens nothing (O_PATH), so a device or
// a FIFO is refused before any open of it, and that same file is then opened
// through /proc/self/fd. Where /proc is missing the path is opened again and
// must still name that file. O_NONBLOCK stays on: a regular file whose read
// would wait (a kernel log) fails the read instead of holding the engine.
// A file that does not exist gives an invalid descriptor and no error.
Result<UniqueFd> open_regular_file(const std::string& path, std::string_view error_code) {
  UniqueFd where(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!where) {
    if (errno == ENOENT) return UniqueFd();
    return read_error(error_code, os_error_text(errno));
  }
  struct stat looked {};
  if (::fstat(where.get(), &looked) != 0) return read_error(error_code, os_error_text(errno));
  if (auto why = refusal(looked)) return read_error(error_code, std::move(*why));
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(where.get());
  UniqueFd fd(::open(by_descriptor.c_str(), kReadFlags));
  if (!fd && errno == ENOENT) fd.reset(::open(path.c_str(), kReadFlags));
  if (!fd) return read_error(error_code, os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_error(error_code, os_error_text(errno));
  if (!same_file(looked, info)) return read_error(error_code, "file changed while it was opened");
  if (auto why = refusal(info)) return read_error(error_code, std::move(*why));
  return fd;
}

}  // namespace

Result<std::optional<std::string>> read_text_file_if_present(const std::string& path,
                                                             std::string_view error_code) {
  KELV_TRY(UniqueFd fd, open_regular_file(path, error_code));
  if (!fd) return std::optional<std::string>();
  // The size was checked on opening; a file that grows meanwhile (or yields
  // more than its size said) is read at most one buffer past the limit, which
  // is enough to refuse it. Reads are whole buffers: some kernel files take
  // nothing else.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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
