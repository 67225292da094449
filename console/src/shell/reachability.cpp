/*
 * Tells whether a URL's host accepts TCP connections by parsing the URL, resolving the host and
 * trying the addresses found.
 */
#include "shell/reachability.hpp"

#include <cstdint>

#include "net/tcp_connect.hpp"
#include "shell/console_url.hpp"

namespace kelv::console {

bool is_console_reachable(std::string_view url, std::chrono::milliseconds connect_limit) {
  const auto host_port = parse_host_port(url);
  if (!host_port) return false;
  // The resolver knows no "[::1]": an IPv6 literal goes without its brackets.
  std::string_view host = host_port->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An authority such as ":8080" or "[]" parses but leaves no host to resolve.
  if (host.empty()) return false;
  const auto resolved = resolve_tcp_addresses(host, host_port->port);
  const auto limit_ms = static_cast<std::uint64_t>(connect_limit.count());
  // The connect result is a temporary that ends with this statement, so the connection does not
  // outlive the call.
  return static_cast<bool>(connect_any_address(resolved.addresses, limit_ms).fd);
}

}  // namespace kelv::console
