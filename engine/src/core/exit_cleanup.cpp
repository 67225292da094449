#include "core/exit_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/child_cleanup.hpp"
#include "core/file_paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr int kTreeDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Removes one entry; one already gone counts as removed. A directory that
// does not let its entries go is made to (it is the engine's own).
bool unlink_entry(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) == 0 || errno == ENOENT) return true;
  if (errno != EACCES || ::fchmod(parent, 0700) != 0) return false;
  return ::unlinkat(parent, name, flags) == 0 || errno == ENOENT;
}

// A sub-directory opened without following a link; one the engine's user may
// not enter is made enterable first.
int open_tree_subdirectory(int parent, const char* name) {
  int fd = ::openat(parent, name, kTreeDirectoryFlags | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, 0) == 0) {
    fd = ::openat(parent, name, kTreeDirectoryFlags | O_NOFOLLOW);
  }
  return fd;
}

long long steady_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One pass over the directory open as `fd`, from its start: every entry but
// a non-empty directory is removed; the first non-empty directory is opened
// into `descend` and ends the pass. `seen` tells whether the pass met any
// entry. The pass gives up (false) once `until` (steady_ms, -1: never) has
// passed, looked at for each part of the listing: writers that keep adding
// entries move its end as fast as it is read.
bool remove_pass(int fd, bool& seen, int& descend, long long until) {
  seen = false;
  descend = -1;
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  alignas(dirent64) char buffer[4096];
  while (true) {
    if (until >= 0 && steady_ms() >= until) return false;
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      seen = true;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return false;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) {
        if (!unlink_entry(fd, name, 0)) return false;
        continue;
      }
      if (unlink_entry(fd, name, AT_REMOVEDIR)) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) return false;
      descend = open_tree_subdirectory(fd, name);
      return descend >= 0;
    }
  }
}

// Slots read by the signal handlers: free, being filled or emptied, armed,
// taken by a handler.
enum SlotState : int { kFree = 0, kBusy = 1, kArmed = 2, kTaken = 3 };

struct ExitSlot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  int dir_fd = -1;
  int parent_fd = -1;
  char name[NAME_MAX + 1] = {};
};

constexpr int kExitSlots = 16;
ExitSlot g_exit_slots[kExitSlots];

// How long a handler goes on removing: only a writer out of the engine's
// reach (one that left its group) is still filling a directory by then.
constexpr int kFatalSignalRemovalLimitMs = 30000;

// The directory open as `dir_fd`, emptied, then removed from `parent_fd`
// under `name` if that is still the same directory.
void remove_registered(int dir_fd, int parent_fd, const char* name, int limit_ms = -1) {
  remove_directory_contents(dir_fd, limit_ms);
  struct stat opened {};
  struct stat named {};
  if (::fstat(dir_fd, &opened) != 0 ||
      ::fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) {
    return;
  }
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

long long milliseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<long long>(ms);
}

// Field 22 of /proc/<pid>/stat (counted after the command's ")"): when the
// process started, in clock ticks since boot. None when there is no such
// process.
std::optional<unsigned long long> process_start_ticks(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string stat = whole.str();
  const auto end = stat.rfind(')');
  if (!in || end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(field);
}

// Decimal digits up to "-", moved past; none when `text` does not start so.
std::optional<unsigned long long> take_number(std::string_view& text) {
  const auto dash = text.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
  const std::string digits(text.substr(0, dash));
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  text.remove_prefix(dash + 1);
  return std::stoull(digits);
}

// Whether a directory named <prefix><rest> was left by a process that is gone.
bool owner_is_gone(std::string_view rest) {
  const auto pid = take_number(rest);
  const auto ms = take_number(rest);
  const auto start = take_number(rest);
  // A start of 0: the owner could not tell its own; it is never taken for gone.
  if (!pid || !ms || !start || *start == 0 || rest.size() != 6) return false;
  if (*pid == static_cast<unsigned long long>(::getpid())) return false;
  const auto now = process_start_ticks(static_cast<long long>(*pid));
  return !now || *now != *start;
}

}  // namespace

