// The host directories a bundle's copy writes into, opened by the engine
// itself one name at a time from "/", the kernel never left to follow a link:
// a symbolic link is followed only when it is root's or the engine's user's,
// and every directory a name is looked up in is theirs, the entry used one
// nobody else may replace. rsync is then given the opened directory
// (/proc/self/fd/N) as its destination. An rsync that lets the kernel follow
// that link enters the very directory opened; one that walks its destination
// itself (rsync 3.5 does) reads the link's text, the directory's path as it is
// now, and walks that again, every step of it one that nobody but root or the
// engine's user can change. Either way what another user changes on the way
// after the check does not move the copy, whatever rsync itself follows.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "update/private_tree.hpp"

namespace kelv {

struct HostDirectory {
  UniqueFd fd;  // O_PATH
  struct stat st {};
  std::string resolved;      // the path it was reached by, links replaced
  bool through_link = false;  // the path's last name is a symbolic link
};

// Who else may write a directory: group write is nobody else's when the
// group is root's (gid 0) or the engine's effective group, as its owner must
// be root or the engine's user; write by any other group, or by everyone,
// is another user's. So is write granted by a named user or group entry of
// its ACL (under the mask) to anyone but root, the engine's user and those
// groups.

// Opens the absolute `path`. Each directory a name is looked up in must be
// root's or the engine's user's and written by nobody else, or else be
// sticky (then the entry must be theirs too, as nobody else can move it); a
// link followed must be theirs as well (at most 40 links). With `create`,
// missing directories are made (mode 0755 before the umask: one open to
// others would be refused itself) and a name that is no directory fails
// `bundle_target_create_failed`; without, either gives nothing. A step
// another user could change fails `bundle_copy_failed` naming `path`, the
// step and why.
Result<std::optional<HostDirectory>> open_host_directory(const std::string& path, bool create);

// A directory a copy writes names into: root's or the engine's user's and
// written by nobody else, sticky or not (anyone who may add a name there may
// put a link where the bundle brings a directory). Else `bundle_copy_failed`
// naming `path` and why ("writable by group 1000", "writable by everyone",
// "writable by user 4242 through its ACL").
Result<void> check_only_ours(const HostDirectory& dir, const std::string& path);

// Whether `dir` (root's or the engine's user's) would pass check_only_ours
// once group's and others' write is taken from its mode: with an ACL, chmod
// takes it from the mask, and so from every named entry.
bool only_ours_once_closed(const HostDirectory& dir);

// Who besides root and the engine's user could write a directory made in
// `dir` (or below one made there: each starts from the same default ACL)
// through a named entry of `dir`'s default ACL, once the directory's mode
// lets its group write (chmod then gives the mask write): empty for nobody,
// else why ("writable by user 4242 through the default ACL of
// /usr/share/icons/x", `path` being `dir`'s). A default ACL that cannot be
// read is said so.
std::string default_acl_writers(const HostDirectory& dir, const std::string& path);

// `bundle_copy_failed`: the host directory `path` could be changed by
// another user, for the reason `why`.
EngineError changeable_by_others(const std::string& path, const std::string& why);

// Opens `relative` (plain names; empty: `dir` itself) below the opened `dir`
// one name at a time, following no link: what rsync made there, wherever
// `dir` is now, never what a path leads to since. Each stat is taken anew. Each directory a name is looked up in passes
// check_only_ours (`path` names the place in messages). Nothing there: no
// value; a link or a file there now fails `bundle_copy_failed`.
Result<std::optional<HostDirectory>> open_below(const HostDirectory& dir,
                                                const std::string& relative,
                                                const std::string& path);

// With --delete, rsync removes each directory of `dir` that the bundle has no
// directory of that name for (`brought`: the entries of the bundle's
// directory there), with everything in it, walking it by name: each
// directory in such a tree must pass check_only_ours too.
Result<void> check_removed_trees(const HostDirectory& dir, const std::string& path,
                                 const std::vector<TreeEntry>& brought);

}  // namespace kelv
