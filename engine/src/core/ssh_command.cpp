/*
 * Builds the argument list of an ssh session and runs it under a deadline. A caller makes the line
 * with ssh_command and hands it to run_ssh_within, which has routed_ssh_command add the options
 * for jump hosts and then captures the output of the line that results. The "--" that ssh_command
 * puts before the destination is also the marker routed_ssh_command searches for, so the two must
 * stay in step.
 */
#include "core/ssh_command.hpp"

#include <algorithm>
#include <utility>

#include "core/ssh_route.hpp"

namespace kelv {

std::string ssh_destination(const std::string& host, const std::optional<std::string>& ssh_user) {
  if (ssh_user && !ssh_user->empty()) return *ssh_user + "@" + host;
  return host;
}

Command ssh_command(const std::string& host, const std::optional<std::string>& ssh_user,
                    std::uint64_t connect_timeout_secs, const std::vector<std::string>& remote_words) {
  std::vector<std::string> args{"-o",
                                "BatchMode=yes",
                                "-o",
                                "ConnectTimeout=" + std::to_string(connect_timeout_secs),
                                "-o",
                                "ServerAliveInterval=15",
                                "-o",
                                "ServerAliveCountMax=4",
                                "-o",
                                "StrictHostKeyChecking=accept-new",
                                "-o",
                                "ControlMaster=no",
                                "-o",
                                "ControlPath=none",
                                "-o",
                                "ControlPersist=no",
                                "--",
                                ssh_destination(host, ssh_user)};
  args.insert(args.end(), remote_words.begin(), remote_words.end());
  return Command("ssh", std::move(args));
}

namespace {

// The line as it is run: its jump hosts, if any, made explicit hops.
Result<Command> routed_ssh_command(const Command& plain, std::string_view spawn_error_code,
                                   const Deadline& deadline) {
  // Words before the first "--" are session options and the word after it is the destination; a
  // line without both is returned unchanged, with no configuration read.
  const auto end_of_options = std::find(plain.args.begin(), plain.args.end(), "--");
  if (end_of_options == plain.args.end() || end_of_options + 1 == plain.args.end()) return plain;
  const std::vector<std::string> session_options(plain.args.begin(), end_of_options);
  KELV_TRY(const auto proxy, ssh_jump_proxy_command(session_options, {"--", *(end_of_options + 1)},
                                                     ssh_config_reader(spawn_error_code, deadline)));
  if (!proxy) return plain;
  Command routed = plain;
  // An iterator into plain.args is not valid for the copy, so the position carries over as an
  // offset.
  const auto at = routed.args.begin() + (end_of_options - plain.args.begin());
  routed.args.insert(at, {"-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=" + *proxy});
  return routed;
}

}  // namespace

Result<ProcessOutput> run_ssh_within(const Command& plain, std::string_view spawn_error_code,
                                     const Deadline& deadline, RunOptions options) {
  auto routed = routed_ssh_command(plain, spawn_error_code, deadline);
  // Time that runs out during routing becomes a successful result with timed_out set, so callers
  // see one kind of time-out; other errors leave through KELV_TRY below.
  if (!routed.ok() && routed.error().code == kSshRouteOutOfTime) {
    ProcessOutput output;
    output.timed_out = true;
    return output;
  }
  KELV_TRY(const Command command, std::move(routed));
  return run_capture_within(command, spawn_error_code, deadline, std::move(options));
}

}  // namespace kelv