bool remove_directory_contents(int dir_fd, int limit_ms) {
  struct stat root {};
  if (::fstat(dir_fd, &root) != 0) return false;
  const long long until = limit_ms >= 0 ? steady_ms() + limit_ms : -1;
  // A descriptor of its own: the listing offset is not the caller's.
  int current = ::openat(dir_fd, ".", kTreeDirectoryFlags);
  if (current < 0) return false;
  while (true) {
    bool seen = false;
    int descend = -1;
    if (!remove_pass(current, seen, descend, until)) break;
    if (descend >= 0) {
      ::close(current);
      current = descend;
      continue;
    }
    // Entries removed: look again, the listing may have moved under the pass.
    if (seen) continue;
    struct stat here {};
    if (::fstat(current, &here) != 0) break;
    if (same_file(here, root)) {
      ::close(current);
      return true;
    }
    // Empty now: the directory above removes it on its next pass. No link is
    // followed on the way down, so ".." is where the walk came from.
    const int parent = ::openat(current, "..", kTreeDirectoryFlags);
    ::close(current);
    current = parent;
    if (current < 0) return false;
  }
  ::close(current);
  return false;
}

std::string exit_cleanup_owner_tag() {
  const auto start = process_start_ticks(static_cast<long long>(::getpid()));
  return std::to_string(static_cast<long long>(::getpid())) + "-" +
         std::to_string(milliseconds_now()) + "-" + std::to_string(start.value_or(0)) + "-";
}

RemovedOnFatalSignal::RemovedOnFatalSignal(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (name.empty() || name.size() > NAME_MAX) return;
  UniqueFd dir(::open(path.c_str(), kTreeDirectoryFlags | O_NOFOLLOW));
  UniqueFd above(::open(parent.c_str(), kTreeDirectoryFlags));
  if (!dir || !above) return;
  // Held while the descriptor is open, so for as long as this process lives:
  // a sweep that sees another process table still knows the owner is there.
  (void)::flock(dir.get(), LOCK_SH | LOCK_NB);
  for (int i = 0; i < kExitSlots; ++i) {
    int expected = kFree;
    if (!g_exit_slots[i].state.compare_exchange_strong(expected, kBusy)) continue;
    ExitSlot& slot = g_exit_slots[i];
    slot.owner = ::getpid();
    slot.dir_fd = dir.release();
    slot.parent_fd = above.release();
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(kArmed);
    slot_ = i;
    kill_child_groups_on_interrupt();
    return;
  }
}

RemovedOnFatalSignal::~RemovedOnFatalSignal() {
  if (slot_ < 0) return;
  ExitSlot& slot = g_exit_slots[slot_];
  int expected = kArmed;
  // Taken by a handler: the engine is ending, and the handler uses it.
  if (!slot.state.compare_exchange_strong(expected, kBusy)) return;
  ::close(slot.dir_fd);
  ::close(slot.parent_fd);
  slot.dir_fd = -1;
  slot.parent_fd = -1;
  slot.state.store(kFree);
}

void remove_directories_on_fatal_signal() {
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  for (auto& slot : g_exit_slots) {
    // A child between fork and exec runs the handlers too: the directory is
    // its parent's.
    if (slot.state.load() != kArmed || slot.owner != self) continue;
    int expected = kArmed;
    if (!slot.state.compare_exchange_strong(expected, kTaken)) continue;
    remove_registered(slot.dir_fd, slot.parent_fd, slot.name, kFatalSignalRemovalLimitMs);
  }
  errno = saved_errno;
}

void remove_directories_left_by_killed_runs(const std::string& base,
                                            const std::vector<std::string_view>& prefixes) {
  // Without a process table to look owners up in, every owner would seem gone.
  if (!process_start_ticks(static_cast<long long>(::getpid()))) return;
  std::unique_ptr<DIR, DirCloser> stream(::opendir(base.c_str()));
  if (!stream) return;
  const uid_t self = ::geteuid();
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    for (const auto prefix : prefixes) {
      if (starts_with(name, prefix) && owner_is_gone(name.substr(prefix.size()))) {
        left.emplace_back(name);
        break;
      }
    }
  }
  for (const auto& name : left) {
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != self) {
      continue;
    }
    UniqueFd dir(::openat(::dirfd(stream.get()), name.c_str(), kTreeDirectoryFlags | O_NOFOLLOW));
    if (!dir) continue;
    // The owner holds a lock on it while it lives, wherever it runs (another
    // pid namespace has other process ids); a file system without such locks
    // leaves the process table to decide.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    remove_registered(dir.get(), ::dirfd(stream.get()), name.c_str());
  }
}

}  // namespace kelv
