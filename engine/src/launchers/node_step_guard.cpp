#include "launchers/node_step_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/fd_write.hpp"
#include "core/options.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

// Under $HOME: the ssh user's own, the same for a step and a later removal.
constexpr const char* kStepLockDir = ".cache/kelvm-node-steps";
// How long the worker has to end after its TERM before it is killed, and how
// long the removal of its container may take.
constexpr int kWorkerEndMillis = 10000;
constexpr std::chrono::seconds kGuardRemovalLimit{60};
// While another step of the same container holds the lock: how often the
// input is looked at between two tries.
constexpr int kLockRetryMillis = 200;

constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// A container name that can be a file name as it is.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// A boot id as the kernel writes it: lower-case hex digits and dashes.
bool plain_boot_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// At most `limit` bytes from the start of an open file.
std::string read_start_of_file(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, text.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The folder of the steps' locks and marks under $HOME; nothing without an
// absolute HOME.
std::optional<std::string> step_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::string(home) + "/" + kStepLockDir;
}

// True when the container `name` was removed here by a command that began
// after `began` (the removal's mark, "BOOT_ID NANOS", of the same boot and
// later). No mark, one that cannot be read, or of another boot: false.
bool removed_after(const std::string& name, const CommandBegan& began) {
  const auto dir = step_dir();
  if (!dir) return false;
  const std::string path = *dir + "/" + name + ".removed";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // A removal replaces the line in place under an exclusive lock.
  while (::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  const std::string line = read_start_of_file(fd.get(), 128);
  const auto blank = line.find(' ');
  if (blank == std::string::npos) return false;
  std::string_view nanos(line);
  nanos = nanos.substr(blank + 1);
  while (!nanos.empty() && (nanos.back() == '\n' || nanos.back() == '\r')) nanos.remove_suffix(1);
  const auto removal = parse_unsigned_decimal(nanos, std::numeric_limits<std::uint64_t>::max());
  return removal && line.substr(0, blank) == began.boot_id && *removal > began.nanos;
}

// Reads what the caller sent (nothing, in practice); false once the input
// has ended or cannot be read any more.
bool input_still_open() {
  char scratch[512];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, scratch, sizeof scratch);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// True when the input has ended within `millis` (or at once when it has).
bool input_ended_within(int millis) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&in, 1, millis);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && !input_still_open();
}

enum class LockOutcome { Held, Unlocked, CallerGone };

// Takes the step's lock of `name`, waiting while another step holds it. A
// lock that cannot be made (no HOME, a name that is no file name, a file
// system that refuses) leaves the step unlocked. With `caller_gone`, gives up
// when that says the caller has gone meanwhile (looked at between tries).
LockOutcome take_step_lock(const std::optional<std::string>& name, UniqueFd& lock,
                           bool (*caller_gone)()) {
  const auto dir = step_dir();
  if (!name || !plain_name(*name) || !dir) return LockOutcome::Unlocked;
  const std::string cache = std::string(std::getenv("HOME")) + "/.cache";
  ::mkdir(cache.c_str(), 0700);
  ::mkdir(dir->c_str(), 0700);
  const std::string path = *dir + "/" + *name + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return LockOutcome::Unlocked;
  while (::flock(fd.get(), caller_gone != nullptr ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || caller_gone == nullptr) return LockOutcome::Unlocked;
    if (caller_gone()) return LockOutcome::CallerGone;
  }
  lock = std::move(fd);
  return LockOutcome::Held;
}

bool caller_gone_within_a_retry() { return input_ended_within(kLockRetryMillis); }

// The lock names the process a removal is to end: the one that runs the
// step, which holds the lock file open.
void name_lock_holder(const UniqueFd& lock, pid_t holder) {
  const std::string pid = std::to_string(holder) + "\n";
  if (::ftruncate(lock.get(), 0) == 0) (void)!::pwrite(lock.get(), pid.data(), pid.size(), 0);
}

// The lock is given back empty, so that no one reads a pid that has gone.
void release_step_lock(UniqueFd& lock) {
  if (!lock) return;
  (void)!::ftruncate(lock.get(), 0);
  lock.reset();
}

// Why a step does not begin: a removal of its container that began later.
std::string superseded_note(const std::string& name) {
  return name + " was removed by a command that began after the one that sent this step; "
                "the step did not begin";
}

