#include "host/logs_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

std::uint64_t tail_byte_limit(const Options& options) {
  auto kb = arg_u64(options, "--kb");
  if (!kb) return 32768;
  if (*kb == 0) return 1024;
  return std::min<std::uint64_t>(*kb, 4096) * 1024;
}

Result<std::string> logs_tail_command(const Options& options) {
  auto file = arg_value(options, "--file");
  if (!file) return missing_option("--file");
  const std::uint64_t limit = tail_byte_limit(options);
  const std::string path = json_str(*file);

  // Opened without blocking, so a FIFO without a writer (or a device that
  // waits for a carrier) does not hold the command; reads block as usual.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return "{\"path\":" + path + ",\"tail\":\"\",\"bytes\":0,\"missing\":true}";
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return EngineError::make("tail_read_failed", os_error_text(errno));
  }

  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || info.st_size <= 0) {
    return "{\"path\":" + path + ",\"tail\":\"\",\"bytes\":0}";
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t take = std::min(size, limit);
  if (::lseek(fd.get(), static_cast<off_t>(size - take), SEEK_SET) < 0) {
    return EngineError::make("tail_seek_failed", os_error_text(errno));
  }

  // Read up to the size the file had when it was opened: a file appended to
  // without pause would otherwise never end the read.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(take));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return EngineError::make("tail_read_failed", os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return "{\"path\":" + path + ",\"tail\":" + json_str(utf8_lossy(bytes)) +
         ",\"bytes\":" + std::to_string(filled) + "}";
}

}  // namespace kelv
