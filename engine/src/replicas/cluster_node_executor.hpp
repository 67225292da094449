// The one place where the engine reaches a cluster node: deciding whether a
// node is this host, running a node launcher there (in-process, or through
// the engine on the node over ssh with its result envelope read back),
// small shell checks on a remote target, and removing a container on a node.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/result.hpp"
#include "store/state_store.hpp"

namespace kelv {

// The engine's command name on other nodes when KELV_ENGINE_REMOTE_BIN is unset.
inline constexpr const char* kDefaultRemoteEngine = "kelv-engine";

// True for a host that is empty, "127.0.0.1" or "localhost" (any letter case)
// once trimmed of white space; every other address names another node.
bool cluster_node_is_local(std::string_view host);

// The node's address for Ray: rdma_host when set and not blank, else host,
// trimmed. Both blank: cluster_node_missing_host.
Result<std::string> cluster_node_ray_host(const ClusterNodeRow& node);

// "user@host", or the bare host when the user is absent or empty.
std::string ssh_target(const std::string& host, const std::optional<std::string>& ssh_user);

// ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15
//     -o ServerAliveCountMax=4 -o StrictHostKeyChecking=accept-new
//     -- TARGET sh -lc 'SCRIPT'
// "--" keeps a host or user from the database that begins with "-" from
// being read as an ssh option.
Command ssh_target_command(const std::string& host, const std::optional<std::string>& ssh_user,
                           const std::string& script);
Command ssh_cluster_node_command(const ClusterNodeRow& node, const std::string& script);

// Runs the script on the target; any non-zero exit gives `code` with
// `message`, then ": " and the node's error text (standard error, else
// standard output) when there is one. ssh that cannot start: ssh_unavailable.
Result<void> run_remote_check(const std::string& host, const std::optional<std::string>& ssh_user,
                              const std::string& script, std::string_view code,
                              std::string_view message);

// Runs an internal command (group, verb, options) of the node launchers
// in-process and parses its launcher result.
Result<nlohmann::json> dispatch_internal_engine_command(const std::vector<std::string>& words);

// The launcher result of an internal command run for `node`: in-process
// when force_local is set or the node is this host, otherwise by the engine
// on the node (KELV_ENGINE_REMOTE_BIN, default "kelv-engine") over ssh.
Result<nlohmann::json> execute_engine_on_node(const ClusterNodeRow& node,
                                              const std::vector<std::string>& words,
                                              bool force_local);

// Reads a remote engine's standard output: the whole trimmed text as one
// envelope, else its last non-blank line (a login shell may print a banner
// before it). "ok" true gives "data" (or {}).
Result<nlohmann::json> remote_envelope_data(std::string_view stdout_bytes);

// docker rm -f NAME on the node; a container that does not exist is fine.
Result<void> remove_container_on_node(const ClusterNodeRow& node, const std::string& name);

// {"component","container_name","node_id","status"}: "planned" in a dry run
// (nothing run), else "stopped" after the removal.
Result<nlohmann::json> stop_container_step(const ClusterNodeRow& node, const std::string& name,
                                           std::string_view component, bool dry_run);

}  // namespace kelv
