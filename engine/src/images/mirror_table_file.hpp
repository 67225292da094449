// A mirror table read from a file in place of the built-in one.
//
// This is a hook for benchmarks and tests, not an operator setting: the
// built-in table holds only a handful of hosts per registry, and a benchmark
// or test that wants many candidates (with a docker double answering for
// them) names a file of made-up hosts in KELVMANAGER_IMAGE_MIRROR_TABLE_FILE.
// It opens nothing a caller could not reach already: whoever sets the
// engine's environment also chooses the docker program it runs. Unset or
// empty, the built-in table is used and nothing is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

inline constexpr const char* kMirrorTableFileVariable = "KELVMANAGER_IMAGE_MIRROR_TABLE_FILE";

struct MirrorTableFileEntry {
  std::string label;
  std::string host;
  std::uint8_t tier = 3;
};

// One entry per line: "HOST [TIER [LABEL...]]", fields separated by blanks;
// the tier (1 to 3) defaults to 3 and the label to the host. Blank lines and
// lines starting with "#" are skipped. A bad tier gives `invalid_mirror_table`
// naming the line.
Result<std::vector<MirrorTableFileEntry>> parse_mirror_table_text(std::string_view text);

// The entries of the file the variable names; nothing when it is unset or
// empty. A file that cannot be read gives `mirror_table_read_failed`.
Result<std::optional<std::vector<MirrorTableFileEntry>>> mirror_table_from_environment();

}  // namespace kelv
