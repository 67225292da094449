#include "core/modes_given_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/child_cleanup.hpp"
#include "core/text.hpp"

namespace kelv {

// Read by the signal handlers: free, being filled or emptied, armed, being
// given back by the engine (its descriptor still open: a handler that comes
// then gives it back too, as the engine may not get to), taken by a handler.
enum ModeSlotState : int {
  kModeSlotFree = 0,
  kModeSlotBusy = 1,
  kModeSlotArmed = 2,
  kModeSlotGiving = 3,
  kModeSlotTaken = 4,
};

struct ModeSlot {
  std::atomic<int> state{kModeSlotFree};
  pid_t owner = 0;
  int fd = -1;
  mode_t mode = 0;
  // "/proc/self/fd/<fd>", made before the slot is armed: a handler only
  // calls chmod on it.
  char path[32] = {};
};

namespace {

constexpr int kModeSlotsPerBlock = 64;

// Blocks of slots, never freed: a handler may walk them at any time.
struct ModeSlotBlock {
  ModeSlot slots[kModeSlotsPerBlock];
  ModeSlotBlock* next = nullptr;
};

std::atomic<ModeSlotBlock*> g_mode_blocks{nullptr};

ModeSlot* take_free_slot() {
  for (ModeSlotBlock* block = g_mode_blocks.load(); block != nullptr; block = block->next) {
    for (ModeSlot& slot : block->slots) {
      int expected = kModeSlotFree;
      if (slot.state.compare_exchange_strong(expected, kModeSlotBusy)) return &slot;
    }
  }
  auto* block = new ModeSlotBlock;
  block->slots[0].state.store(kModeSlotBusy);
  block->next = g_mode_blocks.load();
  while (!g_mode_blocks.compare_exchange_weak(block->next, block)) {
  }
  return &block->slots[0];
}

void release_slot(ModeSlot& slot) {
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  slot.state.store(kModeSlotFree);
}

}  // namespace

Result<void> ModesGivenBack::keep(int fd, mode_t mode, std::string_view error_code) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error(error_code, errno);
  ModeSlot* slot = take_free_slot();
  slot->owner = ::getpid();
  slot->fd = copy;
  slot->mode = mode;
  std::snprintf(slot->path, sizeof slot->path, "/proc/self/fd/%d", copy);
  slots_.push_back(slot);
  slot->state.store(kModeSlotArmed);
  kill_child_groups_on_interrupt();
  return Ok{};
}

int ModesGivenBack::give_back() {
  int first_error = 0;
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    ModeSlot& slot = **it;
    int expected = kModeSlotArmed;
    // Taken by a handler: the engine is ending, and the handler gives it back.
    if (!slot.state.compare_exchange_strong(expected, kModeSlotGiving)) continue;
    if (::chmod(slot.path, slot.mode) != 0 && first_error == 0) first_error = errno;
    // Taken by a handler meanwhile: it has the descriptor now.
    expected = kModeSlotGiving;
    if (!slot.state.compare_exchange_strong(expected, kModeSlotBusy)) continue;
    release_slot(slot);
  }
  slots_.clear();
  return first_error;
}

void give_modes_back_on_fatal_signal() {
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  for (ModeSlotBlock* block = g_mode_blocks.load(); block != nullptr; block = block->next) {
    for (ModeSlot& slot : block->slots) {
      // A child between fork and exec runs the handlers too: the files are
      // its parent's to give back.
      int expected = slot.state.load();
      if ((expected != kModeSlotArmed && expected != kModeSlotGiving) || slot.owner != self) {
        continue;
      }
      if (!slot.state.compare_exchange_strong(expected, kModeSlotTaken)) continue;
      (void)::chmod(slot.path, slot.mode);
    }
  }
  errno = saved_errno;
}

}  // namespace kelv
