// Children that must not outlive the engine, however it ends. Each one gets
// a process group of its own and, in that group, a watcher: a small process
// forked from the engine that, before the child may run, becomes a shell of
// its own (holding none of the engine's memory) and holds the read end of a
// pipe whose write end only the engine keeps (shared by the watchers, or one
// of its own for a watcher that also holds a descriptor for its child, such
// as the write end of the child's standard input: that input then cannot
// end before the child is dead). When the engine ends (by a signal it handles, by SIGKILL, by
// the OOM killer) the kernel closes that end, the watcher reads end of file
// and kills its whole group, itself included. The program is held back until
// its group is recorded and its watcher is in place, so no signal can find
// the group half set up: the engine records the group and puts the watcher
// in it before any signal can reach the starting thread. On SIGINT, SIGTERM,
// SIGHUP and SIGQUIT the engine also ends every group itself before it ends
// by the same signal: it closes the watchers' pipes (so that every watcher,
// one still on its way into its group included, kills its group), kills
// every recorded group and reaps what is left of them, killing them again
// meanwhile, for a few seconds at most. Once a child is reaped, its group
// is killed: what the child left running in it goes too. A process that
// leaves its group for a session of its own (setsid) leaves on purpose, and
// nothing here reaches it any more.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelv {

class ChildGroupGuard;

// How fork_exec_bound_to_parent lays out the child. A descriptor of -1
// means the null device.
struct BoundChildPlan {
  const char* file = nullptr;  // looked up on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  bool own_process_group = false;
  // Kept under their numbers; every other descriptor above 2 is closed.
  const int* handed_fds = nullptr;
  std::size_t handed_count = 0;
  // When set (with own_process_group), the child's group is recorded in it
  // and watched before the program runs.
  ChildGroupGuard* group_guard = nullptr;
  // With a group guard: a descriptor the watcher holds a copy of, watching
  // then on a pipe of its own, until ChildGroupGuard::let_go_held() or its
  // kill of the group. -1: none.
  int watcher_holds = -1;
};

// Starts the program with SIGKILL as its parent-death signal; signal mask,
// SIGPIPE and SIGCHLD back to their defaults, no handler of the engine's
// left in place. Returns the child's pid, or -errno when it could not be
// started (the exec error included).
pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan);

// Installs, once, handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT that
// kill every recorded process group, wait for its children (the watcher
// included; a few seconds at most, then they go on without them), give back the
// modes recorded to be given back (core/modes_given_back.hpp), remove the
// work directories registered for removal (core/exit_cleanup.hpp) and then
// end the engine by the same signal. A signal the engine was started with
// ignored stays ignored.
void kill_child_groups_on_interrupt();

// In a copy of the engine forked to go on as the engine (no exec), first of
// all, while it is its only thread: the groups of the engine's children stay
// the engine's. Closes the write ends their watchers watch, so that they see
// the engine's end and not the copy's; forgets their records, so that no
// handler of the copy's kills a group of the engine's, or one whose number
// went to another group once the engine reaped its child; and has the
// watchers of the copy's own children watch a pipe of the copy's.
void leave_engines_child_groups();

// Kills (SIGKILL) every recorded process group at once. Async-signal-safe:
// for a handler or a watcher thread that ends the engine's work early.
void kill_every_child_group_now();

// A child's process group, killed by the interrupt handlers and by its
// watcher when the engine ends, for the guard's lifetime. Filled by
// fork_exec_bound_to_parent. Going away ends the watcher alone; end_group()
// first, once the child is reaped, ends the rest of the group too.
class ChildGroupGuard {
 public:
  ChildGroupGuard() = default;
  ~ChildGroupGuard();
  ChildGroupGuard(const ChildGroupGuard&) = delete;
  ChildGroupGuard& operator=(const ChildGroupGuard&) = delete;

  pid_t watcher() const { return watcher_; }
  // Asks the watcher to close its copy of the held descriptor
  // (BoundChildPlan::watcher_holds); it goes on watching the group.
  void let_go_held();
  // Kills (SIGKILL) the whole group, the watcher included (reaped when the
  // guard goes). For a child already reaped: the watcher, not yet reaped,
  // keeps the group's number from being reused.
  void end_group();

 private:
  friend pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan);
  void record(pid_t group, int watch_pipe);
  void release_watcher();
  int watch_pipe() const;

  int slot_ = -1;
  pid_t group_ = -1;
  pid_t watcher_ = -1;
  bool watcher_in_group_ = false;
  // The write end of the watcher's own pipe, when it holds a descriptor and
  // no slot holds it.
  int watch_pipe_ = -1;
};

// For tests only: called at each stage of a child's start, with the child's
// pid, and in a fatal-signal handler (pid 0). In the child and the watcher
// and in a handler only async-signal-safe calls may be made. Null: nothing
// is called.
enum class ChildStartStage {
  forked,          // starting thread: the child forked, nothing else done
  grouped,         // starting thread: its group set and recorded
  watched,         // starting thread: the watcher forked and put in the group
  running,         // starting thread: the program runs (before the starter returns)
  child_forked,    // in the child, before it sets its group
  child_going,     // in the child, told to go on by its watcher, before the exec
  watcher_forked,  // in the watcher, before it joins the group itself
  groups_killed,   // in a handler: the groups killed, not yet reaped
};
using ChildStartHook = void (*)(ChildStartStage stage, pid_t pid);
void set_child_start_hook(ChildStartHook hook);
void call_child_start_hook(ChildStartStage stage, pid_t pid);

}  // namespace kelv
