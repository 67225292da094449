// The diagnostic commands `http check` (is an HTTP endpoint up) and
// `net port-open` (does a TCP port accept connections). An unreachable target
// is data, not an error.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"
#include "net/tcp_connect.hpp"

namespace kelv {

// --url (required), --timeout-ms (default 1000, 50 to 30000).
// {"url","ok","status_code","host","port","path","error"}
Result<std::string> http_check_command(const Options& options);
// The same with the host's addresses from `resolve`.
Result<std::string> http_check_command(const Options& options, const AddressResolver& resolve);

// --host (default 127.0.0.1), --port (required), --timeout-ms (default 500,
// 50 to 10000). {"host","port","open","timeout_ms"}
Result<std::string> net_port_open_command(const Options& options);
// The same with the host's addresses from `resolve`; every address is tried.
Result<std::string> net_port_open_command(const Options& options, const AddressResolver& resolve);

}  // namespace kelv
