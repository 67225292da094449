/*
 * Walks a directory tree depth first through descriptors instead of full paths, and removes whole
 * trees. walk_directories holds one directory open at a time and keeps a stack of Level records
 * for the subdirectories still to be entered. Each directory is listed by list_directory_entries
 * and shown to the visitor before the walk goes below it, so a parent is always visited before its
 * children.
 */
#include "update/private_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/exit_cleanup.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A sub-directory opened without following a link; one the engine's user
// may not enter is made enterable first (it is the engine's own).
int open_subdirectory(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  // Only a refused permission is worth a second try. On failure errno belongs to the last call
  // that failed, and walk_directories reports it.
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name.c_str(), 0700, 0) == 0) {
    fd = ::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  }
  return fd;
}

// The directory above: the tree is the engine's own and no link is followed
// on the way down, so ".." is the directory the walk came from.
int open_parent(int fd) {
  return ::openat(fd, "..", kDirectoryFlags);
}

struct Level {
  std::vector<std::string> subdirectories;
  std::size_t next = 0;
  std::size_t relative_size = 0;  // of the parent's relative path
};

}  // namespace

int list_directory_entries(int fd, std::vector<TreeEntry>& entries) {
  entries.clear();
  // The stream takes over the descriptor it is given and closes it at the end, so it gets a
  // duplicate and the caller's `fd` stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(copy));
  if (!stream) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(stream.get());  // the copy shares the offset of an earlier listing
  while (true) {
    // readdir returns null both at the end and on an error; clearing errno first tells them apart,
    // and the end then returns 0.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is recorded as a link even when it points to a directory, so the walk does not
    // descend through it.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    entries.push_back(TreeEntry{std::string(name), static_cast<unsigned>(st.st_mode & S_IFMT)});
  }
}

Result<void> walk_directories(const std::string& root, std::string_view error_code,
                              const DirectoryVisitor& visit) {
  auto failed = [error_code](int error_number) {
    return EngineError::make(std::string(error_code), os_error_text(error_number));
  };
  UniqueFd current(::open(root.c_str(), kDirectoryFlags));
  if (!current) return failed(errno);
  std::string relative;
  std::vector<Level> levels;
  std::vector<TreeEntry> entries;
  auto enter = [&](std::size_t parent_size) -> Result<void> {
    if (const int err = list_directory_entries(current.get(), entries); err != 0) return failed(err);
    // The visitor must run before the loop below, which moves the subdirectory names out of
    // `entries`.
    KELV_CHECK(visit(DirectoryVisit{current.get(), relative, entries}));
    Level level;
    level.relative_size = parent_size;
    for (auto& entry : entries) {
      if (entry.kind == S_IFDIR) level.subdirectories.push_back(std::move(entry.name));
    }
    levels.push_back(std::move(level));
    return Ok{};
  };
  KELV_CHECK(enter(0));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.subdirectories.size()) {
      // `level` and `name` refer into `levels`, which enter() may reallocate when it pushes, so
      // neither may be used after that call.
      const std::string& name = level.subdirectories[level.next++];
      UniqueFd child(open_subdirectory(current.get(), name));
      if (!child) return failed(errno);
      current = std::move(child);
      // The old length is kept to undo the step later: from "a/b" into "c" it is 3, `relative`
      // becomes "a/b/c", and resizing to 3 restores "a/b".
      const std::size_t parent_size = relative.size();
      if (!relative.empty()) relative.push_back('/');
      relative += name;
      KELV_CHECK(enter(parent_size));
      continue;
    }
    relative.resize(level.relative_size);
    levels.pop_back();
    // The root is finished, and opening ".." from it would leave the tree.
    if (levels.empty()) break;
    UniqueFd parent(open_parent(current.get()));
    if (!parent) return failed(errno);
    current = std::move(parent);
  }
  return Ok{};
}

bool remove_tree(const std::string& path) {
  struct stat st {};
  // A path that is already gone counts as removed. lstat makes a link be unlinked itself, leaving
  // its target alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), 0700);
  UniqueFd root(::open(path.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!root || !remove_directory_contents(root.get())) return false;
  root.reset();
  return ::rmdir(path.c_str()) == 0;
}

}  // namespace kelv
