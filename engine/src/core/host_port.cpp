/*
 * Builds "host:port" text, taking a colon in a host without a leading bracket as the sign of an
 * IPv6 literal.
 */
#include "core/host_port.hpp"

namespace kelv {

std::string host_port_text(std::string_view host, std::uint16_t port) {
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string text;
  if (bare_ipv6) text += '[';
  text += host;
  if (bare_ipv6) text += ']';
  return text + ":" + std::to_string(port);
}

}  // namespace kelv
