#include "replicas/cluster_node_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/deadline.hpp"
#include "core/shell_quote.hpp"
#include "core/unique_fd.hpp"
#include "core/ssh_command.hpp"
#include "core/text.hpp"
#include "launchers/distributed_vllm_launcher.hpp"
#include "launchers/node_step_guard.hpp"
#include "launchers/ray_launchers.hpp"
#include "launchers/sglang_node_launcher.hpp"
#include "launchers/torchrun_launcher.hpp"

namespace kelv {

namespace {

using Launcher = Result<std::string> (*)(const Options&);

struct InternalCommand {
  std::string_view group;
  std::string_view verb;
  Launcher launcher;
};

// "sglang start-node" has no command-line verb: a node asked for it over
// ssh answers with its usage error.
constexpr InternalCommand kInternalCommands[] = {
    {"ray", "start-head", ray_start_head},
    {"ray", "start-worker", ray_start_worker},
    {"vllm", "start-distributed", vllm_start_distributed},
    {"sglang", "start-node", sglang_start_node},
    {"torchrun", "start-node", torchrun_start_node},
};

std::string remote_engine_program() {
  const char* value = std::getenv("KELV_ENGINE_REMOTE_BIN");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return kDefaultRemoteEngine;
}

// The node's error text: standard error, else standard output.
std::string node_error_text(const ProcessOutput& output) {
  std::string text = command_output_text(output.stderr_bytes);
  if (text.empty()) text = command_output_text(output.stdout_bytes);
  return text;
}

// The one JSON value a node's engine wrote on standard output: the whole
// output, else its last line that is not blank (a login shell may print
// before it).
Result<nlohmann::json> node_reply_value(std::string_view stdout_bytes, std::string_view node_id) {
  const std::string reply = trim_unicode(utf8_lossy(stdout_bytes));
  auto parsed = parse_json_text(reply, "json_decode_failed");
  if (parsed.ok()) return parsed;
  std::string last;
  for (const auto& line : split_lines(reply)) {
    std::string trimmed = trim_unicode(line);
    if (!trimmed.empty()) last = std::move(trimmed);
  }
  auto from_last = parse_json_text(last, "json_decode_failed");
  if (from_last.ok()) return from_last;
  return EngineError::make("json_decode_failed", "reply of the remote kelv-engine on " + std::string(node_id) +
                                                     " is not JSON: " + parsed.error().message);
}

// The text member `key` of a failure envelope's "error", if there is one,
// bounded as any other program's output is (command_output_text: its last
// 4000 characters): a node's reply may hold a text of any size, and it goes
// into the caller's envelope and every row's last_error.
std::optional<std::string> envelope_error_text(const nlohmann::json& envelope, const char* key) {
  if (!envelope.is_object()) return std::nullopt;
  auto error = envelope.find("error");
  if (error == envelope.end() || !error->is_object()) return std::nullopt;
  auto text = error->find(key);
  if (text == error->end() || !text->is_string()) return std::nullopt;
  return command_output_text(text->get_ref<const std::string&>());
}

// Why the engine of a node failed: the code and message of the failure
// envelope it wrote on standard output ("CODE: MESSAGE"); what it wrote on
// standard error when no such envelope came (ssh's own failures, a guard
// that refused the step).
std::string node_engine_failure_text(std::string_view envelope_out, std::string_view stderr_bytes) {
  const auto envelope = node_reply_value(envelope_out, "");
  if (envelope.ok()) {
    const auto code = envelope_error_text(*envelope, "code");
    const auto message = envelope_error_text(*envelope, "message");
    if (code && message) return *code + ": " + *message;
    if (code || message) return code ? *code : *message;
  }
  return command_output_text(stderr_bytes);
}

// Before NAME is removed on a node (this host or another): with `began`,
// it first leaves the removal's mark (launchers/node_step_guard.hpp),
// keeping a later one already there: a step of NAME that takes its lock
// from then on sees it and, sent by a command that began earlier, does not
// begin. Only then does it look at the lock: a node step still making that
// container (its lock held) is asked to end, and waited for up to
// `wait_secs`; it removes what it made before it lets go. So no step sent by
// a command that began before this removal's makes the container after it.
// The pid in the lock is signalled only when that process has the lock file
// open: a file left by a step that was killed may name a pid now used by
// some other process of the user, read while the lock is held by another
// removal's look at it or by a step that has not written its own pid yet
// (such a step reads the mark after it wrote its pid, so it sees this
// removal's mark and does not begin).
// What cannot be done (no absolute HOME, no flock, a mark that cannot be
// written and read back, a lock that cannot be looked at, a step that has
// not ended within the wait) ends the script with kRemovalUnguardedExit and
// the path and the reason on standard error: the removal is not made.
std::string removal_prelude_script(const std::string& name, std::uint64_t wait_secs,
                                   const std::optional<CommandBegan>& began) {
  const std::string unguarded = std::to_string(kRemovalUnguardedExit);
  std::string script = "g() { printf '%s\\n' \"$1\" >&2; exit " + unguarded + "; }; "
                       "case \"$HOME\" in /*) ;; '') g '$HOME: HOME is not set';; "
                       "*) g \"\\$HOME: HOME is not an absolute path ($HOME)\";; esac; "
                       "command -v flock >/dev/null 2>&1 || g 'flock is not installed, so no step can be looked for'; "
                       "l=" + node_step_lock_shell_path(name) + "; ";
  const auto mark = node_step_removal_mark_shell_path(name);
  if (began && mark) {
    const std::string boot = shell_quote(began->boot_id);
    const std::string nanos = std::to_string(began->nanos);
    const std::string line = shell_quote(began->boot_id + " " + nanos);
    script += "m=" + *mark + "; d=${m%/*}; e=$( (umask 077; mkdir -p \"$d\") 2>&1 ) || g \"$d: $e\"; "
              "e=$( { flock -x 9 && if read -r b n <&9 && [ \"$b\" = " + boot + " ] && [ \"$n\" -ge " + nanos +
              " ] 2>/dev/null; then :; else printf '%s\\n' " + line + " >\"$m\" && read -r b n <\"$m\" && "
              "[ \"$b $n\" = " + line + " ]; fi; } 2>&1 9<>\"$m\" ) || "
              "g \"$m: the removal's mark cannot be written${e:+: $e}\"; ";
  }
  return script +
         "if [ -e \"$l\" ]; then e=$(flock -n -E 200 \"$l\" true 2>&1); r=$?; "
         "if [ $r = 200 ]; then p=$(cat \"$l\") || g \"$l: the step's pid cannot be read\"; "
         "case \"$p\" in ''|*[!0-9]*) ;; *) "
         "for f in /proc/\"$p\"/fd/*; do if [ \"$f\" -ef \"$l\" ]; then kill -TERM \"$p\" 2>/dev/null; break; fi; "
         "done;; esac; "
         "e=$(flock -w " + std::to_string(wait_secs) + " -E 200 \"$l\" true 2>&1); r=$?; "
         "[ $r = 200 ] && g \"$l: the step in flight did not end within " + std::to_string(wait_secs) + " s\"; fi; "
         "[ $r = 0 ] || g \"$l: cannot be locked${e:+: $e}\"; fi; ";
}

// The removal on another node: the prelude, then NAME removed; docker's "No
// such container" counts as done, any other failure exits 1 with docker's
// words on standard error.
std::string remote_remove_script(const std::string& name, std::uint64_t wait_secs,
                                 const std::optional<CommandBegan>& began) {
  return removal_prelude_script(name, wait_secs, began) + "out=$(docker rm -f " + shell_quote(name) +
         " 2>&1) || { case \"$out\" in *'No such container'*) exit 0;; esac; "
         "printf '%s\\n' \"$out\" >&2; exit 1; }";
}

// Prints "absent" when docker knows no such container and the removal is
// guarded there all the same: no step holds the container's lock and, with
// `began`, the removal's mark (or a later one) is on the node, so that no
// step sent earlier begins; "present" when docker knows it. Anything that
// cannot be told (no absolute HOME, a lock held or that cannot be looked at,
// no mark) prints another word. Any other answer of docker exits 1 with its
// words on standard error.
std::string container_presence_script(const std::string& name, const std::optional<CommandBegan>& began) {
  std::string guarded = "case \"$HOME\" in /*) ;; *) echo unguarded; exit 0;; esac; l=" +
                        node_step_lock_shell_path(name) +
                        "; if [ -e \"$l\" ]; then flock -n \"$l\" true 2>/dev/null || { echo in-flight; exit 0; }; fi; ";
  const auto mark = node_step_removal_mark_shell_path(name);
  if (began && mark) {
    guarded += "m=" + *mark + "; { read -r b n <\"$m\" && [ \"$b\" = " + shell_quote(began->boot_id) +
               " ] && [ \"$n\" -ge " + std::to_string(began->nanos) + " ]; } 2>/dev/null || { echo unmarked; exit 0; }; ";
  }
  return "out=$(docker inspect --format '{{.Id}}' " + shell_quote(name) +
         " 2>&1) && { echo present; exit 0; }; case \"$out\" in *'No such object'*|*'No such "
         "container'*) " + guarded + "echo absent; exit 0;; esac; printf '%s\\n' \"$out\" >&2; exit 1";
}

// The longest a removal waits for a node step still in flight to end.
constexpr std::uint64_t kMaxStepLockWaitSecs = 60;

// The whole of one node step: everything it runs, and the reading of its
// ssh route, within the step's limit.
Deadline step_deadline(NodeStepLimit limit) {
  return Deadline(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// The launcher of an internal command (group, verb, options); nothing for
// one outside the table.
Launcher internal_launcher(const std::vector<std::string>& words) {
  if (words.size() >= 2) {
    for (const auto& entry : kInternalCommands) {
      if (words[0] == entry.group && words[1] == entry.verb) return entry.launcher;
    }
  }
  return nullptr;
}

EngineError unsupported_internal_command() {
  return EngineError::make("unsupported_internal_command", "unsupported internal engine command");
}

// Runs ssh with its standard input a pipe held open here until the step's
// answer is in: the node sees that input end however this process gives up
// (the limit, a signal, its own end, KILL included), since a session
// without a terminal gets no hang-up.
Result<ProcessOutput> run_holding_input_open(const Command& ssh, const Deadline& deadline) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return os_error("ssh_unavailable", errno);
  const UniqueFd held_open(channel[1]);
  const UniqueFd ssh_input(channel[0]);
  RunOptions options;
  options.stdin_fd = ssh_input.get();
  return run_ssh_within(ssh, "ssh_unavailable", deadline, options);
}

// Runs an ssh line of ssh_target_command to its end within the deadline.
Result<ProcessOutput> run_node_shell(const Command& ssh, const Deadline& deadline) {
  return run_ssh_within(ssh, "ssh_unavailable", deadline);
}

// True only for a clear "absent" from the node's presence script.
bool node_says_absent(const Result<ProcessOutput>& output) {
  return output.ok() && output->exit_code == 0 && !output->timed_out &&
         trim_ascii(output->stdout_bytes) == "absent";
}

std::string timed_out_text(NodeStepLimit limit) {
  return "no answer within " + std::to_string(limit.count()) + " s";
}

// The wait for a step in flight leaves the removal itself part of the limit.
std::uint64_t step_lock_wait_secs(NodeStepLimit limit) {
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(limit.count()) / 2, 1, kMaxStepLockWaitSecs);
}

// A removal of NAME on a node whose lock or mark cannot be made, written or
// read: it is not made.
EngineError removal_unguarded(const std::string& name, const std::string& node_id, const std::string& text) {
  return EngineError::make("node_step_unguarded",
                           "removal of " + name + " on " + node_id + " cannot be guarded, so it was not made" +
                               (text.empty() ? std::string() : ": " + text));
}

// The removal on this host: the same prelude as on another node, run by
// this host's shell (a step of this host's engine takes the same lock and
// reads the same mark), then docker itself, all within the one limit. A
// prelude that fails ends the removal before docker.
Result<void> remove_local_container(const std::string& name, const std::string& node_id, NodeStepLimit limit,
                                    const std::optional<CommandBegan>& began) {
  const Deadline deadline = step_deadline(limit);
  KELV_TRY(auto prelude,
           run_capture_within(Command("sh", {"-c", removal_prelude_script(name, step_lock_wait_secs(limit), began)}),
                              "docker_unavailable", deadline));
  if (prelude.exit_code != 0 || prelude.timed_out) {
    return removal_unguarded(name, node_id,
                             prelude.timed_out ? timed_out_text(limit) : command_output_text(prelude.stderr_bytes));
  }
  KELV_TRY(auto output, run_capture_within(Command("docker", {"rm", "-f", name}), "docker_unavailable", deadline));
  if (output.exit_code == 0 && !output.timed_out) return Ok{};
  const std::string err =
      output.timed_out ? timed_out_text(limit) : command_output_text(output.stderr_bytes);
  if (contains(err, "No such container")) return Ok{};
  // Looked for before the removal counts as failed, as on a remote node,
  // in what is left of the limit.
  auto looked = run_capture_within(Command("docker", {"inspect", "--format", "{{.Id}}", name}),
                                   "docker_unavailable", deadline);
  if (looked.ok() && !looked->timed_out && looked->exit_code != 0) {
    const std::string answer = command_output_text(looked->stderr_bytes);
    if (contains(answer, "No such object") || contains(answer, "No such container")) return Ok{};
  }
  return EngineError::make("docker_rm_failed", "docker rm -f " + name + " failed: " + err);
}

// A node step that could not be guarded there, so did not begin.
EngineError node_step_unguarded(const std::string& node_id, const std::string& detail) {
  return EngineError::make("node_step_unguarded",
                           "node step on " + node_id + " cannot be guarded, so it did not begin: " + detail);
}

// A node engine's standard output read for its guard's line: whether it
// came, or the guard's refusal (the path and the reason), and what followed
// it (the envelope).
struct GuardedReply {
  bool guarded = false;
  std::optional<std::string> unguarded;
  std::string after;
};

GuardedReply read_guarded_reply(std::string_view out) {
  GuardedReply reply;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = trim_ascii(out.substr(at, end - at));
    at = end + 1;
    if (line == kNodeStepGuardedLine) {
      reply.guarded = true;
      if (at < out.size()) reply.after = std::string(out.substr(at));
      return reply;
    }
    if (starts_with(line, kNodeStepUnguardedLine)) {
      reply.unguarded = line.substr(kNodeStepUnguardedLine.size());
      return reply;
    }
  }
  return reply;
}

// True when the output is an engine's result envelope (of success or not).
bool is_engine_envelope(std::string_view out) {
  auto read = remote_envelope_data(out, "");
  return read.ok() || read.error().code != "json_decode_failed";
}

// The failure envelope of a node's engine that refused the command as no
// node step (it ran nothing of it): its message; nothing for any other reply.
std::optional<std::string> refusal_as_no_node_step(std::string_view out) {
  const auto parsed = parse_json_text(trim_unicode(utf8_lossy(out)), "json_decode_failed");
  if (!parsed.ok() || envelope_error_text(*parsed, "code") != "not_a_node_step") return std::nullopt;
  return envelope_error_text(*parsed, "message");
}

// A check's outcome: exit 0 in time, else `code` with `message` and the
// node's text.
Result<void> remote_check_outcome(const ProcessOutput& output, std::string_view code, std::string_view message,
                                  NodeStepLimit limit) {
  if (output.exit_code == 0 && !output.timed_out) return Ok{};
  const std::string text = output.timed_out ? timed_out_text(limit) : node_error_text(output);
  std::string full(message);
  if (!text.empty()) full += ": " + text;
  return EngineError::make(std::string(code), std::move(full));
}

}  // namespace

