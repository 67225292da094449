#include "deployments/compose_file_edit.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "core/deadline.hpp"
#include "core/fd_write.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr std::string_view kComposeWriteFailed = "compose_write_failed";
constexpr std::string_view kComposeReadFailed = "compose_read_failed";
constexpr std::string_view kComposeLockFailed = "compose_lock_failed";
// Rounds of read, edit and check before a file that keeps changing under
// the edit is given up on.
constexpr int kComposeEditRounds = 64;

EngineError compose_write_error(int error_number) { return os_error(kComposeWriteFailed, error_number); }

// The file a symbolic link points at, not the link.
std::filesystem::path compose_target(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? std::filesystem::path(path) : target;
}

std::filesystem::path compose_folder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::string compose_temp_template(const std::filesystem::path& target) {
  return (compose_folder(target) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
}

// A second name of the same file would keep the old content after a rename;
// so would a file that is not a plain one.
bool written_in_place_only(const struct stat& old_stat) {
  return old_stat.st_nlink > 1 || !S_ISREG(old_stat.st_mode);
}

// Errors of the temporary-file way that only say it is not possible here
// (a folder we may not write, a file mounted on its own).
bool rename_way_impossible(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EROFS ||
         error_number == EBUSY || error_number == EXDEV;
}

// The inode flags that stop a file being renamed over, removed or written
// (chattr +i and +a), of a file or a folder: from statx where the file
// system reports them, else from FS_IOC_GETFLAGS; none when neither tells.
bool is_immutable_or_append_only(const std::filesystem::path& path) {
  constexpr auto kLocked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  struct statx attributes {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &attributes) == 0 &&
      (attributes.stx_attributes_mask & kLocked) == kLocked) {
    return (attributes.stx_attributes & kLocked) != 0;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Whether a file system, or a file bind-mounted on its own, is mounted on
// the path: nothing can be renamed over it (EBUSY). From statx where the
// kernel tells; else a file of another device than its folder's.
bool is_mount_point(const std::filesystem::path& path, const struct stat& path_stat) {
  struct statx attributes {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &attributes) == 0 &&
      (attributes.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (attributes.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat folder_stat {};
  return ::stat(compose_folder(path).c_str(), &folder_stat) == 0 && folder_stat.st_dev != path_stat.st_dev;
}

bool has_effective_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Whether the kernel lets a file of the folder be renamed over the old one
// and removed: not over a mount, not when the folder or the file is
// immutable or append-only, nor in a sticky folder when the engine owns neither the file nor the
// folder and may not pass over ownership. A temporary file made there could
// then not even be removed again, once it has the old file's owner.
bool rename_over_allowed(const std::filesystem::path& target, const struct stat& old_stat) {
  const std::filesystem::path folder = compose_folder(target);
  if (is_mount_point(target, old_stat) || is_immutable_or_append_only(folder) ||
      is_immutable_or_append_only(target)) {
    return false;
  }
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0 || (folder_stat.st_mode & S_ISVTX) == 0) return true;
  const uid_t engine = ::geteuid();
  return engine == old_stat.st_uid || engine == folder_stat.st_uid || has_effective_capability(CAP_FOWNER);
}

// A temporary file given the old file's owner and group: a file of another
// owner keeps its owner only when written in place.
bool takes_owner_of(int fd, const struct stat& old_stat) {
  struct stat temp_stat {};
  return ::fchown(fd, old_stat.st_uid, old_stat.st_gid) == 0 && ::fstat(fd, &temp_stat) == 0 &&
         temp_stat.st_uid == old_stat.st_uid && temp_stat.st_gid == old_stat.st_gid;
}

// A temporary file given the old file's extended attributes (its access
// list above all, which a user besides the owner may write by): false when
// one of them cannot be read or set, and then only a write in place keeps
// them.
bool takes_attributes_of(int fd, const std::string& from) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    const ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (got < 0) return false;
    if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
  }
  return true;
}

Result<std::string> compose_bytes_from_start(int fd) {
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return compose_write_error(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

bool write_compose_bytes_from_start(int fd, std::string_view bytes) {
  off_t at = 0;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return ::ftruncate(fd, at) == 0 && ::fsync(fd) == 0;
}

using StillCurrent = std::function<bool()>;

// Writes the same file over from its first byte: the inode, and with it its
// hard links, owner, group, mode and any bind mount of it, stays. When the
// write fails the old bytes are put back. False, nothing written, when the
// file is no longer the one the content was made from.
Result<bool> rewrite_compose_in_place(const std::string& target, std::string_view content,
                                      const StillCurrent& still_current) {
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return compose_write_error(errno);
  KELV_TRY(const std::string old_bytes, compose_bytes_from_start(fd.get()));
  if (still_current && !still_current()) return false;
  if (write_compose_bytes_from_start(fd.get(), content)) return true;
  const int error_number = errno;
  (void)write_compose_bytes_from_start(fd.get(), old_bytes);
  return compose_write_error(error_number);
}

// Where the new content goes: a temporary file in the folder, given the old
// file's mode, owner, group and extended attributes, to be renamed over it
// (`fd` open), or the file itself, written over in place (`fd` closed and
// `error_number` 0); `error_number` when neither way can be taken.
struct Replacement {
  UniqueFd fd;
  std::string temp_path;
  int error_number = 0;

  // Closes and removes the temporary file, if there is one.
  void discard() {
    fd.reset();
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
  }
};

Replacement prepare_replacement(const std::filesystem::path& target, const struct stat* old_stat) {
  Replacement out;
  if (old_stat != nullptr && (written_in_place_only(*old_stat) || !rename_over_allowed(target, *old_stat))) {
    return out;
  }
  out.temp_path = compose_temp_template(target);
  out.fd.reset(::mkstemp(out.temp_path.data()));
  if (!out.fd) {
    if (old_stat == nullptr || !rename_way_impossible(errno)) out.error_number = errno;
    out.temp_path.clear();
    return out;
  }
  // The old file's owner and group first, its mode after: open to a group
  // while still the engine's, the copy could be opened by a member of the
  // engine's group, who would keep reading what is written to it next.
  if (old_stat != nullptr && !takes_owner_of(out.fd.get(), *old_stat)) {
    out.discard();
    return out;
  }
  if (::fchmod(out.fd.get(), old_stat != nullptr ? (old_stat->st_mode & 07777) : 0644) != 0) {
    const int error_number = errno;
    out.discard();
    out.error_number = error_number;
    return out;
  }
  if (old_stat != nullptr && !takes_attributes_of(out.fd.get(), target.string())) out.discard();
  return out;
}

Result<bool> replace_compose_file_when_current(const std::string& path, std::string_view content,
                                               const StillCurrent& still_current) {
  const std::filesystem::path target = compose_target(path);
  struct stat old_stat {};
  const bool have_old = ::stat(target.c_str(), &old_stat) == 0;
  Replacement replacement = prepare_replacement(target, have_old ? &old_stat : nullptr);
  if (replacement.error_number != 0) return compose_write_error(replacement.error_number);
  if (!replacement.fd) return rewrite_compose_in_place(target.string(), content, still_current);

  UniqueFd& fd = replacement.fd;
  const std::string temp = replacement.temp_path;
  auto fail = [&](int error_number) {
    replacement.discard();
    return compose_write_error(error_number);
  };
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (still_current && !still_current()) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    if (have_old && rename_way_impossible(error_number)) {
      return rewrite_compose_in_place(target.string(), content, still_current);
    }
    return compose_write_error(error_number);
  }

  // Make the rename itself durable; the new content is in place either way.
  UniqueFd dir(::open(compose_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return true;
}

bool same_file_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The exclusive lock on the file by the deadline: a writer that holds it
// longer (hung, or one that never lets go) ends the edit instead of holding
// the engine for ever.
Result<void> lock_compose_file(int fd, const std::string& path, const Deadline& deadline) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok{};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error(kComposeLockFailed, errno);
    if (deadline.passed()) {
      return EngineError::make(std::string(kComposeLockFailed),
                               "another writer held the lock on the compose file " + path +
                                   " until the command's time limit; it was left as it is");
    }
    std::this_thread::sleep_for(deadline.within(pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

EngineError compose_not_writable(const std::string& path, int error_number) {
  return EngineError::make("compose_not_writable",
                           "cannot replace the compose file " + path + ": " + os_error_text(error_number));
}

}  // namespace

Result<std::optional<std::string>> read_compose_text(const std::string& path) {
  return read_text_file_if_present(path, kComposeReadFailed);
}

Result<void> replace_compose_file(const std::string& path, std::string_view content) {
  KELV_TRY(const bool written, replace_compose_file_when_current(path, content, {}));
  (void)written;
  return Ok{};
}

Result<void> check_compose_file_replaceable(const std::string& path) {
  const std::filesystem::path target = compose_target(path);
  struct stat old_stat {};
  if (::stat(target.c_str(), &old_stat) != 0) {
    return errno == ENOENT ? Result<void>(Ok{}) : Result<void>(compose_not_writable(path, errno));
  }
  Replacement replacement = prepare_replacement(target, &old_stat);
  if (replacement.error_number != 0) return compose_not_writable(path, replacement.error_number);
  if (replacement.fd) {
    replacement.discard();
    return Ok{};
  }
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return compose_not_writable(path, errno);
  return Ok{};
}

Result<bool> edit_compose_file(const std::string& path, const Deadline& deadline, const ComposeTextEdit& edit,
                               const std::function<void()>& before_replace) {
  const std::filesystem::path target = compose_target(path);
  for (int round = 0; round < kComposeEditRounds; ++round) {
    UniqueFd lock(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!lock) {
      if (errno == ENOENT) return false;
      return os_error(kComposeReadFailed, errno);
    }
    KELV_CHECK(lock_compose_file(lock.get(), path, deadline));
    // A writer that held the lock before us may have renamed a new file over
    // the one we locked: the lock counts only on the file the path names.
    struct stat locked {};
    struct stat named {};
    if (::fstat(lock.get(), &locked) != 0) return os_error(kComposeReadFailed, errno);
    if (::stat(target.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return os_error(kComposeReadFailed, errno);
    }
    if (named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) continue;

    KELV_TRY(const std::optional<std::string> text, read_compose_text(path));
    if (!text) continue;
    KELV_TRY(const std::string edited, edit(*text));
    // Nothing to change is nothing to write: a text caught between another
    // program's truncation and its write (an in-place save) would otherwise
    // go back over that save, renamed over the file it is filling.
    if (edited == *text) return true;
    if (before_replace) before_replace();
    auto still_current = [&] {
      struct stat now {};
      if (::stat(target.c_str(), &now) != 0 || !same_file_version(now, locked)) return false;
      auto again = read_compose_text(path);
      return again.ok() && again->has_value() && **again == *text;
    };
    KELV_TRY(const bool written, replace_compose_file_when_current(path, edited, still_current));
    if (written) return true;
  }
  return EngineError::make(std::string(kComposeWriteFailed),
                           "the compose file " + path + " kept changing while it was edited; it was left as it is");
}

}  // namespace kelv
