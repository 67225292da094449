// Modes the engine takes away from files of the host for a while (group's and
// others' write of the directories a copy writes into) and gives back: when
// the value goes, whatever way the work ended, and, should a fatal signal end
// the engine first, in its handlers (core/child_cleanup.hpp), once the
// engine's children are gone. A KILL gives nothing back: the files keep the
// modes they had then.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelv {

struct ModeSlot;

class ModesGivenBack {
 public:
  ModesGivenBack() = default;
  ModesGivenBack(ModesGivenBack&& other) noexcept : slots_(std::move(other.slots_)) {
    other.slots_.clear();
  }
  ModesGivenBack& operator=(ModesGivenBack&&) = delete;
  ModesGivenBack(const ModesGivenBack&) = delete;
  ModesGivenBack& operator=(const ModesGivenBack&) = delete;
  ~ModesGivenBack() { (void)give_back(); }

  // Records the file open as `fd` (any descriptor of it, O_PATH too; the
  // value keeps a copy) with the mode it gets back. Called before its mode
  // is changed; a failure (`error_code` with the system's text) leaves
  // nothing recorded, and the mode is then not to be changed.
  Result<void> keep(int fd, mode_t mode, std::string_view error_code);

  // Gives every recorded file its mode back, the last recorded first, and
  // forgets them all. Returns the errno of the first that failed, 0 when
  // none did.
  int give_back();

 private:
  std::vector<ModeSlot*> slots_;
};

// Called by the fatal-signal handlers (async-signal-safe): gives back every
// mode recorded by this process. Children must have ended first.
void give_modes_back_on_fatal_signal();

}  // namespace kelv
