// The mode a file has at the moment it is created, seen by stopping the
// process that creates it at each of its system calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelv::testing {

struct CreationWatch {
  // Empty when tracing is not allowed here (the reason is then set).
  std::string cannot_trace;
  // The permission bits `path` had at the first system call boundary at
  // which it existed: the return of the call that created it, before the
  // creator could change them. Nothing when it never appeared.
  std::optional<mode_t> mode_at_creation;
  // What `act` returned; false as well when the child did not end by itself.
  bool act_succeeded = false;
};

// Runs `act` in a forked child under `umask`, traced by this process, and
// watches `path` from each of the child's system calls. `act` must not wait
// for this process. The child is ended and reaped before this returns.
CreationWatch watch_creation(const std::filesystem::path& path, mode_t umask, const std::function<bool()>& act);

struct FileState {
  mode_t mode = 0;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileState&) const = default;
};

struct StatesWatch {
  std::string cannot_trace;  // as in CreationWatch
  bool act_succeeded = false;
  // Each state an entry of the directory whose name begins with the prefix
  // was seen in, at the child's system call boundaries (one after another
  // when it changed).
  std::vector<FileState> states;
};

// As watch_creation, for every file of `dir` whose name begins with `prefix`
// (a temporary file under a name made at random).
StatesWatch watch_states(const std::filesystem::path& dir, const std::string& prefix, mode_t umask,
                         const std::function<bool()>& act);

}  // namespace kelv::testing
