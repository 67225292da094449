// The one place where the engine reaches a cluster node: deciding whether a
// node is this host, running a node launcher there (in-process, or through
// the engine on the node over ssh with its result envelope read back),
// small shell checks on a remote target, and removing a container on a node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "launchers/node_step_guard.hpp"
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

// The node shell command: ssh (core/ssh_command.hpp, connect limit 10 s) to
// the target, running "sh" "-lc" and the script as one quoted word.
Command ssh_target_command(const std::string& host, const std::optional<std::string>& ssh_user,
                           const std::string& script);
Command ssh_cluster_node_command(const ClusterNodeRow& node, const std::string& script);

// How long one command on another node may run before it counts as lost,
// the reading of its ssh route included (core/ssh_command.hpp): the
// keepalives end a session whose node has vanished, not one whose engine
// or docker hangs while the connection lives. At the limit the local ssh is
// killed, and the node's side of the step sees its input end and ends too
// (launchers/node_step_guard.hpp); a node cut off from this host sees nothing
// and goes on until its own waits end, and a later removal of the container
// ends it there first.
using NodeStepLimit = std::chrono::seconds;

// The margin a command on another node gets beyond its own waits (a docker
// run that pulls a large image first): "--node-step-margin-secs", default
// 1800, 0 read as 1, at most 7200.
inline constexpr std::uint64_t kDefaultNodeStepMarginSecs = 1800;
inline constexpr std::uint64_t kMaxNodeStepMarginSecs = 7200;

// How long one node step may take: `own_wait_secs` (the launcher's
// readiness wait, 0 for a removal) plus the margin.
NodeStepLimit node_step_limit(const Options& option_words,
                              std::uint64_t own_wait_secs);

// Runs the script on the target; any non-zero exit gives `code` with
// `message`, then ": " and the node's error text (standard error, else
// standard output) when there is one. ssh that cannot start: ssh_unavailable.
// A check that outlives `limit` fails the same way, the text saying so.
Result<void> run_remote_check(const std::string& host, const std::optional<std::string>& ssh_user,
                              const std::string& script, std::string_view code,
                              std::string_view message, NodeStepLimit limit);

// The script of such a step: the docker command runs in the background of
// the node's shell while a second one reads the shell's input (the caller's
// ssh) to its end. When the docker command ends first, that is the step's
// outcome. When the input ends first, the caller has gone: the docker
// command is terminated, and once it has ended the container it was making
// is removed, then the step fails.
std::string docker_step_ending_with_caller_script(const std::vector<std::string>& docker_words,
                                                  const std::string& container_name);

// A step that makes a container on the target: the docker command words run
// by the node's shell, ended there with the container removed when this
// process gives up on it (its limit, a signal, its end), as a node's engine
// ends its step; otherwise the outcome of run_remote_check.
Result<void> run_remote_container_step(const std::string& host, const std::optional<std::string>& ssh_user,
                                       const std::vector<std::string>& docker_words,
                                       const std::string& container_name, std::string_view code,
                                       std::string_view message, NodeStepLimit limit);

// Runs an internal command (group, verb, options) of the node launchers
// in-process and parses its launcher result.
Result<nlohmann::json> dispatch_internal_engine_command(const std::vector<std::string>& words);

// The launcher result of an internal command run for `node`: in-process
// when force_local is set (a dry run) or the node is this host (then under
// the node step's lock and mark, launchers/node_step_guard.hpp: a removal of
// its container here ends it, node_step_ended, and it does not begin after a
// removal by a command that began later, node_step_superseded), otherwise by the engine
// on the node (KELV_ENGINE_REMOTE_BIN, default "kelv-engine") over ssh,
// which is ended at `limit` (remote_engine_command_timed_out, naming the
// node, as a lost reply is). The node's engine is given "--end-with-stdin"
// and ssh an input held open here, so that the step ends on the node, its
// container removed, when this process gives up on it however it does.
// With `began` (when the calling command began) it is also given
// "--caller-began-at" and that moment: the step then does not begin on the
// node once a command that began later has removed its container there.
// The guard's words come before the step's; a step its lock, pid or the
// removal's mark cannot guard there (or here) does not begin:
// node_step_unguarded, naming the node, the path and the reason. A node
// engine whose reply lacks the guard's line does not guard:
// node_engine_outdated, naming the node.
Result<nlohmann::json> execute_engine_on_node(
    const ClusterNodeRow& node, const std::vector<std::string>& words, bool force_local,
    NodeStepLimit limit, const std::optional<CommandBegan>& began = std::nullopt);

// Reads a remote engine's standard output: the whole trimmed text as one
// envelope, else its last non-blank line (a login shell may print a banner
// before it). "ok" true gives "data" (or {}). A reply that is not JSON is
// json_decode_failed naming the node.
Result<nlohmann::json> remote_envelope_data(std::string_view stdout_bytes, std::string_view node_id);

// docker rm -f NAME on the node, everything it runs within `limit`
// together; a container that does not exist is fine. A step on the node still making
// that container is ended first and waited for (up to half the limit, at
// most 60 s). With `began` (when the removing command began), the removal
// first leaves its mark on the node, this host included, so that a step of
// that container sent by an earlier command and not begun yet never begins.
// When the removal's answer is a failure (its reply lost, the limit
// reached), the container is looked for first: one that is gone was removed,
// when no step holds its lock there and the removal's mark is there.
// A step still in flight after that wait, or a lock or mark that cannot be
// made, written or read there (no absolute HOME, no flock, a full disk):
// node_step_unguarded, naming the node, and nothing is removed.
Result<void> remove_container_on_node(const ClusterNodeRow& node, const std::string& name,
                                      NodeStepLimit limit,
                                      const std::optional<CommandBegan>& began = std::nullopt);

// {"component","container_name","node_id","status"}: "planned" in a dry run
// (nothing run), else "stopped" after the removal.
Result<nlohmann::json> stop_container_step(const ClusterNodeRow& node, const std::string& name,
                                           std::string_view component, bool dry_run,
                                           NodeStepLimit limit,
                                           const std::optional<CommandBegan>& began = std::nullopt);

}  // namespace kelv
