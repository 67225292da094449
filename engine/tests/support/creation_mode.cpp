/*
 * Forks a child that runs a callback under a given umask and holds it with ptrace at its system
 * call boundaries, so the parent can look at the file system in between. trace_act drives the
 * child and reports through two output references. The two public functions differ in the sampling
 * callback they hand it, which runs in the parent, calls lstat and fills the result they return.
 */
#include "support/creation_mode.hpp"

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace kelv::testing {

namespace {

// Differs from the 0 and 1 that report what `act` returned, so the parent can tell a refused trace
// from a failed act.
constexpr int kCannotTraceExit = 121;

// waitpid, again after an interruption; false when it fails otherwise.
bool wait_traced(pid_t pid, int& status) {
  while (::waitpid(pid, &status, __WALL) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void end_traced(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // A traced child may still report a stop before its death, so this goes on until an exit or a
  // kill is seen, or until waitpid fails.
  while (wait_traced(pid, status) && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
}

// Runs `act` in a forked child under `umask`, traced, calling `at_stop`
// at each of its system call boundaries. Sets cannot_trace or act_succeeded.
void trace_act(mode_t umask, const std::function<bool()>& act, const std::function<void()>& at_stop,
               std::string& cannot_trace, bool& act_succeeded) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    cannot_trace = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kCannotTraceExit);
    ::umask(umask);
    ::raise(SIGSTOP);
    ::_exit(act() ? 0 : 1);
  }
  int status = 0;
  if (!wait_traced(pid, status) || !WIFSTOPPED(status)) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotTraceExit) {
      cannot_trace = "PTRACE_TRACEME refused";
    } else {
      cannot_trace = "the traced child did not stop";
      end_traced(pid);
    }
    return;
  }
  // TRACESYSGOOD adds 0x80 to the signal of a system call stop (5 becomes 133), which keeps it
  // apart from a real SIGTRAP. EXITKILL ends the child if this process dies.
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    cannot_trace = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
    end_traced(pid);
    return;
  }
  // Zero at first, so the SIGSTOP the child raised to mark itself ready is not delivered on the
  // first resume.
  int deliver = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || !wait_traced(pid, status)) {
      end_traced(pid);
      return;
    }
    deliver = 0;
    if (WIFEXITED(status)) {
      act_succeeded = WEXITSTATUS(status) == 0;
      return;
    }
    if (WIFSIGNALED(status)) return;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal meant for the child goes on to it.
      deliver = WSTOPSIG(status);
      continue;
    }
    at_stop();
  }
}

}  // namespace

CreationWatch watch_creation(const std::filesystem::path& path, mode_t umask, const std::function<bool()>& act) {
  CreationWatch watch;
  trace_act(
      umask, act,
      [&] {
        struct stat st {};
        if (!watch.mode_at_creation && ::lstat(path.c_str(), &st) == 0) watch.mode_at_creation = st.st_mode & 07777;
      },
      watch.cannot_trace, watch.act_succeeded);
  return watch;
}

StatesWatch watch_states(const std::filesystem::path& dir, const std::string& prefix, mode_t umask,
                         const std::function<bool()>& act) {
  StatesWatch watch;
  trace_act(
      umask, act,
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
          if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
          struct stat st {};
          if (::lstat(entry.path().c_str(), &st) != 0) continue;
          const FileState state{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
          // Compared with the last state only: modes 0600, 0600, 0644, 0600 are kept as 0600,
          // 0644, 0600.
          if (watch.states.empty() || !(watch.states.back() == state)) watch.states.push_back(state);
        }
      },
      watch.cannot_trace, watch.act_succeeded);
  return watch;
}

}  // namespace kelv::testing
