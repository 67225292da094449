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
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "core/child_cleanup.hpp"
#include "core/fd_write.hpp"
#include "core/options.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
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

// Why a step cannot be guarded: a path and the reason.
EngineError unguarded(std::string detail) { return EngineError::make("node_step_unguarded", std::move(detail)); }

// The path and the system's reason of a failed call.
EngineError unguarded_at(const std::string& path, std::string_view what, int error_number) {
  std::string detail = path + ": ";
  if (!what.empty()) detail += std::string(what) + ": ";
  return unguarded(detail + os_error_text(error_number));
}

// The step's file `NAME.SUFFIX` in the folder of the steps' locks and marks,
// made when missing.
Result<std::string> step_file(const std::string& name, std::string_view suffix) {
  auto dir = folder_under_home(kStepLockDir);
  if (!dir.ok()) return unguarded(std::move(dir).error().message);
  return *dir + "/" + name + std::string(suffix);
}

// True when the container `name` was removed here by a command that began
// after `began` (the removal's mark, "BOOT_ID NANOS", of the same boot and
// later). No mark, an empty one (a removal between making it and writing
// it) or one of another boot: false. A mark that cannot be read, or that
// holds anything else: node_step_unguarded.
Result<bool> removed_after(const std::string& name, const CommandBegan& began) {
  KELV_TRY(const std::string path, step_file(name, ".removed"));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    return unguarded_at(path, "the removal's mark cannot be read", errno);
  }
  // A removal replaces the line in place under an exclusive lock.
  while (::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return unguarded_at(path, "the removal's mark cannot be locked", errno);
  }
  std::string line(129, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(fd.get(), line.data() + got, line.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unguarded_at(path, "the removal's mark cannot be read", errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  line.resize(got);
  if (line.empty()) return false;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto blank = text.find(' ');
  const auto removal = blank == std::string_view::npos
                           ? std::nullopt
                           : parse_unsigned_decimal(text.substr(blank + 1), std::numeric_limits<std::uint64_t>::max());
  if (!removal || !plain_boot_id(text.substr(0, blank))) {
    return unguarded(path + ": the removal's mark holds no moment of a command");
  }
  return text.substr(0, blank) == began.boot_id && *removal > began.nanos;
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

// The lock names the process a removal is to end; one whose pid cannot be
// written there (a full disk) guards nothing.
Result<void> name_lock_holder(const UniqueFd& lock, const std::string& path, pid_t holder) {
  if (!replace_file_text(lock.get(), std::to_string(holder) + "\n")) {
    return unguarded_at(path, "the step's pid cannot be written", errno);
  }
  return Ok{};
}

// The step's lock of `name`, taken (waiting while another step holds it)
// and naming `holder`, the process a removal is to end: the one that runs
// the step, which holds the lock file open (0: the holder, not there yet,
// names itself). With `caller_gone`, gives up
// when that says the caller has gone meanwhile (looked at between tries);
// `gone` then says so. A lock that cannot be made, taken or written:
// node_step_unguarded.
Result<UniqueFd> take_step_lock(const std::optional<std::string>& name, pid_t holder, bool (*caller_gone)(),
                                bool& gone) {
  gone = false;
  if (!name) return unguarded("the step names no container (--name), so it has no lock");
  if (!plain_name(*name)) return unguarded(*name + ": a container name that cannot name a lock file");
  KELV_TRY(const std::string path, step_file(*name, ".lock"));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return unguarded_at(path, "", errno);
  while (::flock(fd.get(), caller_gone != nullptr ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || caller_gone == nullptr) return unguarded_at(path, "cannot be locked", errno);
    if (caller_gone()) {
      gone = true;
      return UniqueFd();
    }
  }
  if (holder != 0) KELV_CHECK(name_lock_holder(fd, path, holder));
  return fd;
}

bool caller_gone_within_a_retry() { return input_ended_within(kLockRetryMillis); }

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
  Result<std::string> outcome = EngineError::make("internal_error", "unknown exception");
  Result<bool> refused = false;
  auto path = step_file(name, ".lock");
  if (!path.ok()) {
    refused = std::move(path).error();
  } else if (auto named = name_lock_holder(lock, *path, ::getpid()); !named.ok()) {
    refused = std::move(named).error();
  } else if (began) {
    refused = removed_after(name, *began);
  }
  if (!refused.ok()) {
    outcome = refused.error();
  } else if (*refused) {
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

// The commands sent to a node's engine as guarded steps.
constexpr std::pair<std::string_view, std::string_view> kNodeStepCommands[] = {
    {"ray", "start-head"},
    {"ray", "start-worker"},
    {"vllm", "start-distributed"},
    {"torchrun", "start-node"},
};

// The guard's words where a calling engine from before they came first put
// them: after the step's, "--end-with-stdin" last or followed by the
// caller's moment.
bool ends_in_older_guard_words(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n > 2 && words[n - 1] == kEndWithStdinFlag) return true;
  return n > 4 && words[n - 3] == kEndWithStdinFlag && words[n - 2] == kCallerBeganFlag;
}

// The guard's refusal of a step it cannot guard: its line on standard
// output for the caller, its words on standard error for a reader.
int refuse_unguarded(const EngineError& why) {
  write_all(STDOUT_FILENO, std::string(kNodeStepUnguardedLine) + why.message + "\n");
  write_all(STDERR_FILENO, "kelv-engine: the step cannot be guarded, so it did not begin: " + why.message + "\n");
  return 1;
}

}  // namespace

std::vector<std::string> guarded_node_step_words(const std::vector<std::string>& words,
                                                 const std::optional<CommandBegan>& began) {
  std::vector<std::string> out{std::string(kEndWithStdinFlag)};
  if (began) {
    out.emplace_back(kCallerBeganFlag);
    out.push_back(command_began_word(*began));
  }
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

std::optional<GuardedNodeStep> guarded_node_step(const std::vector<std::string>& words) {
  GuardedNodeStep step;
  if (words.empty() || words[0] != kEndWithStdinFlag) {
    // A node step ending in the guard's words: the order of a calling engine
    // from before they came first, whose removals do not fail closed. Such a
    // step is refused, not run as a plain command.
    if (!is_node_step_command(words) || !ends_in_older_guard_words(words)) return std::nullopt;
    step.command = words;
    step.words_after_the_command = true;
    return step;
  }
  auto command = words.begin() + 1;
  if (command != words.end() && *command == kCallerBeganFlag) {
    ++command;
    if (command != words.end()) {
      step.began = parse_command_began(*command);
      ++command;
    }
    step.bad_began = !step.began;
  }
  step.command.assign(command, words.end());
  return step;
}

bool is_node_step_command(const std::vector<std::string>& command) {
  if (command.size() < 2) return false;
  return std::any_of(std::begin(kNodeStepCommands), std::end(kNodeStepCommands), [&](const auto& step) {
    return command[0] == step.first && command[1] == step.second;
  });
}

EngineError not_a_node_step(const std::vector<std::string>& command) {
  std::string named;
  for (std::size_t i = 0; i < command.size() && i < 2; ++i) named += (i == 0 ? "" : " ") + command[i];
  return EngineError::make("not_a_node_step",
                           std::string(kEndWithStdinFlag) +
                               " comes only before a node step (ray start-head, ray start-worker, vllm "
                               "start-distributed, torchrun start-node), not before " +
                               (named.empty() ? std::string("no command") : named) + "; nothing was run");
}

Result<std::string> folder_under_home(std::string_view sub) {
  const char* home = std::getenv("HOME");
  const std::string where = "$HOME/" + std::string(sub);
  if (home == nullptr || *home == '\0') return unguarded(where + ": HOME is not set");
  if (*home != '/') return unguarded(where + ": HOME is not an absolute path (" + home + ")");
  std::string path(home);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const auto& part : split(sub, '/')) {
    if (part.empty()) continue;
    path += "/" + part;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    const int made = errno;
    struct stat held {};
    if (made != EEXIST) return unguarded_at(path, "cannot be made", made);
    if (::stat(path.c_str(), &held) != 0) return unguarded_at(path, "", errno);
    if (!S_ISDIR(held.st_mode)) return unguarded_at(path, "", ENOTDIR);
  }
  return path;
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

std::optional<int> run_node_step_guard(const GuardedNodeStep& step) {
  const std::vector<std::string>& words = step.command;
  const Options options(words.size() > 2 ? words.begin() + 2 : words.end(), words.end());
  const std::optional<std::string> name = arg_value(options, "--name");
  // The container an ended step leaves to be removed. A dry run, read as its
  // launcher reads it, makes none: the one of its name is another command's.
  const std::optional<std::string> made = arg_flag(options, "--dry-run") ? std::nullopt : name;
  if (step.words_after_the_command) {
    return refuse_unguarded(unguarded("the calling engine sends the guard's words after the step's, as one from "
                                      "before they came first does, and must be updated before steps run here"));
  }
  if (step.bad_began) return refuse_unguarded(unguarded("the caller's moment (--caller-began-at) is not one"));

  // The ending signals wait in a queue from here on; the worker gets the
  // mask it had.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, signal_number);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC));
  if (!signals) return refuse_unguarded(unguarded_at("signalfd", "", errno));
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return refuse_unguarded(unguarded_at("pipe", "", errno));
  UniqueFd life_end(life[0]);
  UniqueFd life_write(life[1]);

  bool caller_gone = false;
  auto taken = take_step_lock(name, ::getpid(), caller_gone_within_a_retry, caller_gone);
  if (!taken.ok()) return refuse_unguarded(taken.error());
  if (caller_gone) {
    write_all(STDERR_FILENO, "kelv-engine: the calling engine went away before the step began\n");
    return 1;
  }
  UniqueFd lock = std::move(taken).value();
  // Looked at only once the lock is held: a removal leaves its mark before
  // it looks for a holder, so it either ends this step or is seen here.
  if (step.began) {
    const auto removed = removed_after(*name, *step.began);
    if (!removed.ok() || *removed) {
      release_step_lock(lock);
      if (!removed.ok()) return refuse_unguarded(removed.error());
      write_all(STDERR_FILENO, "kelv-engine: " + superseded_note(*name) + "\n");
      return 1;
    }
  }
  // Guarded from here on: the caller learns it before the worker starts.
  if (!write_all(STDOUT_FILENO, std::string(kNodeStepGuardedLine) + "\n")) {
    release_step_lock(lock);
    write_all(STDERR_FILENO, "kelv-engine: the calling engine went away before the step began\n");
    return 1;
  }
  const pid_t guard = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    const int failed = errno;
    release_step_lock(lock);
    write_all(STDERR_FILENO, "kelv-engine: the step's worker cannot be started: " + os_error_text(failed) + "\n");
    return 1;
  }
  if (worker == 0) {
    leave_engines_child_groups();
    // The worker: its end closes the life pipe (close-on-exec keeps it from
    // its children); the lock stays with the guard, which holds it too.
    life_end.reset();
    (void)life_write.release();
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
  life_write.reset();

  int status = 0;
  while (true) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {life_end.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      status = end_step(worker, life_end.get(), made, "the step could not be watched");
      break;
    }
    if (fds[1].revents != 0 && worker_ended_within(life_end.get(), 0)) {
      status = status_of(worker);
      break;
    }
    if (fds[2].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signals.get(), &info, sizeof info);
      status = end_step(worker, life_end.get(), made, "signal " + std::to_string(info.ssi_signo) + " came");
      break;
    }
    if (fds[0].revents != 0 && !input_still_open()) {
      status = end_step(worker, life_end.get(), made, "the calling engine went away");
      break;
    }
  }
  release_step_lock(lock);
  return status;
}

Result<std::string> run_local_node_step(const std::optional<std::string>& name,
                                        const std::optional<CommandBegan>& began,
                                        const std::function<Result<std::string>()>& launcher) {
  bool unused_gone = false;
  KELV_TRY(UniqueFd lock, take_step_lock(name, 0, nullptr, unused_gone));
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    const int failed = errno;
    release_step_lock(lock);
    return unguarded_at("pipe", "the step's worker cannot be started", failed);
  }
  UniqueFd answer_read(answer[0]);
  const pid_t engine = ::getpid();
  const pid_t worker = ::fork();
  if (worker < 0) {
    const int failed = errno;
    ::close(answer[1]);
    release_step_lock(lock);
    return unguarded_at("fork", "the step's worker cannot be started", failed);
  }
  if (worker == 0) {
    leave_engines_child_groups();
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
