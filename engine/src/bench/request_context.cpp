/*
 * Keeps the sockets of running requests in one list, so that ending a stage wakes them all.
 */
#include "bench/request_context.hpp"

#include <sys/socket.h>

#include <algorithm>


namespace kelv {

void BenchStop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  for (const int fd : fds_) (void)::shutdown(fd, SHUT_RDWR);
}

bool BenchStop::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

// Shares the lock with stop(), so a socket is either listed in time to be shut down or refused.
bool BenchStop::enter(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  fds_.push_back(fd);
  return true;
}

void BenchStop::leave(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

}  // namespace kelv
