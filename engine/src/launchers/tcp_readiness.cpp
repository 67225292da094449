#include "launchers/tcp_readiness.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr std::chrono::milliseconds kAttemptLimit{500};
constexpr std::chrono::milliseconds kPause{500};

bool connect_with_limit(const addrinfo& address, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol));
  if (!fd) return false;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

}  // namespace

bool tcp_port_accepts(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) ok = connect_with_limit(*a, limit);
  ::freeaddrinfo(found);
  return ok;
}

bool wait_for_tcp_port(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  bool first = true;
  while (true) {
    if (!first && std::chrono::steady_clock::now() >= deadline) return false;
    first = false;
    if (tcp_port_accepts(host, port, kAttemptLimit)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace kelv
