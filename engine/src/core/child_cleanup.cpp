#include "core/child_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/child_fds.hpp"
#include "core/exit_cleanup.hpp"

namespace kelv {

namespace {

// Lock-free slots, read by the signal handler.
constexpr int kSlots = 256;
std::atomic<pid_t> g_groups[kSlots];

extern "C" void kill_groups_and_reraise(int signal_number) {
  const int saved_errno = errno;
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  // Once the killed children are gone, nothing writes into the engine's
  // work directories any more; then they go too.
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    while (group > 0 && ::waitpid(-group, nullptr, 0) > 0) {
    }
  }
  remove_directories_on_fatal_signal();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal_number, &defaults, nullptr);
  errno = saved_errno;
  // Blocked while the handler runs; delivered with the default action on return.
  ::raise(signal_number);
}

void set_default(int signal_number) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal_number, &defaults, nullptr);
}

// Puts `source` (or the null device) on `target` in the child.
bool place_descriptor(int source, int target, int null_flags) {
  if (source < 0) {
    source = ::open("/dev/null", null_flags);
    if (source < 0) return false;
    if (source == target) return true;
    const bool ok = ::dup2(source, target) == target;
    ::close(source);
    return ok;
  }
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const BoundChildPlan& plan, pid_t parent, int report_fd) {
  auto fail = [report_fd](int error_number) {
    (void)!::write(report_fd, &error_number, sizeof error_number);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The starting thread may have gone before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  if (plan.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
  set_default(SIGPIPE);
  set_default(SIGINT);
  set_default(SIGTERM);
  set_default(SIGHUP);
  set_default(SIGQUIT);
  set_default(SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!place_descriptor(plan.stdin_fd, STDIN_FILENO, O_RDONLY) ||
      !place_descriptor(plan.stdout_fd, STDOUT_FILENO, O_WRONLY) ||
      !place_descriptor(plan.stderr_fd, STDERR_FILENO, O_WRONLY)) {
    fail(errno);
  }
  if (!keep_only_handed_descriptors(plan.handed_fds, plan.handed_count, report_fd)) fail(errno);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  ::execvpe(plan.file, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error_number = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -error_number;
  }
  if (pid == 0) exec_child(plan, parent, report[1]);
  ::close(report[1]);
  // End of file: the exec went through; four bytes: its error number.
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -(child_errno > 0 ? child_errno : ECHILD);
}

void kill_child_groups_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = kill_groups_and_reraise;
    // Another of them meanwhile waits until the handler is done: it would
    // end the engine half-way through the removal.
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      // A signal the engine was started with ignored stays ignored.
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

ChildGroupGuard::ChildGroupGuard(pid_t group) {
  for (int i = 0; i < kSlots; ++i) {
    pid_t empty = 0;
    if (g_groups[i].compare_exchange_strong(empty, group)) {
      slot_ = i;
      return;
    }
  }
}

ChildGroupGuard::~ChildGroupGuard() {
  if (slot_ >= 0) g_groups[slot_].store(0);
}

}  // namespace kelv
