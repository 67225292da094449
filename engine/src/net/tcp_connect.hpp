// TCP name resolution and connect with a time-out, with failures as texts.
// Shared by the HTTP client and the port test. Thread-safe: no shared state.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace kelv {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses of host and port, in the resolver's order. A numeric IPv4
// address, or an IPv6 address (bracketed or not), is used directly. `error`
// is set ("failed to lookup address information: ...") when the resolver
// fails; an empty list with an empty error is possible.
struct ResolveOutcome {
  std::vector<SocketAddress> addresses;
  std::string error;
};
ResolveOutcome resolve_tcp_addresses(std::string_view host, std::uint16_t port);

// Where a host name becomes addresses: the system resolver above, unless a
// caller (a test) hands in a list of its own.
using AddressResolver = std::function<ResolveOutcome(std::string_view host, std::uint16_t port)>;

// A connected blocking socket (close-on-exec), or the failure text:
// "connection timed out" when the time-out expires, "cannot set a 0 duration
// timeout" for a zero time-out, else the system's error text.
struct ConnectOutcome {
  UniqueFd fd;
  std::string error;
};
ConnectOutcome connect_with_timeout(const SocketAddress& address, std::uint64_t timeout_ms);

// Tries the addresses of a name in their order until one connects, all of
// them within one bound of `timeout_ms` (a name whose first address refuses,
// as ::1 does for a server bound to 127.0.0.1, is reached at its next one).
// When none connects, the last failure's text ("connection timed out" once
// the bound is spent); "no address resolved" for an empty list.
ConnectOutcome connect_any_address(const std::vector<SocketAddress>& addresses,
                                   std::uint64_t timeout_ms);

// Sets the read and write time-outs of a socket; the error text or "".
std::string set_socket_timeouts(int fd, std::uint64_t timeout_ms);

}  // namespace kelv
