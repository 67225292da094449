// Whether the console's address accepts TCP connections.
#pragma once

#include <chrono>
#include <string_view>

namespace kelv::console {

inline constexpr std::chrono::milliseconds kReachabilityConnectLimit{350};

// True when a TCP connection to the URL's host and port succeeds within
// `connect_limit` (per resolved address); the connection is closed at once
// and nothing is sent. A URL without a usable host and port is never
// reachable. Safe on any thread.
bool is_console_reachable(std::string_view url,
                          std::chrono::milliseconds connect_limit = kReachabilityConnectLimit);

}  // namespace kelv::console
