// Walking and removing a directory tree of the engine's own (an unpacked
// bundle in its private work directory), however deep: a few descriptors are
// open at any time, never one per level. Symbolic links below
// the root are never followed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

// One entry of a directory: its name and its kind (st_mode & S_IFMT, links
// not followed).
struct TreeEntry {
  std::string name;
  unsigned kind = 0;
};

// A directory met by the walk: open for the visit only, its path relative to
// the root ("" for the root itself) and its entries other than "." and "..".
struct DirectoryVisit {
  int fd = -1;
  const std::string& relative;
  const std::vector<TreeEntry>& entries;
};

// Fills `entries` with those of the open directory `fd`, from its start
// (links not followed). Returns the errno of a failure, 0 on success.
int list_directory_entries(int fd, std::vector<TreeEntry>& entries);

using DirectoryVisitor = std::function<Result<void>(const DirectoryVisit&)>;

// Visits the root (links followed) and every directory below it, each before
// the directories inside it. A visitor's error ends the walk; a directory that
// cannot be opened or read gives `error_code` with the system's text.
Result<void> walk_directories(const std::string& root, std::string_view error_code,
                              const DirectoryVisitor& visit);

// Removes `path` with everything in it (a link is removed, never followed).
// Entries the engine's user may not enter or change are made so first.
// Returns whether everything is gone.
bool remove_tree(const std::string& path);

}  // namespace kelv
