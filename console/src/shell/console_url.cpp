/*
 * Turns the raw environment text into the URL to load, and splits a URL into the host and port to
 * connect to. choose_console_url picks the text and with_desktop_marker trims it and inserts the
 * marker, while parse_host_port works separately on a finished URL. The functions keep no state
 * and work on their argument alone.
 */
#include "shell/console_url.hpp"

#include "core/text.hpp"

namespace kelv::console {

namespace {

// One or more decimal digits, optionally after one "+", with a value that fits
// a port.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string with_desktop_marker(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::string(kDefaultConsoleUrl);
  if (contains(trimmed, kDesktopMarker)) return trimmed;
  const auto hash = trimmed.find('#');
  const std::string base = trimmed.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : trimmed.substr(hash);
  const char* separator = contains(base, "?") ? "&" : "?";
  return base + separator + std::string(kDesktopMarker) + fragment;
}

std::optional<HostPort> parse_host_port(std::string_view url) {
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (starts_with(url, "http://")) {
    rest = url.substr(7);
    default_port = 80;
  } else if (starts_with(url, "https://")) {
    rest = url.substr(8);
    default_port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // If the text after the last colon is no port, the whole authority becomes the host: "[::1]"
    // leaves "1]" here, so it keeps its brackets and gets the default port.
    if (auto port = port_number(authority.substr(colon + 1))) {
      return HostPort{std::string(authority.substr(0, colon)), *port};
    }
  } else if (port_number(authority)) {
    return std::nullopt;
  }
  return HostPort{std::string(authority), default_port};
}

std::string choose_console_url(const char* raw_value) {
  if (raw_value != nullptr) {
    const std::string_view value(raw_value);
    if (is_valid_utf8(value) && !trim_unicode(value).empty()) return with_desktop_marker(value);
  }
  return with_desktop_marker(kDefaultConsoleUrl);
}

}  // namespace kelv::console
