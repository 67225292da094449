// A read lease on an image archive for as long as it is checked and loaded.
// The archive is streamed, never copied, so its bytes are held still in
// place: the kernel grants a read lease only while nobody has the file open
// for writing, and tells the engine (by a signal) as soon as someone opens it
// for writing or truncates it, through any of its names; that opener waits
// until the lease is given up. On that signal the engine kills the programs
// reading the archive, and only then gives the lease up: the load fails, and
// no byte written after the digest reaches docker.
//
// A lease needs the file to belong to the engine's user, or the CAP_LEASE
// capability (root has it): an archive of another user is refused, as that
// user could rewrite it at will.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

class ArchiveLease {
 public:
  // Takes the lease on `fd` (the archive open read-only). Errors:
  // image_archive_lease_failed "image archive is open for writing elsewhere",
  // "image archive belongs to another user", or the system's text.
  static Result<std::unique_ptr<ArchiveLease>> take(int fd);
  ~ArchiveLease();  // gives the lease up
  ArchiveLease(const ArchiveLease&) = delete;
  ArchiveLease& operator=(const ArchiveLease&) = delete;

  // While the lease is held, the break notice is kept back, so that a child
  // started now is registered before the notice can look for it.
  class StartGuard {
   public:
    StartGuard();
    ~StartGuard();
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

   private:
    sigset_t before_;
  };
  // A child reading the archive (the leader of its own process group): its
  // group is killed, and the child seen dead, before the lease is given up on
  // a break.
  void guard_reader(pid_t leader);
  // The readers have ended (they are reaped next, under a StartGuard): their
  // pids are no longer signalled.
  void forget_readers();

  // Someone opened the archive for writing (or truncated it) since the lease
  // was taken.
  bool broken() const;
  // image_archive_changed "image archive was opened for writing while it was
  // loaded".
  static EngineError changed_error();

 private:
  explicit ArchiveLease(UniqueFd fd);
  UniqueFd fd_;
};

}  // namespace kelv
