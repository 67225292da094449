#include "update/bundle_install_host_dirs.hpp"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_paths.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

bool ours(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool trusted_group(gid_t gid) {
  return gid == 0 || gid == ::getegid();
}

// An ACL of a directory, as the kernel keeps it in "system.posix_acl_access"
// (the access ACL) or "system.posix_acl_default" (the one a directory or
// file made in it starts from): a version word, then entries of a tag, the
// permissions and the user's or group's id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;
// Far more entries than the file systems allow.
constexpr std::size_t kAclMaxBytes = kAclHeaderBytes + 8192 * kAclEntryBytes;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The entries of the ACL `attribute` of the directory open as `fd`: none
// when it has no such ACL. One that cannot be read sets `unreadable` to
// why.
std::vector<AclEntry> read_acl(int fd, const char* attribute, std::string& unreadable) {
  const std::string at = "/proc/self/fd/" + std::to_string(fd);
  std::string raw(kAclHeaderBytes + 32 * kAclEntryBytes, '\0');
  ssize_t n = ::getxattr(at.c_str(), attribute, raw.data(), raw.size());
  if (n < 0 && errno == ERANGE) {
    n = ::getxattr(at.c_str(), attribute, nullptr, 0);
    if (n >= 0 && static_cast<std::size_t>(n) <= kAclMaxBytes) {
      raw.resize(static_cast<std::size_t>(n));
      n = ::getxattr(at.c_str(), attribute, raw.data(), raw.size());
    }
  }
  if (n < 0 && (errno == ENODATA || errno == EOPNOTSUPP)) return {};
  if (n < 0) {
    unreadable = os_error_text(errno);
    return {};
  }
  raw.resize(static_cast<std::size_t>(n));
  std::uint32_t version = 0;
  if (raw.size() >= kAclHeaderBytes) std::memcpy(&version, raw.data(), sizeof version);
  if (raw.size() < kAclHeaderBytes || le32toh(version) != kAclVersion ||
      (raw.size() - kAclHeaderBytes) % kAclEntryBytes != 0) {
    unreadable = "not an ACL of version 2";
    return {};
  }
  std::vector<AclEntry> entries;
  for (std::size_t at_byte = kAclHeaderBytes; at_byte < raw.size(); at_byte += kAclEntryBytes) {
    AclEntry e{};
    std::memcpy(&e.tag, raw.data() + at_byte, sizeof e.tag);
    std::memcpy(&e.perm, raw.data() + at_byte + 2, sizeof e.perm);
    std::memcpy(&e.id, raw.data() + at_byte + 4, sizeof e.id);
    entries.push_back(AclEntry{le16toh(e.tag), le16toh(e.perm), le32toh(e.id)});
  }
  return entries;
}

// The named user or group of `entries` that may write besides root, the
// engine's user and their groups, as said ("writable by user 4242"); empty
// for none.
std::string named_writer(const std::vector<AclEntry>& entries) {
  for (const AclEntry& e : entries) {
    if ((e.perm & kAclWrite) == 0) continue;
    if (e.tag == kAclUser && e.id != 0 && e.id != ::geteuid()) {
      return "writable by user " + std::to_string(e.id);
    }
    if (e.tag == kAclGroup && !trusted_group(e.id)) {
      return "writable by group " + std::to_string(e.id);
    }
  }
  return "";
}

// Who besides root and the engine's user may write the directory open as
// `fd` through its ACL: nothing when it has none beyond its mode (no mask);
// else nobody (empty), or the named user or group, or the owning group (an
// ACL holds its permissions apart from the mode's group bits). The mask is
// `dir`'s group bits (chmod sets them for a directory with such an ACL): an
// entry writes only under a mask that does. An ACL that cannot be read is
// said so, as one nobody can tell the writers of.
std::optional<std::string> acl_writers(const struct stat& dir, int fd) {
  std::string unreadable;
  const std::vector<AclEntry> entries = read_acl(fd, "system.posix_acl_access", unreadable);
  if (!unreadable.empty()) return "its ACL unreadable: " + unreadable;
  const bool masked = std::any_of(entries.begin(), entries.end(),
                                  [](const AclEntry& e) { return e.tag == kAclMask; });
  if (!masked) return std::nullopt;
  if ((dir.st_mode & S_IWGRP) == 0) return std::string();
  if (std::string named = named_writer(entries); !named.empty()) {
    return named + " through its ACL";
  }
  for (const AclEntry& e : entries) {
    if (e.tag == kAclGroupObj && (e.perm & kAclWrite) != 0 && !trusted_group(dir.st_gid)) {
      return "writable by group " + std::to_string(dir.st_gid);
    }
  }
  return std::string();
}

// Who besides root and the engine's user may change the names in `dir`
// (open as `fd`): nobody (empty), or which other user, group or everyone,
// by its mode or through its ACL. Root's group is as trusted as root (its
// members are privileged already), the engine's own group as the engine;
// any other group, or everyone, is another user. The sticky bit is not
// looked at here.
std::string others_writing(const struct stat& dir, int fd) {
  if (!ours(dir)) return "owned by user " + std::to_string(dir.st_uid);
  if ((dir.st_mode & S_IWOTH) != 0) return "writable by everyone";
  if (std::optional<std::string> through_acl = acl_writers(dir, fd)) return *through_acl;
  if ((dir.st_mode & S_IWGRP) != 0 && !trusted_group(dir.st_gid)) {
    return "writable by group " + std::to_string(dir.st_gid);
  }
  return "";
}

// Whether the entry `entry` of `dir` is what `dir` holds for good: nobody
// but root and the engine's user may replace it (empty), else why not.
// In a sticky directory others may write, an entry is theirs to move only
// when they own it.
std::string unsettled_in(const struct stat& dir, int dir_fd, const struct stat& entry) {
  std::string why = others_writing(dir, dir_fd);
  if (why.empty() || !ours(dir) || (dir.st_mode & S_ISVTX) == 0) return why;
  if (ours(entry)) return "";
  return why + ", the entry owned by user " + std::to_string(entry.st_uid);
}

EngineError changeable(const std::string& path, std::string_view what, const std::string& where,
                       const std::string& why) {
  std::string message = "host directory " + path + " is reached through " + std::string(what) +
                        " that another user could change";
  std::string said = where != path ? where : "";
  if (!said.empty() && !why.empty()) said += ", ";
  said += why;
  if (!said.empty()) message += " (" + said + ")";
  return EngineError::make("bundle_copy_failed", std::move(message));
}

// One directory of the path opened so far: its descriptor, what fstat saw, its path.
struct OpenedStep {
  UniqueFd fd;
  struct stat st {};
  std::string path;
};

// A name still to be looked up; `last` for the path's own last name.
struct Pending {
  std::string name;
  bool last = false;
};

}  // namespace

