// Children that must not outlive the engine: they are started so that the
// kernel kills them when the thread that started them goes away, and their
// process groups are killed when the engine is interrupted or terminated.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelv {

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
};

// Starts the program with SIGKILL as its parent-death signal; signal mask,
// SIGPIPE and SIGCHLD back to their defaults. Returns the child's pid, or -errno when
// it could not be started (the exec error included).
pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan);

// Installs, once, handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT that kill
// every registered process group, wait for its children, remove the work
// directories registered for removal (core/exit_cleanup.hpp) and then end the
// engine by the same signal.
void kill_child_groups_on_interrupt();

// A process group the interrupt handlers kill, for the guard's lifetime.
class ChildGroupGuard {
 public:
  explicit ChildGroupGuard(pid_t group);
  ~ChildGroupGuard();
  ChildGroupGuard(const ChildGroupGuard&) = delete;
  ChildGroupGuard& operator=(const ChildGroupGuard&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace kelv
