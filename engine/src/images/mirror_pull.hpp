// Pulling a runtime image through the fastest probed mirror, tagging it with
// the requested name, and falling back to the image's own registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "images/progress_log.hpp"

namespace kelv {

struct MirrorPullResult {
  std::string stdout_text;       // the mirror log
  std::optional<int> exit_code;  // of the deciding pull; absent when a signal ended it
  std::string stderr_text;
};

// The image is used exactly as passed. Errors: `docker_unavailable`,
// `docker_wait_failed`, `thread_start_failed`, `invalid_image` for a word
// beginning with "-".
Result<MirrorPullResult> pull_runtime_image_with_best_mirror(std::string_view image);

// The pull of the requested image after a mirror attempt failed.
Result<MirrorPullResult> pull_original_image_with_context(std::string_view image, MirrorLog log,
                                                          std::string stderr_so_far,
                                                          std::string_view reason);

}  // namespace kelv
