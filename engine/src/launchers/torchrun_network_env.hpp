// The network interface variables of a torchrun node container: the
// interface of this host that carries the node IP, found with `ip`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelv {

// The interface named on the first line of `ip -o -4 addr show` output that
// holds `node_ip` as a whole address (a word equal to it, or the word of the
// address with its prefix length, "10.0.0.1/24"). A matching line whose
// second word is only ":" is passed over; a matching line of one word ends
// the search without an interface.
std::optional<std::string> interface_for_address(std::string_view ip_output, std::string_view node_ip);

// Sets "GLOO_SOCKET_IFNAME" and "TP_SOCKET_IFNAME" to the interface of
// `node_ip`, each unless `env` already holds it. When both are there, `ip` is
// not run. An `ip` that cannot be started or fails leaves `env` as it was.
void populate_torchrun_network_env(nlohmann::json& env, const std::string& node_ip);

}  // namespace kelv
