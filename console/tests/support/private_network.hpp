// The window tests serve their backend stand-in on the console's own default
// address, 127.0.0.1:1235, which is also where a developer's running backend
// listens. The test program therefore takes a network of its own (a new
// network namespace with only its loopback up) where it may make one, and
// where it may not, it refuses to start while anything else holds the port.
#pragma once

#include <cstdint>
#include <string>

namespace kelv::testing {

// Moves this process (and every child it starts later) into a network
// namespace of its own with the loopback interface up. False with `why` set
// when the namespace cannot be made (not root, a sandbox that forbids it) or
// its loopback cannot be brought up.
bool enter_private_network(std::string& why);

// Empty when 127.0.0.1:`port` can be bound; otherwise why not, naming the port.
std::string loopback_port_taken(std::uint16_t port);

}  // namespace kelv::testing
