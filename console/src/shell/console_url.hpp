// The console URL: the desktop marker, its host and port, and the choice made
// from the environment at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::console {

inline constexpr std::string_view kDefaultConsoleUrl = "http://127.0.0.1:1235/?desktop=1";
inline constexpr std::string_view kDesktopMarker = "desktop=1";

// The URL trimmed, with "desktop=1" added to its query (before any fragment)
// unless the text already holds it anywhere; blank text gives the default.
std::string with_desktop_marker(std::string_view text);

// The host as written in the URL (letter case and IPv6 brackets kept) and the
// port; the scheme's default port when none is given.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Nothing for anything but an "http://" or "https://" URL, and for an
// authority that is only a port number ("http://8080/").
std::optional<HostPort> parse_host_port(std::string_view url);

// The console URL from the raw value of KELVMANAGER_CONSOLE_URL (nullptr when
// unset): the value when it is valid UTF-8 and not blank, else the default,
// passed through with_desktop_marker.
std::string choose_console_url(const char* raw_value);

}  // namespace kelv::console
