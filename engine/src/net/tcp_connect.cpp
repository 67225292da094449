/*
 * Turns a host and port into socket addresses and opens a TCP connection to one of them within a
 * time bound. A numeric host skips the resolver; other names go through getaddrinfo, and the
 * resulting list is tried in order. Each attempt runs on a non-blocking socket and waits in poll
 * against a steady-clock deadline, then the socket is made blocking again. Read and write
 * time-outs are a separate step on the connected descriptor.
 */
#include "net/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace kelv {

namespace {

// Tries IPv4 on the text as given, then IPv6 with one pair of brackets removed, so "[::1]" and
// "::1" give the same address. `out` is written only on success.
bool numeric_address(std::string_view host, std::uint16_t port, SocketAddress& out) {
  std::string text(host);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return true;
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return true;
  }
  return false;
}

// Rounds down to whole milliseconds, so 0 means spent even with 0.9 ms left, and callers must stop
// on 0 rather than poll with it. The cap keeps the value within poll's int.
int poll_millis(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT_MAX) return INT_MAX;
  return static_cast<int>(left.count());
}

}  // namespace

ResolveOutcome resolve_tcp_addresses(std::string_view host, std::uint16_t port) {
  ResolveOutcome outcome;
  SocketAddress direct;
  if (numeric_address(host, port, direct)) {
    outcome.addresses.push_back(direct);
    return outcome;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // Saved first, because building the text below may change errno, which holds the cause for
    // EAI_SYSTEM.
    const int saved = errno;
    outcome.error = "failed to lookup address information: ";
    outcome.error += rc == EAI_SYSTEM ? os_error_text(saved) : std::string(::gai_strerror(rc));
    return outcome;
  }
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    outcome.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return outcome;
}

ConnectOutcome connect_with_timeout(const SocketAddress& address, std::uint64_t timeout_ms) {
  ConnectOutcome outcome;
  if (timeout_ms == 0) {
    outcome.error = "cannot set a 0 duration timeout";
    return outcome;
  }
  // Non-blocking, so that connect returns at once and the wait is bounded by poll instead of the
  // system's own connect time-out.
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    outcome.error = os_error_text(errno);
    return outcome;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(
      timeout_ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : timeout_ms);
  const auto deadline = start + limit;

  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  // An interrupted connect goes on in the background, so EINTR is waited for like EINPROGRESS
  // rather than called again.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    outcome.error = os_error_text(errno);
    return outcome;
  }
  if (rc != 0) {
    for (;;) {
      const int wait = poll_millis(deadline);
      if (wait == 0) {
        outcome.error = "connection timed out";
        return outcome;
      }
      pollfd pfd{fd.get(), POLLOUT, 0};
      const int n = ::poll(&pfd, 1, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        outcome.error = os_error_text(errno);
        return outcome;
      }
      if (n == 0) continue;  // the deadline check above ends the loop
      // Writable only means that the attempt has ended; SO_ERROR tells whether it connected or why
      // it failed.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        outcome.error = os_error_text(errno);
        return outcome;
      }
      if (so_error != 0) {
        outcome.error = os_error_text(so_error);
        return outcome;
      }
      break;
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    outcome.error = os_error_text(errno);
    return outcome;
  }
  // Handed over only after the last step that can fail, so an outcome with an error holds no
  // descriptor.
  outcome.fd = std::move(fd);
  return outcome;
}

ConnectOutcome connect_any_address(const std::vector<SocketAddress>& addresses,
                                   std::uint64_t timeout_ms) {
  if (addresses.empty()) return ConnectOutcome{UniqueFd(), "no address resolved"};
  // Passed on for its zero time-out text; the loop below would report an expired wait instead.
  if (timeout_ms == 0) return connect_with_timeout(addresses.front(), 0);
  const auto limit = std::chrono::milliseconds(
      timeout_ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ConnectOutcome outcome;
  for (const auto& address : addresses) {
    const int left = poll_millis(deadline);
    if (left == 0) return ConnectOutcome{UniqueFd(), "connection timed out"};
    // Each attempt gets all the time left: with 5000 ms and a first address that refuses after
    // 200, the second may use about 4800.
    outcome = connect_with_timeout(address, static_cast<std::uint64_t>(left));
    if (outcome.fd) return outcome;
  }
  return outcome;
}

std::string set_socket_timeouts(int fd, std::uint64_t timeout_ms) {
  if (timeout_ms == 0) return "cannot set a 0 duration timeout";
  timeval tv{};
  const std::uint64_t seconds = timeout_ms / 1000;
  tv.tv_sec = seconds > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<time_t>(seconds);
  // The remainder goes in as microseconds: 2500 ms becomes 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);
  return "";
}

}  // namespace kelv
