// The check every update file goes through before it is applied: a readable
// regular file and, when the caller names one, a matching SHA-256 digest
// (computed by `sha256sum`, never in the engine). The file is opened once;
// the digest and every later step read that one descriptor, never the path
// again, so a file swapped in by rename after the check is never applied.
// A descriptor pins the file, not its bytes: whoever can write the file can
// still rewrite it in place. A caller that applies the file therefore either
// holds its bytes still before the digest (a private copy) and uses only what
// it holds, or reads the file only once, digesting exactly the bytes it uses.
#pragma once

#include <cstdint>
#include <functional>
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
  // The checked file itself (or the private copy that was checked instead).
  // Children read it as their standard input (package_input); its offset is
  // shared with them. Never blocks a read: a file whose reads would wait
  // fails them instead.
  UniqueFd file;
  // The private copy's path, when the copy has one (private_copy_in).
  std::string copy_path;
};

// What holds the checked bytes still from the digest to their use. It runs
// on the opened file before the digest, and may put a private copy in its
// place (`file` and `size_bytes`).
using PackageHold = std::function<Result<void>(VerifiedPackage&)>;

// Trimmed, lower-cased, and exactly 64 characters of 0-9a-f; else
// invalid_sha256 "sha256 must be a 64-character hex string".
Result<std::string> normalize_sha256(std::string_view text);

// The check, in order: stat (following links; update_package_unreadable),
// regular file (update_package_not_file), the file opened without blocking
// and examined again (the same two codes), then, unless `expected` is absent,
// empty or blank: the expected digest normalised, `sha256sum` run on the open
// file (sha256sum_unavailable, sha256sum_failed), its first word normalised
// and compared (sha256_mismatch). `hold`, when given, runs just before the
// digest (or where it would run), and its error ends the check.
Result<VerifiedPackage> verify_update_package(const std::string& path,
                                              const std::optional<std::string>& expected,
                                              const PackageHold& hold = {});

// The judgement of a finished `sha256sum` run over the package's bytes, as
// the check makes it: sha256sum_failed (its standard error, or "sha256sum
// returned empty output"), invalid_sha256, or sha256_mismatch against the
// normalised `wanted`; on a match both digests are recorded in `package`.
Result<void> record_digest(VerifiedPackage& package, const ProcessOutput& sha256sum,
                           const std::string& wanted);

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

// A hold that copies the opened file once into `dir`, a directory of the
// engine's own (mode 0700), and puts the copy in its place: the digest and
// every later step read the copy, which nobody else can change. The copy is
// made new (mode 0600) as `dir`/`name`, or without a name when `name` is
// empty. Errors: update_package_copy_failed with the system's text.
PackageHold private_copy_in(std::string dir, std::string name);

// The text after the last "." of the path's last component; a "." that
// begins the component does not count. None when there is no such ".".
std::optional<std::string> file_extension(std::string_view path);

// The path's last component (the text after its last "/").
std::string_view last_component(std::string_view path);

}  // namespace kelv