// Removes the container a step that was ended was making; the note ends
// with what became of it.
std::string remove_ended_steps_container(const std::optional<std::string>& name, std::string_view why) {
  std::string note = std::string(why) + "; the step was ended";
  if (!name) return note;
  RunOptions limited;
  limited.time_limit = kGuardRemovalLimit;
  limited.discard_output = true;
  auto removed = run_capture(Command("docker", {"rm", "-f", *name}), "docker_unavailable", limited);
  return note + (removed.ok() && removed->exit_code == 0 ? " and its container " + *name + " removed"
                                                          : " and its container " + *name + " looked for");
}

// Waits for the worker's end: true once it has ended (its end of the life
// pipe closed), false when `millis` passed first (-1: no limit).
bool worker_ended_within(int life, int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  char scratch[64];
  while (true) {
    int wait = -1;
    if (millis >= 0) {
      wait = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                 .count()));
    }
    pollfd end{life, POLLIN, 0};
    const int ready = ::poll(&end, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(life, scratch, sizeof scratch);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

int status_of(pid_t worker) {
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The caller has gone: the worker ends (its TERM ends its children's groups
// with it), then the container it was making is removed.
int end_step(pid_t worker, int life, const std::optional<std::string>& name, std::string_view why) {
  ::kill(worker, SIGTERM);
  if (!worker_ended_within(life, kWorkerEndMillis)) ::kill(worker, SIGKILL);
  status_of(worker);
  write_all(STDERR_FILENO, "kelv-engine: " + remove_ended_steps_container(name, why) + "\n");
  return 1;
}

// What the worker of a local step hands back: "o" and the launcher's text,
// or "e", the code, a line feed and the message.
std::string encode_outcome(const Result<std::string>& outcome) {
  if (outcome.ok()) return "o" + *outcome;
  return "e" + outcome.error().code + "\n" + outcome.error().message;
}

std::optional<Result<std::string>> decode_outcome(const std::string& payload) {
  if (payload.empty()) return std::nullopt;
  if (payload[0] == 'o') return Result<std::string>(payload.substr(1));
  const auto line = payload.find('\n');
  if (payload[0] != 'e' || line == std::string::npos) return std::nullopt;
  return Result<std::string>(EngineError::make(payload.substr(1, line - 1), payload.substr(line + 1)));
}

// In the worker of a local step: names itself in the lock, looks at the
// removal's mark only then (as the guard does), and runs the launcher.
[[noreturn]] void run_local_step_worker(const UniqueFd& lock, const std::string& name,
                                        const std::optional<CommandBegan>& began,
                                        const std::function<Result<std::string>()>& launcher, int answer) {
  name_lock_holder(lock, ::getpid());
  Result<std::string> outcome = EngineError::make("internal_error", "unknown exception");
  if (began && removed_after(name, *began)) {
    outcome = EngineError::make("node_step_superseded", superseded_note(name));
  } else {
    try {
      outcome = launcher();
    } catch (const std::bad_alloc&) {
      outcome = EngineError::make("out_of_memory", "out of memory");
    } catch (const std::exception& e) {
      outcome = EngineError::make("internal_error", e.what());
    } catch (...) {
    }
  }
  write_all(answer, encode_outcome(outcome));
  ::_exit(0);
}

}  // namespace

bool wants_end_with_stdin(const std::vector<std::string>& words) {
  return words.size() > 2 && std::find(words.begin() + 2, words.end(), kEndWithStdinFlag) != words.end();
}

std::string node_step_lock_shell_path(const std::string& name) {
  return "\"$HOME\"/" + std::string(kStepLockDir) + "/" + shell_quote(name) + ".lock";
}

std::optional<std::string> node_step_removal_mark_shell_path(const std::string& name) {
  if (!plain_name(name)) return std::nullopt;
  return "\"$HOME\"/" + std::string(kStepLockDir) + "/" + shell_quote(name) + ".removed";
}

std::optional<CommandBegan> command_began_now() {
  const UniqueFd fd(::open(kBootIdPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string id = read_start_of_file(fd.get(), 128);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  timespec now{};
  if (!plain_boot_id(id) || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return CommandBegan{std::move(id), static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                                         static_cast<std::uint64_t>(now.tv_nsec)};
}

std::string command_began_word(const CommandBegan& began) {
  return began.boot_id + ":" + std::to_string(began.nanos);
}

std::optional<CommandBegan> parse_command_began(std::string_view word) {
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = word.substr(0, colon);
  const auto nanos =
      parse_unsigned_decimal(word.substr(colon + 1), std::numeric_limits<std::uint64_t>::max());
  if (!plain_boot_id(id) || !nanos) return std::nullopt;
  return CommandBegan{std::string(id), *nanos};
}

std::optional<int> run_node_step_guard(const std::vector<std::string>& words) {
  const Options options(words.begin() + 2, words.end());
  const std::optional<std::string> name = arg_value(options, "--name");

  // The ending signals wait in a queue from here on; the worker gets the
  // mask it had.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, signal_number);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC));

  UniqueFd lock;
  const LockOutcome locked = take_step_lock(name, lock, caller_gone_within_a_retry);
  if (locked == LockOutcome::CallerGone) {
    write_all(STDERR_FILENO, "kelv-engine: the calling engine went away before the step began\n");
    return 1;
  }
  if (locked == LockOutcome::Held) name_lock_holder(lock, ::getpid());
  // Looked at only once the lock is held: a removal leaves its mark before
  // it looks for a holder, so it either ends this step or is seen here.
  const auto caller_began = arg_value(options, kCallerBeganFlag);
  const auto began = caller_began ? parse_command_began(*caller_began) : std::nullopt;
  if (locked == LockOutcome::Held && began && removed_after(*name, *began)) {
    release_step_lock(lock);
    write_all(STDERR_FILENO, "kelv-engine: " + superseded_note(*name) + "\n");
    return 1;
  }
  int life[2];
  if (!signals || ::pipe2(life, O_CLOEXEC) != 0) {
    release_step_lock(lock);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return std::nullopt;
  }
  const pid_t guard = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    ::close(life[0]);
    ::close(life[1]);
    release_step_lock(lock);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return std::nullopt;
  }
  if (worker == 0) {
    // The worker: its end closes the life pipe (close-on-exec keeps it from
    // its children); the lock stays with the guard, which holds it too.
    ::close(life[0]);
    signals.reset();
    lock.reset();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guard) ::_exit(1);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return std::nullopt;
  }
  ::close(life[1]);
  UniqueFd life_end(life[0]);

  int status = 0;
  while (true) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {life_end.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      status = end_step(worker, life_end.get(), name, "the step could not be watched");
      break;
    }
    if (fds[1].revents != 0 && worker_ended_within(life_end.get(), 0)) {
      status = status_of(worker);
      break;
    }
    if (fds[2].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signals.get(), &info, sizeof info);
      status = end_step(worker, life_end.get(), name, "signal " + std::to_string(info.ssi_signo) + " came");
      break;
    }
    if (fds[0].revents != 0 && !input_still_open()) {
      status = end_step(worker, life_end.get(), name, "the calling engine went away");
      break;
    }
  }
  release_step_lock(lock);
  return status;
}

Result<std::string> run_local_node_step(const std::optional<std::string>& name,
                                        const std::optional<CommandBegan>& began,
                                        const std::function<Result<std::string>()>& launcher) {
  UniqueFd lock;
  if (take_step_lock(name, lock, nullptr) != LockOutcome::Held) return launcher();
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    release_step_lock(lock);
    return launcher();
  }
  UniqueFd answer_read(answer[0]);
  const pid_t engine = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    ::close(answer[1]);
    release_step_lock(lock);
    return launcher();
  }
  if (worker == 0) {
    answer_read.reset();
    // This engine's end ends the worker and what it started (its own TERM
    // handler, when the engine has one, ends its children's groups).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != engine) ::_exit(1);
    run_local_step_worker(lock, *name, began, launcher, answer[1]);
  }
  ::close(answer[1]);
  const auto payload = read_all_fd(answer_read.get(), "node_step_ended");
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  auto outcome =
      payload.ok() && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? decode_outcome(*payload) : std::nullopt;
  if (!outcome) {
    // Ended before it answered: by a removal of its container, which waits
    // for this lock, or by anything else. What it was making goes first.
    const std::string why = WIFSIGNALED(status) ? "its worker ended by signal " + std::to_string(WTERMSIG(status))
                                                : "its worker ended without an answer";
    outcome = EngineError::make("node_step_ended", remove_ended_steps_container(name, why));
  }
  release_step_lock(lock);
  return std::move(*outcome);
}

}  // namespace kelv
