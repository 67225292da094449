/*
 * Polls the pipes still open in one loop and appends what each yields to its text, until the last
 * is closed. A closed UniqueFd marks a finished pipe, so the lists for poll are rebuilt on each
 * pass; a failing poll ends the work at once, a failing read only its own pipe.
 */
#include "core/pipe_drain.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace kelv {

Result<void> drain_pipes(std::span<PipeSink> pipes) {
  std::optional<EngineError> failure;
  std::vector<pollfd> fds;
  std::vector<PipeSink*> open;
  char buffer[65536];
  while (true) {
    fds.clear();
    open.clear();
    for (auto& pipe : pipes) {
      if (pipe.fd->valid()) {
        fds.push_back(pollfd{pipe.fd->get(), POLLIN, 0});
        open.push_back(&pipe);
      }
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      for (auto* pipe : open) pipe->fd->reset();
      return EngineError::make(std::string(open.front()->error_code), os_error_text(err));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not POLLIN alone: a writer that is gone can show as POLLHUP, and the
      // read then finds the end.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i]->text->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        open[i]->fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!failure)
          failure = EngineError::make(std::string(open[i]->error_code), os_error_text(errno));
        open[i]->fd->reset();
      }
    }
  }
  if (failure) return *failure;
  return Ok{};
}

}  // namespace kelv
