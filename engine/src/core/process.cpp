/*
 * Starts child programs, collects their output and reaps them. run_capture starts its child
 * through spawn_process, which hands over to ChildProcess::start; that one sets up the streams and
 * starts the program either bound to this process or through posix_spawnp. The ChildProcess handle
 * then owns the pid, the read ends and the guard of the group. The pid is positive only while the
 * child is unreaped and not released, and the methods that wait or signal test it first; a
 * successful wait ends in reaped(), which clears it.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/child_cleanup.hpp"
#include "core/child_fds.hpp"
#include "core/text.hpp"

extern char** environ;

namespace kelv {

// An exit with 3 gives 3; an end by SIGKILL gives -1, which no real exit code can be.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

namespace {

// The environment of the child: ours, with the command's extra variables
// replacing or adding entries.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : command.extra_env) {
      // The '=' must follow the name directly, or an extra "PATH" would also drop an inherited
      // "PATHEXT=...".
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.extra_env) env.push_back(name + "=" + value);
  return env;
}

// Owns the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same two objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The read end comes first, the write end second. Close-on-exec is set as the pipe is made, so a
// child started by another thread at that moment does not keep an end open; the dup2 onto 1 or 2
// gives the child a copy without that flag.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(std::string_view code) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(code, errno);
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

EngineError argument_nul_error() {
  return EngineError::make("invalid_argument_nul", "argument contains a NUL character");
}

// A pseudo-terminal: the read end (its master) for this process and the end
// the child writes to as to a terminal (its slave, never this process's
// controlling terminal, nor the child's: the child leads no session). Wide
// enough that a progress line is one line. A failure names the step.
Result<std::pair<UniqueFd, UniqueFd>> make_terminal(std::string_view code) {
  auto failed = [code](const std::string& step, int error_number) {
    return EngineError::make(std::string(code), "no terminal: " + step + ": " + os_error_text(error_number));
  };
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failed("/dev/ptmx", errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failed("/dev/ptmx", errno);
  char name[128];
  // ptsname_r returns the error number, so that value is reported, not errno.
  const int named = ::ptsname_r(master.get(), name, sizeof name);
  if (named != 0) return failed("/dev/ptmx", named);
  UniqueFd slave(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!slave) return failed(name, errno);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return failed(name, errno);
  return std::make_pair(std::move(master), std::move(slave));
}

// A word with a NUL byte would reach the program cut short at the NUL, so it
// is refused before anything starts.
Result<void> check_no_nul(const Command& command) {
  if (has_nul(command.program)) return argument_nul_error();
  for (const auto& word : command.args) {
    if (has_nul(word)) return argument_nul_error();
  }
  for (const auto& [name, value] : command.extra_env) {
    if (has_nul(name) || has_nul(value)) {
      return EngineError::make("invalid_argument_nul", "environment variable contains a NUL character");
    }
  }
  if (command.cwd && has_nul(*command.cwd)) {
    return EngineError::make("invalid_argument_nul", "working directory contains a NUL character");
  }
  return Ok{};
}

// The program could not be started because its arguments and environment
// exceed the kernel's limits: that is not a missing program.
EngineError too_long_error(const Command& command, char* const* envp) {
  // Each word is counted with its ending NUL: "ls" with the argument "-l" makes 3 + 3 = 6 bytes
  // before the environment is added.
  std::size_t total = command.program.size() + 1;
  std::size_t longest = command.program.size();
  for (const auto& a : command.args) {
    total += a.size() + 1;
    longest = std::max(longest, a.size());
  }
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::size_t n = std::strlen(*e);
    total += n + 1;
    longest = std::max(longest, n);
  }
  return EngineError::make("command_too_long",
                           "command line too long to start " + command.program + ": " + std::to_string(total) +
                               " bytes of arguments and environment, the longest word " +
                               std::to_string(longest) + " bytes (" + os_error_text(E2BIG) + ")");
}

// Why a program could not be started, in the caller's code unless the
// command line itself was too long.
EngineError start_error(const Command& command, char* const* envp, std::string_view code, int error_number) {
  if (error_number == E2BIG) return too_long_error(command, envp);
  return os_error(code, error_number);
}

// Blocks until the child ends. A signal caught meanwhile only restarts the wait; any other failure
// returns -1 with errno set.
pid_t wait_pid(pid_t pid, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// Looks for NUL bytes in all the words before measuring any, so a list with both faults reports
// the NUL.
Result<void> check_argument_words(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (has_nul(word)) return argument_nul_error();
  }
  // Linux takes a word of at most 32 pages, its ending NUL included
  // (MAX_ARG_STRLEN), whatever room the whole command line has.
  const long page = ::sysconf(_SC_PAGESIZE);
  // With pages of 4096 bytes this is 131072: a word of 131071 bytes passes, its NUL filling the
  // last byte, and one of 131072 is refused. 4096 stands in when sysconf gives no page size.
  const std::size_t most = static_cast<std::size_t>(page > 0 ? page : 4096) * 32;
  for (const auto& word : words) {
    if (word.size() >= most) {
      return EngineError::make("command_too_long", "command word too long: " + std::to_string(word.size()) +
                                                       " bytes, the kernel takes at most " +
                                                       std::to_string(most - 1) + " in one word (" +
                                                       os_error_text(E2BIG) + ")");
    }
  }
  return Ok{};
}

// Sets the source's pid to -1, so that its destructor does not kill the child that now belongs
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      group_ends_with_child_(other.group_ends_with_child_),
      group_guard_(std::move(other.group_guard_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      terminal_refused_(std::move(other.terminal_refused_)) {}

// The child held so far is killed and reaped first, since overwriting its pid would leave nobody
// to do it. Without the self test, assigning a handle to itself would kill its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    group_ends_with_child_ = other.group_ends_with_child_;
    group_guard_ = std::move(other.group_guard_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    terminal_refused_ = std::move(other.terminal_refused_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

// end_group() must come before forget(), which destroys the guard.
void ChildProcess::reaped() {
  if (group_guard_ && group_ends_with_child_) group_guard_->end_group();
  forget();
}

// Once a child is reaped the kernel may give its number to another process, so the pid is dropped
// here and no later kill() can reach a stranger.
void ChildProcess::forget() {
  pid_ = -1;
  group_guard_.reset();
}

// The pipes are closed even when no child is left. A second call finds pid_ at -1 and sends
// nothing. With a child still running it blocks until the killed process has been reaped.
void ChildProcess::terminate() {
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0) {
    kill(SIGKILL);
    int status = 0;
    wait_pid(pid_, status);
    reaped();
  }
}

// std::nullopt covers a child still running, one already reaped and a failed waitpid alike;
// poll_wait_status tells them apart. The code is given once, as reaped() clears the pid.
std::optional<int> ChildProcess::poll_exit() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped();
  return exit_code_of(status);
}

// The pid is copied before forget() clears it. end_group() is not called on this way out, and the
// destructor then finds no child to kill. Returns -1 when there was none.
pid_t ChildProcess::release() {
  stdout_.reset();
  stderr_.reset();
  const pid_t pid = pid_;
  forget();
  return pid;
}

// An empty optional inside a good result means the child still runs. After a status has been
// returned, a further call gives the error, not the status again.
Result<std::optional<int>> ChildProcess::poll_wait_status(std::string_view error_code) {
  if (pid_ <= 0) return EngineError::make(std::string(error_code), "child process already reaped");
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(error_code, errno);
  if (r == 0) return std::optional<int>();
  reaped();
  return std::optional<int>(status);
}

// A negative pid addresses the group: for child 4321 with its own group, kill(-4321) also reaches
// what it started there. The test of pid_ matters, since ::kill with -1 would signal every process
// this user may signal.
void ChildProcess::kill(int signal_number) {
  if (pid_ <= 0) return;
  if (own_group_) {
    ::kill(-pid_, signal_number);
  } else {
    ::kill(pid_, signal_number);
  }
}

void ChildProcess::let_stdin_end() {
  if (group_guard_) group_guard_->let_go_held();
}

// A failed wait leaves pid_ set, so the destructor still tries to kill and reap the child.
Result<int> ChildProcess::wait(std::string_view error_code) {
  if (pid_ <= 0) return EngineError::make(std::string(error_code), "child process already reaped");
  int status = 0;
  if (wait_pid(pid_, status) < 0) {
    int err = errno;
    return os_error(error_code, err);
  }
  reaped();
  return exit_code_of(status);
}

Result<ChildProcess> spawn_process(const Command& command, const SpawnOptions& options,
                                   std::string_view error_code) {
  KELV_CHECK(check_no_nul(command));
  if (!options.ends_with_engine) return ChildProcess::start(command, options, error_code, nullptr);
  // The caller's options are copied and tightened: the own group is what lets kill() reach the
  // child's descendants, and bound_to_parent selects the fork route in start(), the one that takes
  // the guard.
  SpawnOptions bound = options;
  bound.ends_with_engine = false;
  bound.own_process_group = true;
  bound.bound_to_parent = true;
  kill_child_groups_on_interrupt();
  // Made before the child, because start() needs it for the fork. It lives on the heap, so its
  // address stays the same when the pointer moves into the handle below and with the handle later.
  // If start() fails, it is destroyed here.
  auto guard = std::make_unique<ChildGroupGuard>();
  KELV_TRY(ChildProcess child, ChildProcess::start(command, bound, error_code, guard.get()));
  child.group_guard_ = std::move(guard);
  child.group_ends_with_child_ = options.group_ends_with_child;
  return child;
}

Result<ChildProcess> ChildProcess::start(const Command& command, const SpawnOptions& options,
                                         std::string_view error_code, ChildGroupGuard* guard) {
  SpawnSetup setup;
  // The write ends stay local and close when this function returns, on failure too. Were this
  // process to keep one, a reader would wait for ever for an end that cannot come while a writer
  // is open.
  UniqueFd out_read, out_write, err_read, err_write;
  std::string terminal_refused;
  if (options.stdout_mode == ChildStream::Terminal) {
    // A child that cannot have a terminal still runs, writing to a pipe: a
    // terminal only changes how it shows its progress.
    auto terminal = make_terminal(error_code);
    if (terminal.ok()) {
      out_read = std::move(terminal->first);
      out_write = std::move(terminal->second);
    } else {
      // This text also selects the pipe below, so it must not be empty; make_terminal starts each
      // of its messages with "no terminal: ".
      terminal_refused = terminal.error().message;
    }
  }
  if (options.stdout_mode == ChildStream::Pipe || !terminal_refused.empty()) {
    KELV_TRY(auto p, make_pipe(error_code));
    out_read = std::move(p.first);
    out_write = std::move(p.second);
  }
  if (options.stderr_mode == ChildStream::Pipe) {
    KELV_TRY(auto p, make_pipe(error_code));
    err_read = std::move(p.first);
    err_write = std::move(p.second);
  }

  // posix_spawnp carries these actions out in the child, in the order they are added here. The
  // bound route does not use them: it gets its descriptors through BoundChildPlan.
  auto* actions = &setup.actions;
  if (options.stdin_fd == STDIN_FILENO) {
    // Kept as it is: the child reads this process's standard input.
  } else if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, options.stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out_write) {
    posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO);
  } else if (options.stdout_mode == ChildStream::Null) {
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err_write) {
    posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO);
  } else if (options.stderr_mode == ChildStream::Null) {
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!add_handed_descriptor_actions(actions, options.handed_fds)) return os_error(error_code, EBADF);
  // On the posix_spawnp route the directory changes before the program is executed, so a program
  // given as a relative path with a slash is looked up from the new directory.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(actions, command.cwd->c_str());

  // The engine ignores SIGPIPE, and may have inherited an ignored SIGCHLD;
  // children get the default dispositions back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  // The signal mask is inherited across exec; an empty one keeps signals blocked in the starting
  // thread from staying blocked in the child.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's own pid, which is what kill() relies on
    // when it negates pid_.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  // Without their flags the group, the default signals and the mask set above would be ignored.
  posix_spawnattr_setflags(&setup.attr, flags);

  // The pointers lead into the strings of `command`, which must stay unchanged until the program
  // has started. exec takes char* but does not write through it, hence the casts. The program's
  // name is word 0, and a null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Owns the text envp points into. It must be complete before the pointers are taken: growing the
  // vector afterwards would move its strings and leave the pointers dangling.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!command.extra_env.empty()) {
    env_storage = child_environment(command);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (options.bound_to_parent) {
    BoundChildPlan plan;
    plan.file = command.program.c_str();
    plan.argv = argv.data();
    plan.envp = env;
    plan.stdin_fd = options.stdin_fd;
    plan.stdout_fd = out_write ? out_write.get() : -1;
    plan.stderr_fd = err_write ? err_write.get() : -1;
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    plan.own_process_group = options.own_process_group;
    plan.handed_fds = options.handed_fds.data();
    plan.handed_count = options.handed_fds.size();
    plan.group_guard = guard;
    plan.watcher_holds = options.stdin_writer;
    pid = fork_exec_bound_to_parent(plan);
    // Failure comes back as a negated error number, so -2 becomes 2 (ENOENT); posix_spawnp below
    // returns the number itself, positive. Neither route reports through errno.
    if (pid < 0) return start_error(command, env, error_code, static_cast<int>(-pid));
  } else {
    int rc = ::posix_spawnp(&pid, command.program.c_str(), actions, &setup.attr, argv.data(), env);
    if (rc != 0) return start_error(command, env, error_code, rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  child.terminal_refused_ = std::move(terminal_refused);
  return child;
}

// A failure drops what was read so far. EAGAIN counts as a failure too, so the descriptor is
// expected to block, and a terminal's read end finishes with EIO and so with an error here.
Result<std::string> read_all_fd(int fd, std::string_view error_code) {
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return os_error(error_code, errno);
    }
  }
}

Result<ProcessOutput> run_capture(const Command& command, std::string_view error_code) {
  return run_capture(command, error_code, RunOptions{});
}

// Each pass of the loop asks whether the child has ended, then polls the open pipes and the
// child's end together, then reads what is ready. It stops when the pipes are closed and there is
// nothing left to time, at the time limit, or when the child is gone and its leftover output has
// had its time. The child is reaped on each successful return.
Result<ProcessOutput> run_capture(const Command& command, std::string_view error_code,
                                  const RunOptions& options) {
  SpawnOptions spawn;
  spawn.stdin_fd = options.stdin_fd;
  spawn.stdout_mode = options.discard_output ? ChildStream::Null : ChildStream::Pipe;
  spawn.stderr_mode = spawn.stdout_mode;
  spawn.handed_fds = options.handed_fds;
  KELV_TRY(ChildProcess child, spawn_process(command, spawn, error_code));

  using Clock = std::chrono::steady_clock;
  // Counted from after the start of the child, on the steady clock, which changes of the system's
  // time do not move.
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;

  ProcessOutput output;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  Stream streams[2] = {{&child.stdout_pipe(), &output.stdout_bytes},
                       {&child.stderr_pipe(), &output.stderr_bytes}};
  char buffer[65536];
  int read_error = 0;
  // The end of the child is watched beside its pipes, on a descriptor that
  // becomes readable when it exits (where the kernel has none, short polls
  // stand in): a process it left holding its output must not keep the
  // engine waiting. Once the child is reaped, what it left in its group is
  // killed, and what is left of the output is read until the pipes end, for
  // a few seconds at most: only a process out of the group's reach (one
  // that left it) still holds them by then.
  const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  std::optional<int> code;
  std::optional<Clock::time_point> rest_until;
  bool last_look = false;
  while (true) {
    if (!code) {
      KELV_TRY(const std::optional<int> status, child.poll_wait_status(error_code));
      if (status) {
        // poll_wait_status has already reaped the child and, through reaped(), ended its group;
        // the 5000 ms for leftover output run from here.
        code = exit_code_of(*status);
        rest_until = Clock::now() + kChildLeftOutputLimit;
      }
    }
    // Room for two pipes and the child's end. order[i] names the stream behind fds[i]; the child's
    // end is added after the pipes, so indexes below `pipes` are streams.
    pollfd fds[3];
    int count = 0;
    Stream* order[2];
    for (auto& s : streams) {
      if (s.fd->valid()) {
        fds[count] = pollfd{s.fd->get(), POLLIN, 0};
        order[count] = &s;
        ++count;
      }
    }
    const int pipes = count;
    // A child may close its output and run on. Without a time limit the blocking wait after the
    // loop is enough; with one, the loop goes on so that the limit can still kill it.
    if (pipes == 0 && (code || !deadline)) break;
    if (last_look) {
      // The child is gone and its output still held: what was there is read.
      for (int i = 0; i < pipes; ++i) order[i]->fd->reset();
      break;
    }
    std::optional<Clock::time_point> until = deadline;
    // With the child gone, the earlier limit counts: with 2 s left of the deadline and 5 s for the
    // leftover output, reading stops after 2 s.
    if (code) until = deadline ? std::min(*deadline, *rest_until) : *rest_until;
    // Only a child not yet reaped is timed out. When the deadline passes after its exit, reading
    // merely stops and the real exit code is kept.
    if (!code && deadline && Clock::now() >= *deadline) {
      child.kill(SIGKILL);
      output.timed_out = true;
      break;
    }
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      // Capped at one hour, 3600000 ms, which fits an int; a longer limit just takes more passes,
      // as the time left is worked out anew on each.
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000LL * 3600));
      // Set once the time for leftover output is up: this pass still polls, with a timeout of 0,
      // and reads what is ready, and the next one closes the pipes.
      last_look = code && left <= 0;
    }
    // Left out once the child is reaped: the descriptor would stay readable and make each poll
    // return at once.
    if (!code) {
      if (exit_fd) {
        fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
      } else {
        // No poll lasts longer than 20 ms then, so the waitpid at the top of the loop notices the
        // exit soon after it happens.
        timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);
      }
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error(error_code, errno);
    }
    // Only the pipes are read. An event on the child's end just wakes the poll, and the next pass
    // collects the status.
    for (int i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        order[i]->sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        order[i]->fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        // Output that could not be read is a failure of the run, not a
        // shorter output; the child is still waited for.
        if (read_error == 0) read_error = errno;
        order[i]->fd->reset();
      }
    }
  }
  // Reached without a code after the kill at the time limit, or when both pipes closed first and
  // no limit was set; in the second case this blocks for as long as the child runs.
  if (!code) {
    KELV_TRY(const int waited, child.wait(error_code));
    code = waited;
  }
  if (read_error != 0) return os_error(error_code, read_error);
  // After a timeout exit_code keeps its -1, so success() is false even if the child exited with 0
  // just before the kill.
  if (!output.timed_out) output.exit_code = *code;
  return output;
}

// The options are taken by value because their time limit is overwritten. A deadline already past
// is no error: the result is good with timed_out set and exit_code -1, so a caller has to look at
// timed_out as well.
Result<ProcessOutput> run_capture_within(const Command& command, std::string_view error_code,
                                         const Deadline& deadline, RunOptions options) {
  const auto left = deadline.remaining();
  if (left.count() <= 0) {
    ProcessOutput output;
    output.timed_out = true;
    return output;
  }
  options.time_limit = left;
  return run_capture(command, error_code, options);
}

}  // namespace kelv
