// The built-in table of public registry mirrors, one group per source
// registry, each entry with a preference tier (1 is the most preferred).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelv {

struct MirrorEntry {
  std::string_view label;
  std::string_view host;  // may carry a path after the host name
  std::uint8_t tier;
};

struct MirrorGroup {
  std::string_view registry;  // compared exactly with ImageRef::registry
  std::span<const MirrorEntry> entries;
};

std::span<const MirrorGroup> mirror_groups();

// The entries of the group whose key equals `registry`; empty when none.
std::span<const MirrorEntry> mirror_entries_for(std::string_view registry);

}  // namespace kelv
