#include "core/child_cleanup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/child_fds.hpp"
#include "core/exit_cleanup.hpp"
#include "core/modes_given_back.hpp"

namespace kelv {

namespace {

// Lock-free slots, read by the signal handlers: a recorded group and, for a
// watcher that watches a pipe of its own, that pipe's write end (-1: none).
struct GroupSlot {
  std::atomic<pid_t> group{0};
  std::atomic<int> watch_pipe{-1};
};
constexpr int kSlots = 256;
GroupSlot g_slots[kSlots];

// The pipe every other watcher watches: its read end (-1: not made yet) and
// its write end (-1: not made, or closed by a handler). Made once per
// process, under the flag.
std::atomic<int> g_life_read{-1};
std::atomic<int> g_life_write{-1};
std::atomic_flag g_life_making = ATOMIC_FLAG_INIT;

// How long a handler waits for the killed groups before it goes on without
// them: only a process that a kill cannot end (stuck in the kernel, or held
// by a tracer) is still there by then.
constexpr long kGroupEndLimitMs = 5000;

std::atomic<ChildStartHook> g_start_hook{nullptr};

// The signals that end the engine the way SIGTERM does, its groups first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void set_default(int signal_number) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal_number, &defaults, nullptr);
}

// Closes the write ends the watchers watch (async-signal-safe): each watcher
// in place kills its group, and one still on its way does once it is there.
void close_watch_pipes() {
  const int life = g_life_write.exchange(-1);
  if (life >= 0) ::close(life);
  for (auto& slot : g_slots) {
    const int pipe_end = slot.watch_pipe.exchange(-1);
    if (pipe_end >= 0) ::close(pipe_end);
  }
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reaps what is left of the recorded groups, killing them again meanwhile
// (a watcher may join its group after the first kill): until none of this
// process's children is in one, or the limit is reached.
void reap_killed_groups() {
  const long long until = monotonic_ms() + kGroupEndLimitMs;
  while (true) {
    bool left = false;
    for (auto& slot : g_slots) {
      const pid_t group = slot.group.load();
      if (group <= 0) continue;
      pid_t reaped = 0;
      do {
        reaped = ::waitpid(-group, nullptr, WNOHANG);
      } while (reaped > 0 || (reaped < 0 && errno == EINTR));
      left = left || reaped == 0;
    }
    if (!left || monotonic_ms() >= until) return;
    const timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    kill_every_child_group_now();
  }
}

// Set by the first handler to run: the one that ends the engine.
std::atomic<bool> g_ending{false};

extern "C" void kill_groups_and_reraise(int signal_number) {
  // Each handler blocks the others in its own thread only: one taken by
  // another thread meanwhile leaves the ending to the first, which would
  // otherwise be ended half-way through its removal, and that thread starts
  // nothing more. The wait ends with the engine: every step of the first
  // handler has an end.
  if (g_ending.exchange(true)) {
    while (true) ::pause();
  }
  const int saved_errno = errno;
  close_watch_pipes();
  kill_every_child_group_now();
  call_child_start_hook(ChildStartStage::groups_killed, 0);
  // Once the killed children are gone, nothing writes into the engine's
  // work directories or changes the modes it took away any more: the modes
  // are given back, and the directories go.
  reap_killed_groups();
  give_modes_back_on_fatal_signal();
  remove_directories_on_fatal_signal();
  set_default(signal_number);
  errno = saved_errno;
  // Blocked while the handler runs; delivered with the default action on return.
  ::raise(signal_number);
}

// In a copy of the engine, first of all: it holds no write end a watcher
// watches, so that a watcher sees its pipe end when the engine's ends.
void close_inherited_watch_pipes() {
  const int life = g_life_write.load();
  if (life >= 0) ::close(life);
  for (auto& slot : g_slots) {
    const int pipe_end = slot.watch_pipe.load();
    if (pipe_end >= 0) ::close(pipe_end);
  }
}

// The read end every watcher holds. The write end stays open in the engine
// alone (close-on-exec, and closed by every copy of the engine before it
// does anything else) until the engine ends or a handler closes it: then the
// watchers read end of file. -errno when the pipe could not be made.
int engine_life_read_end() {
  while (true) {
    const int made = g_life_read.load();
    if (made >= 0) return made;
    if (!g_life_making.test_and_set()) break;
    // Another thread is making it: a pipe2 away.
    ::sched_yield();
  }
  int read_end = g_life_read.load();
  if (read_end < 0) {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) {
      read_end = -errno;
    } else {
      // The write end is recorded before any watcher can be given the read end.
      g_life_write.store(life[1]);
      g_life_read.store(life[0]);
      read_end = life[0];
    }
  }
  g_life_making.clear();
  return read_end;
}

// Blocks every signal in the calling thread for its lifetime, so that a copy
// of the engine made meanwhile runs none of the engine's handlers.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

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

// No handler of the engine's may run in a copy of it: each one goes back to
// the default. The engine's own ignored signals stay ignored.
void drop_engine_handlers() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled) set_default(signal_number);
  }
}

