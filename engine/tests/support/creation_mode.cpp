#include "support/creation_mode.hpp"

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelv::testing {

namespace {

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
  while (wait_traced(pid, status) && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
}

}  // namespace

CreationWatch watch_creation(const std::filesystem::path& path, mode_t umask, const std::function<bool()>& act) {
  CreationWatch watch;
  const pid_t pid = ::fork();
  if (pid < 0) {
    watch.cannot_trace = std::string("fork: ") + std::strerror(errno);
    return watch;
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
      watch.cannot_trace = "PTRACE_TRACEME refused";
    } else {
      watch.cannot_trace = "the traced child did not stop";
      end_traced(pid);
    }
    return watch;
  }
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    watch.cannot_trace = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
    end_traced(pid);
    return watch;
  }
  int deliver = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || !wait_traced(pid, status)) {
      end_traced(pid);
      return watch;
    }
    deliver = 0;
    if (WIFEXITED(status)) {
      watch.act_succeeded = WEXITSTATUS(status) == 0;
      return watch;
    }
    if (WIFSIGNALED(status)) return watch;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal meant for the child goes on to it.
      deliver = WSTOPSIG(status);
      continue;
    }
    struct stat st {};
    if (!watch.mode_at_creation && ::lstat(path.c_str(), &st) == 0) watch.mode_at_creation = st.st_mode & 07777;
  }
}

}  // namespace kelv::testing
