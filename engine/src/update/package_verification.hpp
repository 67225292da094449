// The check every update file goes through before it is applied: a readable
// regular file and, when the caller names one, a matching SHA-256 digest
// (computed by `sha256sum`, never in the engine). The file is opened once;
// the digest and every later step read that one descriptor, never the path
// again, so a file swapped in by rename after the check is never applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

// A file that passed the check. The digests are both absent (none expected)
// or both present and equal.
struct VerifiedPackage {
  std::string path;  // as the caller passed it
  std::optional<std::string> sha256_actual;
  std::optional<std::string> sha256_expected;
  std::uint64_t size_bytes = 0;  // of the file a symbolic link points to
  // The checked file itself, read-only. Children read it as their standard
  // input (package_input); its offset is shared with them.
  UniqueFd file;
};

// Trimmed, lower-cased, and exactly 64 characters of 0-9a-f; else
// invalid_sha256 "sha256 must be a 64-character hex string".
Result<std::string> normalize_sha256(std::string_view text);

// The check, in order: stat (following links; update_package_unreadable),
// regular file (update_package_not_file), the file opened without blocking
// and examined again (the same two codes), then, unless `expected` is absent,
// empty or blank: the expected digest normalised, `sha256sum` run on the open
// file (sha256sum_unavailable, sha256sum_failed), its first word normalised
// and compared (sha256_mismatch).
Result<VerifiedPackage> verify_update_package(const std::string& path,
                                              const std::optional<std::string>& expected);

// Adds "path", "sha256_actual", "sha256_expected" (null when absent) and
// "size_bytes" to a result object.
void add_package_fields(nlohmann::json& object, const VerifiedPackage& package);

// The start of an update command's result: "action", "dry_run" and the
// package's fields.
nlohmann::json update_result(std::string_view action, bool dry_run, const VerifiedPackage& package);

// A successful run's part of a result: "exit_code" 0 and the program's
// "stdout" and "stderr" as command_output_text gives them.
void add_program_outputs(nlohmann::json& result, const ProcessOutput& output);

// The checked file rewound to its start, for a child's standard input
// (RunOptions::stdin_fd, SpawnOptions::stdin_fd); a failure gives `error_code`
// with the system's text.
Result<int> package_input(const VerifiedPackage& package, std::string_view error_code);

// A private copy of the checked file, made from its descriptor: created new
// (mode 0600) at `copy_path`, which must lie in a directory of the engine's
// own. Errors: update_package_copy_failed with the system's text.
Result<void> copy_package(const VerifiedPackage& package, const std::string& copy_path);

// The text after the last "." of the path's last component; a "." that
// begins the component does not count. None when there is no such ".".
std::optional<std::string> file_extension(std::string_view path);

// The path's last component (the text after its last "/").
std::string_view last_component(std::string_view path);

}  // namespace kelv
