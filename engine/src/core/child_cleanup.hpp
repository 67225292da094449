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
// the group half set up. On SIGINT, SIGTERM, SIGHUP and SIGQUIT the engine
// also kills every recorded group itself before it ends by the same signal.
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
// included), remove the work directories registered for removal
// (core/exit_cleanup.hpp) and then end the engine by the same signal. A
// signal the engine was started with ignored stays ignored.
void kill_child_groups_on_interrupt();

// Kills (SIGKILL) every recorded process group at once. Async-signal-safe:
// for a handler or a watcher thread that ends the engine's work early.
void kill_every_child_group_now();

// A child's process group, killed by the interrupt handlers and by its
// watcher when the engine ends, for the guard's lifetime. Filled by
// fork_exec_bound_to_parent. Going away ends the watcher alone: what the
// child left running in its group after it was reaped stays.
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

 private:
  friend pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan);
  void record(pid_t group);
  void release_watcher();

  int slot_ = -1;
  pid_t watcher_ = -1;
  // The write end of the watcher's own pipe, when it holds a descriptor.
  int watch_pipe_ = -1;
};

// For tests only: called in the starting thread right after the fork
// (`forked`) and once the program runs (`running`, before the starter
// returns), with the child's pid. Null: nothing is called.
enum class ChildStartStage { forked, running };
using ChildStartHook = void (*)(ChildStartStage stage, pid_t pid);
void set_child_start_hook(ChildStartHook hook);
void call_child_start_hook(ChildStartStage stage, pid_t pid);

}  // namespace kelv
