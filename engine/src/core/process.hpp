// Running child programs: argv only (no shell), standard input from the null
// device, both output pipes drained together. A child gets descriptors 0-2
// and those handed to it by number, nothing else (core/child_fds.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/child_cleanup.hpp"
#include "core/deadline.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

// A program (looked up on PATH), its arguments, and optionally a working
// directory and extra environment variables for the child.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> extra_env;

  Command() = default;
  Command(std::string program_, std::vector<std::string> args_)
      : program(std::move(program_)), args(std::move(args_)) {}
};

// What a finished program left: exit code 0..255, or -1 when a signal ended it.
struct ProcessOutput {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // killed at the caller's time limit

  bool success() const { return exit_code == 0; }
};

// Every child run_capture starts ends with the engine
// (SpawnOptions::ends_with_engine), whatever its time limit.
struct RunOptions {
  // When set, the child (and its process group) is killed at this limit and
  // reaped; the output read so far is returned with timed_out set.
  std::optional<std::chrono::milliseconds> time_limit;
  // Read end handed to the child as standard input instead of the null device
  // (one program piped into another). Not closed by the runner.
  int stdin_fd = -1;
  // Send both output streams to the null device instead of capturing them.
  bool discard_output = false;
  // Descriptors the child gets under their own numbers (SpawnOptions).
  std::vector<int> handed_fds{};
};

// What a run refuses of the words of a command, for a caller that only plans
// it: a plan refuses what the run would. A word holding a NUL byte
// (`invalid_argument_nul`, refused before anything starts) and a word longer
// than the kernel takes in one word (`command_too_long`, naming its size;
// the run learns it when the program cannot be started).
Result<void> check_argument_words(const std::vector<std::string>& words);

// Runs the command to its end. A program that cannot be started gives
// `error_code` with "<OS text> (os error N)"; a non-zero exit is not an error.
// The run ends with the child: once it has exited it is reaped, what it left
// in its group is killed, and what is left of its output is read until the
// pipes end, a few seconds at most (a process that left the group may hold
// them for ever).
// Whatever the caller's code, a word holding a NUL byte is refused before
// anything starts (`invalid_argument_nul`), and arguments plus environment
// beyond the kernel's limits give `command_too_long` with their size.
Result<ProcessOutput> run_capture(const Command& command, std::string_view error_code);
Result<ProcessOutput> run_capture(const Command& command, std::string_view error_code,
                                  const RunOptions& options);
// The same within what is left of `deadline`, which replaces the options'
// own time limit. Once nothing is left, nothing is started: the output is
// empty and timed out.
Result<ProcessOutput> run_capture_within(const Command& command, std::string_view error_code,
                                         const Deadline& deadline, RunOptions options = {});

// Once a child is reaped: how long its output may stay open while what it
// left in its group, killed, goes. Only a process that left the group still
// holds it after that; a reader of that output stops there.
constexpr std::chrono::milliseconds kChildLeftOutputLimit{5000};

// The exit code convention of a raw wait status: 0..255, -1 for a signal.
int exit_code_of(int wait_status);

// Lower level: a started child whose pipes the caller reads itself (a docker
// pull echoed live, one program feeding another).
// Inherit: the child writes to this process's own descriptor. Terminal
// (standard output only): the child writes to a pseudo-terminal, as a program
// run by hand would; its stdout_pipe() is the terminal's read end, which
// fails with EIO, not end of file, once the child side is closed. Where no
// terminal can be opened (no /dev/pts in a container) the child gets a pipe
// instead, and ChildProcess::stdout_terminal_refused() says why.
enum class ChildStream { Null, Pipe, Inherit, Terminal };

struct SpawnOptions {
  int stdin_fd = -1;  // -1: the null device; 0: this process's own standard input
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
  // The child ends with the engine, the default: it gets a process group of
  // its own, the kernel kills it when the starting thread ends, and while the
  // handle has not reaped it its whole group (what it started in turn
  // included) is killed when the engine ends, however it ends: interrupted,
  // terminated, hung up, quit or killed (core/child_cleanup.hpp); once the
  // handle reaps it, what it left in its group is killed. Turned off only
  // for a child meant to outlive this process (a browser, a watchdog); then
  // the two flags below apply one by one.
  bool ends_with_engine = true;
  // With ends_with_engine: off for a child whose job is to leave something
  // running in its group that outlives it (a backend's start command): once
  // the child is reaped, that stays, no longer bound. What stays may hold
  // the child's output pipes for as long as it lives, so such a child gets
  // its output on the null device (or a file), not a pipe its caller reads
  // to the end.
  bool group_ends_with_child = true;
  bool own_process_group = false;
  // Killed by the kernel when the starting thread ends.
  bool bound_to_parent = false;
  // Besides 0-2 the child gets these descriptors, under the same numbers
  // (a file named to it as /proc/self/fd/N), close-on-exec cleared in the
  // child only. Every other descriptor of this process is closed in it.
  std::vector<int> handed_fds{};
  // With ends_with_engine, for a child that reads a pipe the engine writes:
  // the pipe's write end (stdin_fd being its read end). The group's watcher
  // holds a copy of it until let_stdin_end(), dropping it otherwise only by
  // dying in its kill of the group: however the engine ends (SIGKILL too),
  // the child does not see its input end before it is dead. Not closed by
  // the runner.
  int stdin_writer = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its handle goes away is killed and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  // ChildStream::Terminal asked for and no terminal opened: why (empty when
  // stdout_pipe() is the terminal, or none was asked for).
  const std::string& stdout_terminal_refused() const { return terminal_refused_; }

  // Waits for the end; returns the exit code convention (-1 for a signal).
  Result<int> wait(std::string_view error_code);
  // The exit code when the child has ended, without blocking.
  std::optional<int> poll_exit();
  // Without blocking: the raw wait status (for WIFSIGNALED, WCOREDUMP, ...)
  // once the child has ended, nothing while it runs, or `error_code` with the
  // system's text when the status cannot be read.
  Result<std::optional<int>> poll_wait_status(std::string_view error_code);
  // Sends a signal to the child (to its group when it has its own).
  void kill(int signal_number);
  // The watcher lets go of its copy of SpawnOptions::stdin_writer: the
  // child's input ends once the engine's own copy is closed too. Call it
  // when the child has had the whole of its input.
  void let_stdin_end();
  // Kills (SIGKILL) and reaps a child that is still running; closes the pipes.
  void terminate();
  // Gives up the child: it is neither killed nor reaped here any more (the
  // caller reaps it, for example through a main-loop child watch), nor is
  // its group killed.
  pid_t release();

 private:
  friend Result<ChildProcess> spawn_process(const Command&, const SpawnOptions&, std::string_view);
  // Starts the child; with a guard, its group is recorded and watched there
  // before the program runs.
  static Result<ChildProcess> start(const Command& command, const SpawnOptions& options,
                                    std::string_view error_code, ChildGroupGuard* guard);
  // The child was reaped: what it left in its group is killed (when it ends
  // with the engine, unless SpawnOptions::group_ends_with_child is off), and
  // the group is no longer watched.
  void reaped();
  // The child was reaped or given up: its group is no longer killed on an
  // interrupt nor watched.
  void forget();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool group_ends_with_child_ = true;
  std::unique_ptr<ChildGroupGuard> group_guard_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string terminal_refused_;
};

Result<ChildProcess> spawn_process(const Command& command, const SpawnOptions& options,
                                   std::string_view error_code);

// Reads every byte a descriptor yields until end of file (EINTR-safe).
Result<std::string> read_all_fd(int fd, std::string_view error_code);

}  // namespace kelv