NodeStepLimit node_step_limit(const Options& option_words,
                              std::uint64_t own_wait_secs) {
  std::uint64_t margin = kDefaultNodeStepMarginSecs;
  if (auto text = arg_value(option_words, "--node-step-margin-secs")) {
    if (auto n = parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max())) margin = *n;
  }
  margin = std::clamp<std::uint64_t>(margin, 1, kMaxNodeStepMarginSecs);
  return NodeStepLimit(static_cast<NodeStepLimit::rep>(own_wait_secs + margin));
}

bool cluster_node_is_local(std::string_view host) {
  const std::string trimmed = trim_unicode(host);
  return trimmed.empty() || trimmed == "127.0.0.1" || to_lower_ascii(trimmed) == "localhost";
}

Result<std::string> cluster_node_ray_host(const ClusterNodeRow& node) {
  if (node.rdma_host) {
    std::string rdma = trim_unicode(*node.rdma_host);
    if (!rdma.empty()) return rdma;
  }
  std::string host = trim_unicode(node.host);
  if (host.empty())
    return EngineError::make("cluster_node_missing_host", "cluster node host is empty");
  return host;
}

Command ssh_target_command(const std::string& host, const std::optional<std::string>& ssh_user,
                           const std::string& script) {
  return ssh_command(host, ssh_user, kSshConnectTimeoutSecs, {"sh", "-lc", shell_quote(script)});
}

