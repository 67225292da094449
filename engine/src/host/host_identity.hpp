// `host identity`: a stable identity of this machine, made of a machine UUID
// from the first usable system id file and the MAC addresses of its network
// interfaces. Reads files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The whole file as UTF-8 text with Unicode white space trimmed at both ends;
// absent when it cannot be read, is not valid UTF-8 or is blank.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// One trimmed id-file text made into a machine UUID (braces stripped, lower
// case, 32 hex digits regrouped 8-4-4-4-12); absent when the value is rejected.
std::optional<std::string> normalize_machine_uuid(std::string_view text);

struct MacCandidate {
  std::string mac;             // "aa:bb:cc:dd:ee:ff"
  std::string interface_name;  // the directory entry's name
};

// The usable addresses under a network-interface directory (normally
// /sys/class/net), without duplicates, physical names first, then by name.
std::vector<MacCandidate> mac_candidates(const std::filesystem::path& net_dir);

// The identity as JSON text, reading the system files below `root` ("/" for
// the real system).
Result<std::string> host_identity_at(const std::filesystem::path& root);
Result<std::string> host_identity();

// Handler of `host identity` (takes no options).
Result<std::string> host_identity_command(const Options& options);

}  // namespace kelv