Result<std::optional<HostDirectory>> open_host_directory(const std::string& path, bool create) {
  const std::string_view failure = create ? "bundle_target_create_failed" : "bundle_copy_failed";
  std::vector<OpenedStep> levels(1);
  levels[0].fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  levels[0].path = "/";
  if (!levels[0].fd || ::fstat(levels[0].fd.get(), &levels[0].st) != 0) {
    return os_error(failure, errno);
  }
  std::vector<Pending> pending;
  bool last = true;
  const std::vector<std::string> names = split(path, '/');
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const bool named = !it->empty() && *it != ".";
    pending.push_back(Pending{*it, last && named});
    last = last && !named;
  }
  int links = 0;
  bool through_link = false;
  while (!pending.empty()) {
    const Pending piece = std::move(pending.back());
    pending.pop_back();
    if (piece.name.empty() || piece.name == ".") continue;
    if (piece.name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const OpenedStep& dir = levels.back();
    const std::string here = join_path(dir.path, piece.name);
    const char* name = piece.name.c_str();
    struct stat entry {};
    if (::fstatat(dir.fd.get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return os_error(failure, errno);
      if (!create) return std::optional<HostDirectory>();
      // Nothing is made where another user could move it.
      struct stat made {};
      made.st_uid = ::geteuid();
      if (const std::string why = unsettled_in(dir.st, dir.fd.get(), made); !why.empty()) {
        return changeable(path, "a directory", dir.path, why);
      }
      // Never open to group or others, whatever the umask: the copy would
      // refuse a directory they could write (and so would the next run).
      if (::mkdirat(dir.fd.get(), name, 0755) != 0 && errno != EEXIST) {
        return os_error(failure, errno);
      }
      if (::fstatat(dir.fd.get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return os_error(failure, errno);
      }
    }
    if (const std::string why = unsettled_in(dir.st, dir.fd.get(), entry); !why.empty()) {
      return changeable(path, "a directory", dir.path, why);
    }
    if (S_ISLNK(entry.st_mode)) {
      if (!ours(entry)) {
        return changeable(path, "a symbolic link", here,
                          "owned by user " + std::to_string(entry.st_uid));
      }
      if (++links > 40) return os_error(failure, ELOOP);
      std::string target(static_cast<std::size_t>(entry.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.fd.get(), name, target.data(), target.size());
      if (n < 0) return os_error(failure, errno);
      // Grown since it was looked at, by its owner (root or the engine's
      // user): the copy stops rather than guess.
      if (static_cast<std::size_t>(n) >= target.size()) return os_error(failure, ELOOP);
      target.resize(static_cast<std::size_t>(n));
      if (piece.last) through_link = true;
      if (starts_with(target, "/")) levels.resize(1);
      const std::vector<std::string> inner = split(target, '/');
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(Pending{*it});
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) {
      if (create) return os_error(failure, ENOTDIR);
      return std::optional<HostDirectory>();
    }
    OpenedStep next;
    next.fd.reset(::openat(dir.fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link or a file there now, put there since the look by root or the
    // engine's user (nobody else could): the copy stops rather than guess.
    if (!next.fd || ::fstat(next.fd.get(), &next.st) != 0) return os_error(failure, errno);
    if (const std::string why = unsettled_in(dir.st, dir.fd.get(), next.st); !why.empty()) {
      return changeable(path, "a directory", dir.path, why);
    }
    next.path = here;
    levels.push_back(std::move(next));
  }
  OpenedStep& found = levels.back();
  return std::optional<HostDirectory>(
      HostDirectory{std::move(found.fd), found.st, std::move(found.path), through_link});
}

namespace {

// `path` (reached as `resolved`) is one others may change, for the reason `why`.
EngineError not_only_ours(const std::string& path, const std::string& resolved,
                          const std::string& why) {
  std::string message = "host directory " + path + " could be changed by another user (";
  if (resolved != path) message += resolved + ", ";
  message += why + ")";
  return EngineError::make("bundle_copy_failed", std::move(message));
}

}  // namespace

Result<void> check_only_ours(const HostDirectory& dir, const std::string& path) {
  const std::string why = others_writing(dir.st, dir.fd.get());
  if (why.empty()) return Ok{};
  return not_only_ours(path, dir.resolved, why);
}

bool only_ours_once_closed(const HostDirectory& dir) {
  struct stat closed = dir.st;
  closed.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  return others_writing(closed, dir.fd.get()).empty();
}

std::string default_acl_writers(const HostDirectory& dir, const std::string& path) {
  std::string unreadable;
  const std::vector<AclEntry> entries = read_acl(dir.fd.get(), "system.posix_acl_default", unreadable);
  if (!unreadable.empty()) return "the default ACL of " + path + " unreadable: " + unreadable;
  const std::string named = named_writer(entries);
  if (named.empty()) return "";
  return named + " through the default ACL of " + path;
}

EngineError changeable_by_others(const std::string& path, const std::string& why) {
  return not_only_ours(path, path, why);
}

Result<std::optional<HostDirectory>> open_below(const HostDirectory& dir,
                                                const std::string& relative,
                                                const std::string& path) {
  // `dir` as it is now, not as it was when opened: rsync may have been at it.
  HostDirectory at{UniqueFd(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0)), {}, dir.resolved};
  if (!at.fd || ::fstat(at.fd.get(), &at.st) != 0) return os_error("bundle_copy_failed", errno);
  for (const std::string& name : split(relative, '/')) {
    if (name.empty()) continue;
    if (const std::string why = others_writing(at.st, at.fd.get()); !why.empty()) {
      return not_only_ours(path, at.resolved, why);
    }
    UniqueFd next(
        ::openat(at.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT) return std::optional<HostDirectory>();
    if (!next || ::fstat(next.get(), &at.st) != 0) return os_error("bundle_copy_failed", errno);
    at.fd = std::move(next);
    at.resolved = join_path(at.resolved, name);
  }
  return std::optional<HostDirectory>(std::move(at));
}

Result<void> check_removed_trees(const HostDirectory& dir, const std::string& path,
                                 const std::vector<TreeEntry>& brought) {
  const std::string at = "/proc/self/fd/" + std::to_string(dir.fd.get());
  UniqueFd listed(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return os_error("bundle_copy_failed", errno);
  std::vector<TreeEntry> entries;
  if (const int error_number = list_directory_entries(listed.get(), entries); error_number != 0) {
    return os_error("bundle_copy_failed", error_number);
  }
  for (const TreeEntry& entry : entries) {
    const std::string& name = entry.name;
    if (entry.kind != S_IFDIR ||
        std::any_of(brought.begin(), brought.end(),
                    [&name](const TreeEntry& e) { return e.kind == S_IFDIR && e.name == name; })) {
      continue;
    }
    KELV_CHECK(walk_directories(
        join_path(at, name), "bundle_copy_failed", [&](const DirectoryVisit& visit) -> Result<void> {
          struct stat st {};
          if (::fstat(visit.fd, &st) != 0) return os_error("bundle_copy_failed", errno);
          const std::string why = others_writing(st, visit.fd);
          if (why.empty()) return Ok{};
          const std::string inside =
              visit.relative.empty() ? name : join_path(name, visit.relative);
          return not_only_ours(join_path(path, inside), join_path(dir.resolved, inside), why);
        }));
  }
  return Ok{};
}

}  // namespace kelv
