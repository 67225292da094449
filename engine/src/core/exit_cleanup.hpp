// Private work directories that go with the engine: one registered here is
// removed by the handlers that end the engine on a fatal signal (INT, TERM,
// HUP, QUIT), and one that a KILL left behind is removed by a later run once
// its owner is gone. The owner is written into the directory's name as
// "<pid>-<ms>-<start>-": the process id, the creation time in milliseconds
// and the process's start time in clock ticks since boot, so that a reused
// process id is never taken for the owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

// Removes everything inside the directory open as `dir_fd` (the directory
// itself stays), however deep, with a fixed number of descriptors and no
// memory of its own. Links are removed, never followed; an entry the
// engine's user may not enter or change is made so first. Only
// async-signal-safe calls. With a limit (milliseconds, -1: none) it gives up
// once that has passed, as against a writer that keeps filling the
// directory: looked at within a pass over a listing too, whose end such a
// writer keeps moving. Returns whether everything went.
bool remove_directory_contents(int dir_fd, int limit_ms = -1);

// "<pid>-<ms>-<start>-" of this process, for a work directory made now.
std::string exit_cleanup_owner_tag();

// The directory (made by this process, with a name that begins with its
// owner tag after some prefix) is removed when a fatal signal ends the
// engine, for the value's lifetime, and holds a shared lock (flock) on it
// meanwhile. Signals handled from here on: INT, TERM, HUP and QUIT. The directory is not removed when the value goes; its owner
// does that.
class RemovedOnFatalSignal {
 public:
  RemovedOnFatalSignal() = default;
  explicit RemovedOnFatalSignal(const std::string& path);
  RemovedOnFatalSignal(RemovedOnFatalSignal&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
  }
  RemovedOnFatalSignal& operator=(RemovedOnFatalSignal&&) = delete;
  RemovedOnFatalSignal(const RemovedOnFatalSignal&) = delete;
  RemovedOnFatalSignal& operator=(const RemovedOnFatalSignal&) = delete;
  ~RemovedOnFatalSignal();

  // False when the directory could not be opened or every slot is taken.
  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// Called by the fatal-signal handlers (async-signal-safe): removes every
// registered directory of this process, for half a minute at most each.
// Children must have ended first.
void remove_directories_on_fatal_signal();

// Removes the directories directly in `base` whose names are one of
// `prefixes` followed by an owner tag and six more characters, that belong
// to the engine's user and whose owner process is gone and holds no lock on
// it. Failures are ignored.
void remove_directories_left_by_killed_runs(const std::string& base,
                                            const std::vector<std::string_view>& prefixes);

}  // namespace kelv
