#include "update/archive_lease.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

// The signal the kernel sends when the lease is to be broken. The engine has
// no other use for it; its default action would end the engine.
constexpr int kBreakSignal = SIGIO;

// Read by the signal handler: lock-free.
std::atomic<int> g_lease_fd{-1};
std::atomic<bool> g_broken{false};
constexpr int kReaderSlots = 4;
std::atomic<pid_t> g_readers[kReaderSlots];

void wait_until_dead(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

extern "C" void on_lease_break(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = g_lease_fd.load();
  if (fd >= 0 && (info == nullptr || info->si_fd == fd)) {
    g_broken.store(true);
    // Every reader dies (it is seen dead, not only told) before anyone may
    // write: nothing written from here on is read for the load.
    for (auto& slot : g_readers) {
      const pid_t leader = slot.load();
      if (leader > 0) ::kill(-leader, SIGKILL);
    }
    for (auto& slot : g_readers) {
      const pid_t leader = slot.load();
      if (leader > 0) wait_until_dead(leader);
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  errno = saved_errno;
}

void install_break_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_lease_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(kBreakSignal, &action, nullptr);
  });
}

sigset_t break_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kBreakSignal);
  return set;
}

}  // namespace

Result<std::unique_ptr<ArchiveLease>> ArchiveLease::take(int fd) {
  auto failed = [](std::string message) {
    return EngineError::make("image_archive_lease_failed", std::move(message));
  };
  install_break_handler();
  // A descriptor of the lease's own for the same open file: the lease lives
  // with it, whatever becomes of the caller's.
  fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failed(os_error_text(errno));
  UniqueFd own(fd);
  // The notice names the descriptor (si_fd) only with a signal set this way.
  if (::fcntl(fd, F_SETSIG, kBreakSignal) != 0) return failed(os_error_text(errno));
  g_broken.store(false);
  g_lease_fd.store(fd);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int err = errno;
    g_lease_fd.store(-1);
    if (err == EAGAIN) return failed("image archive is open for writing elsewhere");
    if (err == EACCES || err == EPERM) return failed("image archive belongs to another user");
    return failed(os_error_text(err));
  }
  return std::unique_ptr<ArchiveLease>(new ArchiveLease(std::move(own)));
}

ArchiveLease::ArchiveLease(UniqueFd fd) : fd_(std::move(fd)) {}

ArchiveLease::~ArchiveLease() {
  const StartGuard quiet;
  for (auto& slot : g_readers) slot.store(0);
  g_lease_fd.store(-1);
  ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
}

ArchiveLease::StartGuard::StartGuard() {
  const sigset_t set = break_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &before_);
}

ArchiveLease::StartGuard::~StartGuard() {
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void ArchiveLease::guard_reader(pid_t leader) {
  for (auto& slot : g_readers) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, leader)) return;
  }
}

void ArchiveLease::forget_readers() {
  for (auto& slot : g_readers) slot.store(0);
}

bool ArchiveLease::broken() const {
  return g_broken.load();
}

EngineError ArchiveLease::changed_error() {
  return EngineError::make("image_archive_changed",
                           "image archive was opened for writing while it was loaded");
}

}  // namespace kelv
