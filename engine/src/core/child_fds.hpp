// Which descriptors a started program gets: 0, 1 and 2, and those its
// starter hands it by number; nothing else this process holds, whether or
// not it was opened close-on-exec.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <vector>

namespace kelv {

// In a forked child before exec (async-signal-safe only): closes every
// descriptor above 2 that is not handed and clears close-on-exec on those
// that are. `also_open` (-1: none) stays as it is, close-on-exec included:
// the child's own channel back to its starter. False with errno set when a
// handed one is not open.
bool keep_only_handed_descriptors(const int* handed, std::size_t count, int also_open = -1);

// The same as posix_spawn file actions, added after those that lay out 0-2.
// False when an action cannot be added (a descriptor out of range).
bool add_handed_descriptor_actions(posix_spawn_file_actions_t* actions,
                                   const std::vector<int>& keep);

}  // namespace kelv