// The watching itself: a small program of its own, so that the watcher does
// not hold on to a copy of every page the engine writes while the child
// runs. The engine's pipe is its standard input; once the forked watcher is
// in place it tells the child to go on (the child's "go" pipe, closed before
// the shell starts), and the shell waits for end of file and kills the whole
// group. A watcher that holds a
// descriptor for its child has it as descriptor 4 and a pipe of its own: a
// line on it closes 4; otherwise 4 goes only with the watcher, in its kill of
// the group, after the signal has reached every other process there. The
// blocked signals stay blocked across the exec.
constexpr int kWatcherGoFd = 3;
constexpr int kWatcherHeldFd = 4;
char kWatchShell[] = "/bin/sh";
char kWatchShellName[] = "sh";
char kWatchShellFlag[] = "-c";
char kWatchScript[] = "read -r _; kill -s KILL 0";
char kHoldingWatchScript[] =
    "read -r _ && exec 4>&- && while read -r _; do :; done; kill -s KILL 0";
char* const kWatchArgv[] = {kWatchShellName, kWatchShellFlag, kWatchScript, nullptr};
char* const kHoldingWatchArgv[] = {kWatchShellName, kWatchShellFlag, kHoldingWatchScript, nullptr};
char* const kWatchEnvp[] = {nullptr};

