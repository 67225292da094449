#include "core/child_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kelv {

namespace {

constexpr int kFirstUnhanded = 3;

// The descriptors that stay: the handed ones and, in a forked child, the
// starter's own close-on-exec report pipe. Short and unsorted; nothing is
// allocated (this runs between fork and exec).
struct Kept {
  const int* handed;
  std::size_t count;
  int also_open;

  // The smallest one at or above `from`, or -1.
  int next(int from) const {
    int best = also_open >= from ? also_open : -1;
    for (std::size_t i = 0; i < count; ++i) {
      if (handed[i] >= from && (best < 0 || handed[i] < best)) best = handed[i];
    }
    return best;
  }
  bool holds(long fd) const {
    if (fd == also_open) return true;
    for (std::size_t i = 0; i < count; ++i) {
      if (handed[i] == fd) return true;
    }
    return false;
  }
};

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Without close_range: the open descriptors as /proc lists them (read with
// getdents64 into a stack buffer), or every number below the limit.
void close_unkept_one_by_one(const Kept& kept) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Closing while reading could skip entries: read all, then go again
    // until a pass closes nothing.
    bool closed_any = true;
    while (closed_any) {
      closed_any = false;
      ::lseek(dir, 0, SEEK_SET);
      alignas(8) char buffer[4096];
      while (true) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
          at += entry->d_reclen;
          long fd = 0;
          bool number = entry->d_name[0] != '\0';
          for (const char* c = entry->d_name; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9') number = false;
            fd = fd * 10 + (*c - '0');
          }
          if (!number || fd < kFirstUnhanded || fd == dir || kept.holds(fd)) continue;
          ::close(static_cast<int>(fd));
          closed_any = true;
        }
      }
    }
    ::close(dir);
    return;
  }
  rlimit limit{};
  long top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = kFirstUnhanded; fd < top; ++fd) {
    if (!kept.holds(fd)) ::close(static_cast<int>(fd));
  }
}

}  // namespace

bool keep_only_handed_descriptors(const int* handed, std::size_t count, int also_open) {
  for (std::size_t i = 0; i < count; ++i) {
    if (handed[i] < kFirstUnhanded) continue;
    if (::fcntl(handed[i], F_SETFD, 0) != 0) return false;
  }
  const Kept kept{handed, count, also_open};
  // The gaps between the kept ones, and everything above the last.
  int from = kFirstUnhanded;
  while (true) {
    const int next = kept.next(from);
    const unsigned int last = next < 0 ? ~0U : static_cast<unsigned int>(next - 1);
    if (next < 0 || next > from) {
      if (::syscall(SYS_close_range, static_cast<unsigned int>(from), last, 0U) != 0) {
        close_unkept_one_by_one(kept);
        return true;
      }
    }
    if (next < 0 || next == INT_MAX) return true;
    from = next + 1;
  }
}

bool add_handed_descriptor_actions(posix_spawn_file_actions_t* actions,
                                   const std::vector<int>& keep) {
  const Kept kept{keep.data(), keep.size(), -1};
  int from = kFirstUnhanded;
  while (true) {
    const int next = kept.next(from);
    if (next < 0) return posix_spawn_file_actions_addclosefrom_np(actions, from) == 0;
    // A close action on a number that is not open is no error.
    for (int fd = from; fd < next; ++fd) {
      if (posix_spawn_file_actions_addclose(actions, fd) != 0) return false;
    }
    // Onto itself: the child keeps it with close-on-exec cleared.
    if (posix_spawn_file_actions_adddup2(actions, next, next) != 0) return false;
    from = next + 1;
  }
}

}  // namespace kelv