Command ssh_cluster_node_command(const ClusterNodeRow& node, const std::string& script) {
  return ssh_target_command(node.host, node.ssh_user, script);
}

Result<void> run_remote_check(const std::string& host, const std::optional<std::string>& ssh_user,
                              const std::string& script, std::string_view code,
                              std::string_view message, NodeStepLimit limit) {
  KELV_TRY(auto output, run_node_shell(ssh_target_command(host, ssh_user, script), step_deadline(limit)));
  return remote_check_outcome(output, code, message, limit);
}

std::string docker_step_ending_with_caller_script(const std::vector<std::string>& docker_words,
                                                  const std::string& container_name) {
  return "exec 3<&0 </dev/null; " + shell_join(docker_words) +
         " & p=$!; (while read -r _ <&3; do :; done; kill -TERM \"$p\" 2>/dev/null; exit 7) & w=$!; "
         "exec 3<&-; wait \"$p\"; s=$?; kill \"$w\" 2>/dev/null; wait \"$w\" 2>/dev/null; "
         "if [ $? = 7 ]; then docker rm -f " + shell_quote(container_name) +
         " >/dev/null 2>&1; echo 'the caller went away; the step was ended' >&2; exit 1; fi; exit $s";
}

Result<void> run_remote_container_step(const std::string& host, const std::optional<std::string>& ssh_user,
                                       const std::vector<std::string>& docker_words,
                                       const std::string& container_name, std::string_view code,
                                       std::string_view message, NodeStepLimit limit) {
  KELV_TRY(auto output, run_holding_input_open(ssh_target_command(host, ssh_user,
                                                                  docker_step_ending_with_caller_script(
                                                                      docker_words, container_name)),
                                               step_deadline(limit)));
  return remote_check_outcome(output, code, message, limit);
}


