// Joins a host and a port into the "host:port" part of a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

// "10.0.0.5", 8265 gives "10.0.0.5:8265"; an IPv6 literal gets brackets
// ("fd00::5", 8265 gives "[fd00::5]:8265"); an already bracketed host stays as
// it is.
std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace kelv
