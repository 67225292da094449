// A node step run for the engine of another host: the engine's words
// "--end-with-stdin" (and "--caller-began-at" with its moment), then the
// launcher words, sent over ssh. Only the launchers a replica sends there
// run after those words (`is_node_step_command`); any other command is
// refused before anything of it runs (`not_a_node_step`). The guard words come first so that an
// engine that does not guard (one from before the guard, which ignores
// option words it does not know) refuses the command as unknown instead of
// running the step unguarded. The calling engine holds this process's
// standard input open for as long as it waits for the step; when it gives up
// (its limit, a signal, its own end, however it ends), ssh goes and the input
// reaches its end. There is no terminal, so no hang-up comes: the end of the
// input is the only news the node gets.
//
// The process splits in two. The worker runs the command as usual, its
// standard input on the null device. The guard watches the input, the
// worker and its own ending signals (TERM, INT, HUP, QUIT); when the input
// ends or a signal comes while the worker runs, it terminates the worker
// (whose children end with it), removes the container named by "--name"
// (not for a dry run, which makes none),
// and only then exits. While the step runs, the guard holds the step's lock
// on the node (`node_step_lock_shell_path`), holding its pid: a removal of
// that container on the node first asks the holder to end and waits for it,
// so that no container appears after the removal.
//
// A step that was sent but has not taken its lock yet (ssh still connecting,
// the node's engine not started) holds nothing a removal could find. So the
// calling engine also says when its command began ("--caller-began-at"),
// and a removal leaves a mark beside the lock, before it looks at the lock,
// saying when the command that removes began (`node_step_removal_mark_shell_path`).
// Once it holds its lock, a step whose command began before the latest such
// removal does not begin: whatever removed its container was meant to remove
// it, and nothing of it may appear after that removal.
//
// A step runs only guarded. When the lock, its pid or the mark cannot be
// made, written or read (no absolute HOME, a folder that cannot be made or
// written, a full disk, a file system without locks), the step does not
// begin: the guard prints `kNodeStepUnguardedLine`, the path and the reason
// on its standard output, and exits 1. Once guarded, and before the worker
// starts, it prints `kNodeStepGuardedLine`: a reply without it comes from an
// engine that does not guard, and the caller refuses it.
//
// A step for a node that is this host runs in-process
// (`run_local_node_step`) under the same lock and mark: the engine itself is
// the caller there, and the launcher runs in a worker of its own that the
// lock names, so that the same removal, run here, ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

inline constexpr std::string_view kEndWithStdinFlag = "--end-with-stdin";
inline constexpr std::string_view kCallerBeganFlag = "--caller-began-at";
// The guard's first line on its standard output: the step holds its lock
// and the worker starts; or, followed by the path and the reason, the step
// cannot be guarded and does not begin.
inline constexpr std::string_view kNodeStepGuardedLine = "kelv-engine node step guarded";
inline constexpr std::string_view kNodeStepUnguardedLine = "kelv-engine node step unguarded: ";
// The exit status of a removal's script on a node whose lock or mark cannot
// be made, written or read (its reason on standard error).
inline constexpr int kRemovalUnguardedExit = 3;

// When a command of the engine's host began: that host's boot id and its
// boot-time clock in nanoseconds, which never goes back within one boot.
// Moments of different boots are not ordered (a command of an earlier boot
// has ended with it).
struct CommandBegan {
  std::string boot_id;
  std::uint64_t nanos = 0;
};

// This moment on this host; nothing when the boot id cannot be read.
std::optional<CommandBegan> command_began_now();

// The word form, BOOT_ID:NANOS, and its reading (nothing for any other text).
std::string command_began_word(const CommandBegan& began);
std::optional<CommandBegan> parse_command_began(std::string_view word);

// The mark a removal of the container `name` leaves on a node, as a word of
// that node's shell: "$HOME"/.cache/kelvm-node-steps/NAME.removed, the name
// through shell_quote; nothing for a name that cannot be a file name there
// (no step of it takes a lock either). It holds one line, "BOOT_ID NANOS":
// the latest beginning of a command that removed it, replaced under an
// exclusive flock of the file itself and read under a shared one.
std::optional<std::string> node_step_removal_mark_shell_path(const std::string& name);

// The words of the engine on a node for a step: the guard words, then the
// launcher's words (group, verb, options).
std::vector<std::string> guarded_node_step_words(const std::vector<std::string>& words,
                                                 const std::optional<CommandBegan>& began);

// A node step as the engine received it: the command after the guard words
// and the caller's moment, "--caller-began-at" followed by a word that is no
// moment left as `bad_began`, and a node step's command ending in the guard's
// words (an older caller's order) as `words_after_the_command` (the guard
// refuses both).
struct GuardedNodeStep {
  std::vector<std::string> command;
  std::optional<CommandBegan> began;
  bool bad_began = false;
  bool words_after_the_command = false;
};

// The step when the words begin with "--end-with-stdin", or when they are a
// node step's command ending in it (alone, or followed by "--caller-began-at"
// and a word), as an older caller sent them; nothing otherwise: the words of
// any other command are that command's own ("--end-with-stdin" the value of
// an option there).
std::optional<GuardedNodeStep> guarded_node_step(const std::vector<std::string>& words);

// True for the commands (group, verb, options) a host's engine sends to the
// engine of another node as guarded steps: the launchers of a distributed
// replica's nodes, "ray start-head", "ray start-worker", "vllm
// start-distributed" and "torchrun start-node".
bool is_node_step_command(const std::vector<std::string>& command);

// The refusal of a command after the guard's words that is no node step
// (not_a_node_step, naming it): nothing of it runs, and nothing is removed.
EngineError not_a_node_step(const std::vector<std::string>& command);

// Nothing in the worker, which goes on to run the step's command; in the
// guard, the exit status the process ends with (the worker's own when it
// ended by itself, 1 when the step could not be guarded or did not begin).
std::optional<int> run_node_step_guard(const GuardedNodeStep& step);

// The folder `sub` under an absolute HOME, made (0700, with the folders
// above it) when missing; the error's message names the path and the reason
// (its code is the caller's to choose).
Result<std::string> folder_under_home(std::string_view sub);

// A node step of this host's own engine, for a node that is this host: the
// same lock as a step sent by another host's engine and, with `began` (when
// the calling command began), the same refusal once a command that began
// later has removed the container `name` here (node_step_superseded, naming
// it). The launcher runs in a copy of this process (fork, no exec) that the
// lock names, so that a removal ends that copy and not this engine; the
// container it was making is then removed here before the lock is let go,
// and the step fails with node_step_ended. Without a name, or when the lock,
// its pid, the mark or the copy cannot be made, written or read, the step
// does not begin: node_step_unguarded, the path and the reason.
Result<std::string> run_local_node_step(const std::optional<std::string>& name,
                                        const std::optional<CommandBegan>& began,
                                        const std::function<Result<std::string>()>& launcher);

// The step's lock of the container `name`, as a word of a node's shell:
// "$HOME"/.cache/kelvm-node-steps/NAME.lock, the name through shell_quote.
std::string node_step_lock_shell_path(const std::string& name);

}  // namespace kelv