Result<nlohmann::json> dispatch_internal_engine_command(const std::vector<std::string>& words) {
  const Launcher launcher = internal_launcher(words);
  if (launcher == nullptr) return unsupported_internal_command();
  KELV_TRY(auto text, launcher(Options(words.begin() + 2, words.end())));
  return parse_json_text(text, "json_decode_failed");
}

Result<nlohmann::json> remote_envelope_data(std::string_view stdout_bytes, std::string_view node_id) {
  KELV_TRY(const nlohmann::json envelope, node_reply_value(stdout_bytes, node_id));
  if (envelope.is_object()) {
    auto ok = envelope.find("ok");
    if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = envelope.find("data");
      return data == envelope.end() ? nlohmann::json::object() : *data;
    }
  }
  if (auto message = envelope_error_text(envelope, "message")) {
    return EngineError::make("remote_engine_error", std::move(*message));
  }
  return EngineError::make("remote_engine_error", "remote engine returned error");
}

Result<nlohmann::json> execute_engine_on_node(const ClusterNodeRow& node,
                                              const std::vector<std::string>& words,
                                              bool force_local, NodeStepLimit limit,
                                              const std::optional<CommandBegan>& began) {
  if (force_local) return dispatch_internal_engine_command(words);
  if (cluster_node_is_local(node.host)) {
    // A step here holds the same lock and reads the same mark as a step sent
    // to another node's engine.
    const Launcher launcher = internal_launcher(words);
    if (launcher == nullptr) return unsupported_internal_command();
    const Options options(words.begin() + 2, words.end());
    auto text = run_local_node_step(arg_value(options, "--name"), began, [&] { return launcher(options); });
    if (!text.ok() && text.error().code == "node_step_unguarded") {
      return node_step_unguarded(node.id, text.error().message);
    }
    if (!text.ok()) return std::move(text).error();
    return parse_json_text(*text, "json_decode_failed");
  }

  // The node's engine ends its step when its standard input ends, and does
  // not begin it after a removal by a later command, nor unguarded.
  std::vector<std::string> script_words{remote_engine_program()};
  for (auto& word : guarded_node_step_words(words, began)) script_words.push_back(std::move(word));
  KELV_TRY(auto output, run_holding_input_open(ssh_cluster_node_command(node, shell_join(script_words)),
                                               step_deadline(limit)));
  if (output.timed_out) {
    return EngineError::make("remote_engine_command_timed_out",
                             "remote kelv-engine command on " + node.id + " gave " +
                                 timed_out_text(limit));
  }
  const GuardedReply reply = read_guarded_reply(output.stdout_bytes);
  if (reply.unguarded) return node_step_unguarded(node.id, command_output_text(*reply.unguarded));
  // An engine that answered without its guard's line runs steps unguarded
  // (one from before the guard refuses the guard's words as no command).
  if (const auto refused = reply.guarded ? std::nullopt : refusal_as_no_node_step(output.stdout_bytes)) {
    return EngineError::make("remote_engine_command_failed",
                             "remote kelv-engine command failed on " + node.id + ": " + *refused);
  }
  if (!reply.guarded && (output.exit_code == 0 || is_engine_envelope(output.stdout_bytes))) {
    return EngineError::make("node_engine_outdated",
                             "the kelv-engine on " + node.id +
                                 " does not guard node steps and must be updated before steps run there");
  }
  if (output.exit_code != 0) {
    return EngineError::make("remote_engine_command_failed",
                             "remote kelv-engine command failed on " + node.id + ": " +
                                 node_engine_failure_text(reply.after, output.stderr_bytes));
  }
  return remote_envelope_data(reply.after, node.id);
}

