// The pull policy: for one image decide whether to skip it, build it locally
// or pull it through the fastest registry mirror, and report what was done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// Status words of a PullOutcome.
inline constexpr std::string_view kPullUnresolved = "unresolved";
inline constexpr std::string_view kPullSkippedExisting = "skipped_existing";
inline constexpr std::string_view kPullSkippedLocal = "skipped_local";
inline constexpr std::string_view kPullMissingLocal = "missing_local";
inline constexpr std::string_view kPullBuiltLocal = "built_local";
inline constexpr std::string_view kPullFailed = "failed";
inline constexpr std::string_view kPullPulled = "pulled";

struct PullOutcome {
  std::string status;
  std::string stdout_text;
  std::optional<int> exit_code;  // absent when nothing ran or a signal ended the pull
  std::string stderr_text;

  // "failed", "missing_local" and "unresolved" count as failures.
  bool is_failure() const;
};

// Errors (no outcome): `missing_image` for an empty image, `invalid_image`
// for an image word beginning with "-", `docker_unavailable`,
// `docker_wait_failed`, `dockerfile_read_failed`, `local_image_build_cycle`,
// `thread_start_failed`.
Result<PullOutcome> pull_image_with_policy(std::string_view image, bool force);

}  // namespace kelv
