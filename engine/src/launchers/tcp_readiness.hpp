// Readiness of a server that is up once its port accepts a TCP connection
// (the Ray head).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelv {

// One attempt: resolves host:port and tries each address with `limit`; the
// first connection that succeeds is closed at once. Failures are no error.
bool tcp_port_accepts(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// Attempts every 500 ms (each with a 500 ms connect limit) until one succeeds
// or `timeout_secs` have passed; at least one attempt is made.
bool wait_for_tcp_port(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace kelv