Result<void> remove_container_on_node(const ClusterNodeRow& node, const std::string& name,
                                      NodeStepLimit limit,
                                      const std::optional<CommandBegan>& began) {
  if (cluster_node_is_local(node.host)) return remove_local_container(name, node.id, limit, began);
  // The removal and the look for the container after it share the limit.
  const Deadline deadline = step_deadline(limit);
  const auto node_shell = [&](const std::string& script) {
    return run_node_shell(ssh_cluster_node_command(node, script), deadline);
  };
  KELV_TRY(auto output, node_shell(remote_remove_script(name, step_lock_wait_secs(limit), began)));
  if (output.exit_code == 0 && !output.timed_out) return Ok{};
  if (output.exit_code == kRemovalUnguardedExit && !output.timed_out) {
    return removal_unguarded(name, node.id, command_output_text(output.stderr_bytes));
  }
  // The removal may have gone through with only its answer lost (the session
  // ended, the node stopped answering): a container that is gone, with no
  // step in flight and the removal's mark left, is removed.
  if (node_says_absent(node_shell(container_presence_script(name, began)))) return Ok{};
  std::string message = "remote docker rm -f " + name + " failed on " + node.id;
  const std::string text = output.timed_out ? timed_out_text(limit) : node_error_text(output);
  if (!text.empty()) message += ": " + text;
  return EngineError::make("remote_docker_rm_failed", std::move(message));
}

Result<nlohmann::json> stop_container_step(const ClusterNodeRow& node, const std::string& name,
                                           std::string_view component, bool dry_run,
                                           NodeStepLimit limit,
                                           const std::optional<CommandBegan>& began) {
  if (!dry_run) KELV_CHECK(remove_container_on_node(node, name, limit, began));
  return nlohmann::json{{"component", component},
                        {"container_name", name},
                        {"node_id", node.id},
                        {"status", dry_run ? "planned" : "stopped"}};
}

}  // namespace kelv
