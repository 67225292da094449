// The ssh client line of every program the engine runs on another host: the
// cluster node steps and checks, and the node probe. One place, so that every
// session has the same options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace kelv {

// ssh's own limit for reaching a node and logging in, in seconds.
inline constexpr std::uint64_t kSshConnectTimeoutSecs = 10;

// "user@host", or the bare host when the user is absent or empty.
std::string ssh_destination(const std::string& host, const std::optional<std::string>& ssh_user);

// ssh -o BatchMode=yes -o ConnectTimeout=N -o ServerAliveInterval=15
//     -o ServerAliveCountMax=4 -o StrictHostKeyChecking=accept-new
//     -o ControlMaster=no -o ControlPath=none -o ControlPersist=no
//     -- DESTINATION REMOTE_WORDS...
// No prompt ever waits for a person; a node that vanishes after login (the
// host dies, the network splits) leaves ssh nothing to read, and the
// keepalives end the session after about a minute of silence. They only
// detect a dead connection: a node that answers them but never ends its
// command is the caller's time limit to bound. Each session is a connection
// of its own: a user's configuration that shares or keeps a master
// connection ("ControlMaster auto", "ControlPersist") would leave a master
// running after the engine, or carry this session over one it did not start
// (and whose end it cannot see); options on the command line win over the
// configuration files. "--" keeps a destination that
// begins with "-" from being read as an ssh option. ssh joins the remote
// words with spaces into the line the node's login shell runs.
// Those options reach the destination only: a jump host that the user's
// configuration routes the node through (ProxyJump) would be reached by a
// second ssh that reads that configuration alone.
Command ssh_command(const std::string& host, const std::optional<std::string>& ssh_user,
                    std::uint64_t connect_timeout_secs, const std::vector<std::string>& remote_words);

// Runs a line of ssh_command to its end within `deadline`. When the user's
// configuration sends the destination through jump hosts, "-o
// ProxyUseFdpass=no -o ProxyCommand=..." before "--" reach them hop by hop
// with the same options (core/ssh_route.hpp), so no ssh of the session makes
// or uses a master; otherwise the line runs unchanged. `ssh -G` reads the
// configuration first, within the same deadline: the reads and the session
// share the caller's limit, and time that runs out while the route is read
// is the session's time-out (timed out, nothing started). A route that
// cannot be made: `ssh_route_unresolved`; ssh that cannot start:
// `spawn_error_code`. `options` as for run_capture, its time limit replaced.
Result<ProcessOutput> run_ssh_within(const Command& plain, std::string_view spawn_error_code,
                                     const Deadline& deadline, RunOptions options = {});

}  // namespace kelv
