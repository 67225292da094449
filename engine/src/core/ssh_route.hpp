// The jump hosts between the engine and a node, made explicit. ssh applies
// options given on its command line to the destination only: a ProxyJump
// hop is a second ssh that reads the user's configuration alone, so a
// "ControlMaster auto" with "ControlPersist" there leaves a master running
// after the engine's session. Here the route ssh would take is read from
// `ssh -G` (which prints the effective configuration and connects nowhere)
// and every hop becomes a ProxyCommand that runs ssh with the engine's own
// options, hop after hop, each still configured by the user's files for its
// own host (user, port, identity, its own ProxyJump).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.hpp"
#include "core/result.hpp"

namespace kelv {

// How many jump hosts one route may pass before it is refused (ssh itself
// would start hop after hop for a configuration that loops).
inline constexpr std::size_t kMaxSshJumpHops = 8;

// What routing needs of `ssh -G`: the host name and port the connection goes
// to, and the ProxyJump value when one applies; the login user and the host
// key alias fill in that value's tokens.
struct SshEffectiveConfig {
  std::string hostname;
  std::string port;
  std::optional<std::string> proxy_jump;
  std::string user;
  std::optional<std::string> host_key_alias;
};

// Reads the "keyword value" lines `ssh -G` prints; the first of each counts.
SshEffectiveConfig parse_ssh_effective_config(std::string_view text);

// One hop of a ProxyJump value: [user@]host[:port], an address holding a
// colon in brackets ([::1]:22), as `ssh -G` prints the last hop.
struct SshJumpHop {
  std::optional<std::string> user;
  std::string host;
  std::optional<std::string> port;
  bool operator==(const SshJumpHop&) const = default;
};

// ssh connects to the last hop of a ProxyJump list through the ones before
// it: the last, parsed, and the text before it (empty for one hop), or
// nothing when the last hop is not of that form.
struct SshJumpSplit {
  std::string before;
  SshJumpHop last;
  bool operator==(const SshJumpSplit&) const = default;
};
std::optional<SshJumpSplit> split_proxy_jump(std::string_view value);

// `ssh -G` run with these words (ssh options, "--", the destination): the
// effective configuration, nothing when ssh refuses the configuration or the
// destination (the session itself would fail the same way before it
// connects), or an error when `ssh -G` cannot run, or `kSshRouteOutOfTime`
// when the caller's time ran out while it read.
using SshConfigReader = std::function<Result<std::optional<SshEffectiveConfig>>(const std::vector<std::string>&)>;

// A part of a ProxyJump value as ssh uses it: once it has split the value,
// ssh replaces its tokens with those of the host the jump leads to ("%h"
// the host name, "%p" the port, "%r" the user, "%n" the destination as given
// (`destination_host`, without a user), "%k" the host key alias or else that
// destination, "%%" one "%"). Nothing for any other token or a "%" at the
// end, which ssh refuses.
std::optional<std::string> expand_proxy_jump_tokens(std::string_view text, const SshEffectiveConfig& config,
                                                    std::string_view destination_host);

// The command text for `-o ProxyCommand=` that reaches the destination of
// `target` (ssh words after the session options: "-l", "-p", "-J" as needed,
// "--", the destination) the way the user's configuration routes it, every
// hop an ssh with `session_options` and "-W [hostname]:port" of the host
// after it, the tokens of each ProxyJump value filled in as ssh fills them;
// nothing when that configuration names no ProxyJump (a ProxyCommand of the
// user's own stays theirs). Every word is quoted for the
// shell ssh runs it with and every "%" doubled, so no host, user or port,
// whatever it holds, changes what runs. A hop whose own `ssh -G` is refused
// is left as ssh would run it, so that it fails with ssh's own complaint.
// More than kMaxSshJumpHops hops: `ssh_route_unresolved`.
Result<std::optional<std::string>> ssh_jump_proxy_command(const std::vector<std::string>& session_options,
                                                          const std::vector<std::string>& target,
                                                          const SshConfigReader& read_config);

// The code of a route whose reading used up the time of the session it was
// read for. ssh_jump_proxy_command passes it on unchanged; the session's
// runner (core/ssh_command.hpp) reports it as that session's time-out, so it
// never reaches a result.
inline constexpr std::string_view kSshRouteOutOfTime = "ssh_route_out_of_time";

// The reader that runs `ssh -G` (found on PATH, as the session's ssh is):
// each run within what is left of `deadline`, and never longer than 30 s
// (`ssh_route_unresolved` when it takes that long: only a "Match exec" of the
// user's can keep it); a program that cannot start gives `spawn_error_code`.
SshConfigReader ssh_config_reader(std::string_view spawn_error_code, const Deadline& deadline);

}  // namespace kelv
