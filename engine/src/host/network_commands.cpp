/*
 * Runs two reachability checks and reports what they found as JSON. Each command comes as a pair:
 * the form with options alone passes resolve_tcp_addresses to the form that does the work, so a
 * caller can supply its own address lookup. A missing required option returns before any lookup or
 * connection.
 */
#include "host/network_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "net/http_client.hpp"
#include "core/json_text.hpp"
#include "net/tcp_connect.hpp"

namespace kelv {

namespace {

// An absent or unparsable number takes the default; the clamp follows.
std::uint64_t clamped_u64(const Options& options, std::string_view name, std::uint64_t fallback,
                          std::uint64_t low, std::uint64_t high) {
  // With the port check's limits, 10 becomes 50 and 99999 becomes 10000; the HTTP check allows up
  // to 30000.
  return std::clamp(arg_u64(options, name).value_or(fallback), low, high);
}

}  // namespace

Result<std::string> http_check_command(const Options& options) {
  return http_check_command(options, resolve_tcp_addresses);
}

Result<std::string> http_check_command(const Options& options, const AddressResolver& resolve) {
  auto url = arg_value(options, "--url");
  if (!url) return missing_option("--url");
  const std::uint64_t timeout_ms = clamped_u64(options, "--timeout-ms", 1000, 50, 30000);
  // The parsed parts are used for the host, port and path in the answer; the probe gets the URL
  // text itself. Parsing first means a refused URL ends the command before any connection.
  KELV_TRY(ParsedHttpUrl parsed, parse_http_url(*url));
  KELV_TRY(HttpProbeOutcome probe, http_probe_status(*url, timeout_ms, resolve));
  // Redirects count as up and are judged by their own status: 302 gives true, 404 and 500 give
  // false.
  const bool up = probe.status >= 200 && probe.status <= 399;
  return "{\"url\":" + json_str(*url) + ",\"ok\":" + (up ? "true" : "false") +
         ",\"status_code\":" + std::to_string(probe.status) + ",\"host\":" + json_str(parsed.host) +
         ",\"port\":" + std::to_string(parsed.port) + ",\"path\":" + json_str(parsed.path) +
         ",\"error\":" + json_str(probe.error) + "}";
}

Result<std::string> net_port_open_command(const Options& options) {
  return net_port_open_command(options, resolve_tcp_addresses);
}

Result<std::string> net_port_open_command(const Options& options, const AddressResolver& resolve) {
  const std::string host = arg_value(options, "--host").value_or("127.0.0.1");
  auto port = arg_u16(options, "--port");
  if (!port) return missing_option("--port");
  const std::uint64_t timeout_ms = clamped_u64(options, "--timeout-ms", 500, 50, 10000);

  const ResolveOutcome resolved = resolve(host, *port);
  // The descriptor is closed at once, going out of scope.
  const bool open = static_cast<bool>(connect_any_address(resolved.addresses, timeout_ms).fd);
  // timeout_ms is the value after clamping, so the caller sees the limit really used, not the one
  // asked for.
  return "{\"host\":" + json_str(host) + ",\"port\":" + std::to_string(*port) +
         ",\"open\":" + (open ? "true" : "false") + ",\"timeout_ms\":" + std::to_string(timeout_ms) +
         "}";
}

}  // namespace kelv
