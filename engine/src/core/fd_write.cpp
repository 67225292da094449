/*
 * Both functions loop until the kernel has taken every byte, since a single call may accept only
 * part of the text. An interrupted call is simply repeated, and an empty text succeeds without any
 * write.
 */
#include "core/fd_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kelv {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor (the caller's pipe) that is full for now:
        // wait until it takes more.
        pollfd ready{fd, POLLOUT, 0};
        // A signal during the wait only leads back to another write, which also reports an error
        // on the descriptor.
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool replace_file_text(int fd, std::string_view text) {
  // Truncation comes first, so a later failure leaves the file empty or partly written.
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kelv