// Runs in the forked watcher: only async-signal-safe calls. Every signal
// stays blocked (SIGKILL alone ends it). Joins the child's group, tells the
// child to go on, and kills the group, itself included, once the engine is
// gone. `held` (-1: none) is kept as descriptor 4. The engine puts it in the
// group too, before any signal can reach the starting thread.
[[noreturn]] void watch_group(pid_t group, int go_write, int life_read, int held) {
  close_inherited_watch_pipes();
  call_child_start_hook(ChildStartStage::watcher_forked, group);
  if (::setpgid(0, group) != 0) ::_exit(0);
  // Out of the way of 0-4 before they are laid out.
  const int go = ::fcntl(go_write, F_DUPFD_CLOEXEC, 10);
  if (go < 0) ::_exit(0);
  const int held_copy = held >= 0 ? ::fcntl(held, F_DUPFD_CLOEXEC, 10) : -1;
  if (held >= 0 && held_copy < 0) ::_exit(0);
  if (!place_descriptor(life_read, STDIN_FILENO, O_RDONLY)) ::_exit(0);
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (!place_descriptor(-1, target, O_WRONLY)) ::_exit(0);
  }
  if (::dup2(go, kWatcherGoFd) != kWatcherGoFd) ::_exit(0);
  if (held_copy >= 0 && ::dup2(held_copy, kWatcherHeldFd) != kWatcherHeldFd) ::_exit(0);
  const int kept[] = {kWatcherGoFd, kWatcherHeldFd};
  if (!keep_only_handed_descriptors(kept, held_copy >= 0 ? 2 : 1)) ::_exit(0);
  // In place: the child may go on while the shell starts. An engine that
  // ends before it has started leaves its end of file for the shell's read.
  const char go_on = 'g';
  if (::write(kWatcherGoFd, &go_on, 1) != 1) ::_exit(0);
  ::close(kWatcherGoFd);
  ::execve(kWatchShell, held_copy >= 0 ? kHoldingWatchArgv : kWatchArgv, kWatchEnvp);
  // No shell to hand over to: this copy watches.
  bool holding = held_copy >= 0;
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n == 1 && holding) {
      ::close(kWatcherHeldFd);
      holding = false;
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

// Runs in the forked child: only async-signal-safe calls until exec. Every
// signal is blocked on entry. `own_watch_pipe` (-1: none): the write end of
// the pipe its watcher is to watch.
[[noreturn]] void exec_child(const BoundChildPlan& plan, pid_t parent, int report_fd, int go_read,
                             int go_write, int own_watch_pipe) {
  auto fail = [report_fd](int error_number) {
    (void)!::write(report_fd, &error_number, sizeof error_number);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The starting thread may have gone before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  close_inherited_watch_pipes();
  if (own_watch_pipe >= 0) ::close(own_watch_pipe);
  call_child_start_hook(ChildStartStage::child_forked, ::getpid());
  if (plan.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
  drop_engine_handlers();
  set_default(SIGPIPE);
  set_default(SIGINT);
  set_default(SIGTERM);
  set_default(SIGHUP);
  set_default(SIGQUIT);
  set_default(SIGCHLD);
  if (go_read >= 0) {
    // The program runs only once its group is recorded and watched; end of
    // file means the watcher (or the engine) went first.
    ::close(go_write);
    char go = 0;
    ssize_t n = 0;
    do {
      n = ::read(go_read, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) fail(ECHILD);
    ::close(go_read);
    call_child_start_hook(ChildStartStage::child_going, ::getpid());
  }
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

void close_both(int ends[2]) {
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) ::close(ends[i]);
    ends[i] = -1;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

pid_t fork_exec_bound_to_parent(const BoundChildPlan& plan) {
  ChildGroupGuard* const guard = plan.own_process_group ? plan.group_guard : nullptr;
  const int held = guard != nullptr ? plan.watcher_holds : -1;
  int go[2] = {-1, -1};
  // A watcher that holds a descriptor watches a pipe of its own, so that it
  // can be told to let that go.
  int own_life[2] = {-1, -1};
  int life_read = -1;
  if (guard != nullptr) {
    if (held >= 0) {
      if (::pipe2(own_life, O_CLOEXEC) != 0) return -errno;
      life_read = own_life[0];
    } else {
      life_read = engine_life_read_end();
      if (life_read < 0) return life_read;
    }
    if (::pipe2(go, O_CLOEXEC) != 0) {
      const int error_number = errno;
      close_both(own_life);
      return -error_number;
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error_number = errno;
    close_both(go);
    close_both(own_life);
    return -error_number;
  }
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  pid_t watcher = -1;
  int error_number = 0;
  {
    // Until the group is recorded and its watcher is in it, no signal reaches
    // this thread: a handler run here finds both, or no child at all. (One
    // run by another thread meanwhile kills what is recorded again until it
    // has reaped it, and the watcher ends the group once it is there.)
    const AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) exec_child(plan, parent, report[1], go[0], go[1], own_life[1]);
    error_number = errno;
    if (pid > 0) call_child_start_hook(ChildStartStage::forked, pid);
    if (pid > 0 && guard != nullptr) {
      // Both sides set the group, so that it exists whichever runs first.
      ::setpgid(pid, pid);
      guard->record(pid, own_life[1]);
      own_life[1] = -1;
      call_child_start_hook(ChildStartStage::grouped, pid);
      watcher = ::fork();
      if (watcher == 0) watch_group(pid, go[1], life_read, held);
      error_number = errno;
      if (watcher > 0) {
        guard->watcher_ = watcher;
        // Both sides again; it fails only once the watcher has joined.
        guard->watcher_in_group_ = ::setpgid(watcher, pid) == 0 || ::getpgid(watcher) == pid;
        call_child_start_hook(ChildStartStage::watched, pid);
      }
    }
  }
  if (pid < 0) {
    close_both(report);
    close_both(go);
    close_both(own_life);
    return -error_number;
  }
  ::close(report[1]);
  if (guard != nullptr) {
    close_both(go);
    if (own_life[0] >= 0) ::close(own_life[0]);
    if (watcher < 0) {
      ::close(report[0]);
      ::kill(pid, SIGKILL);
      reap(pid);
      return -error_number;
    }
  }
  // End of file: the exec went through; four bytes: its error number.
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof child_errno)) {
    call_child_start_hook(ChildStartStage::running, pid);
    return pid;
  }
  reap(pid);
  return -(child_errno > 0 ? child_errno : ECHILD);
}

void leave_engines_child_groups() {
  close_inherited_watch_pipes();
  g_life_write.store(-1);
  const int life_read = g_life_read.exchange(-1);
  if (life_read >= 0) ::close(life_read);
  // Whatever thread of the engine was making the pipe or ending the engine
  // is not in this copy.
  g_life_making.clear();
  g_ending.store(false);
  for (auto& slot : g_slots) {
    slot.watch_pipe.store(-1);
    slot.group.store(0);
  }
}

void kill_every_child_group_now() {
  for (auto& slot : g_slots) {
    const pid_t group = slot.group.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void kill_child_groups_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = kill_groups_and_reraise;
    // Another of them meanwhile waits in this thread until the handler is
    // done (and is left to it in any other thread): it would end the engine
    // half-way through the removal.
    sigemptyset(&action.sa_mask);
    for (int signal_number : kEndingSignals) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : kEndingSignals) {
      // A signal the engine was started with ignored stays ignored.
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

void ChildGroupGuard::record(pid_t group, int watch_pipe) {
  group_ = group;
  watch_pipe_ = watch_pipe;
  for (int i = 0; i < kSlots; ++i) {
    pid_t empty = 0;
    if (g_slots[i].group.compare_exchange_strong(empty, group)) {
      slot_ = i;
      // From here on a handler may close it: the slot holds it.
      g_slots[i].watch_pipe.store(watch_pipe);
      watch_pipe_ = -1;
      return;
    }
  }
  // Every slot taken: the watcher alone ends this group with the engine.
}

int ChildGroupGuard::watch_pipe() const {
  return slot_ >= 0 ? g_slots[slot_].watch_pipe.load() : watch_pipe_;
}

void ChildGroupGuard::release_watcher() {
  if (watcher_ <= 0) return;
  ::kill(watcher_, SIGKILL);
  reap(watcher_);
  watcher_ = -1;
}

void ChildGroupGuard::let_go_held() {
  const int pipe_end = watch_pipe();
  if (pipe_end < 0) return;
  const char line[] = "\n";
  while (::write(pipe_end, line, 1) < 0 && errno == EINTR) {
  }
}

void ChildGroupGuard::end_group() {
  // The watcher, not yet reaped, keeps the group's number from being given
  // to another group meanwhile.
  if (group_ > 0 && watcher_ > 0 && watcher_in_group_) ::kill(-group_, SIGKILL);
}

ChildGroupGuard::~ChildGroupGuard() {
  int pipe_end = watch_pipe_;
  if (slot_ >= 0) {
    pipe_end = g_slots[slot_].watch_pipe.exchange(-1);
    g_slots[slot_].group.store(0);
  }
  // The watcher goes first: the end of its pipe would have it kill the group.
  release_watcher();
  if (pipe_end >= 0) ::close(pipe_end);
}

void set_child_start_hook(ChildStartHook hook) { g_start_hook.store(hook); }

void call_child_start_hook(ChildStartStage stage, pid_t pid) {
  if (const ChildStartHook hook = g_start_hook.load()) hook(stage, pid);
}

}  // namespace kelv
