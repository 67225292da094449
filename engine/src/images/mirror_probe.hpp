// Probing registry mirrors in parallel and choosing the fastest one that
// serves the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "images/image_ref.hpp"
#include "images/progress_log.hpp"

namespace kelv {

struct ImageMirrorCandidate {
  std::string image;  // host + "/" + repository + ":" + tag
  std::string label;
  std::string host;
  std::uint8_t tier = 3;
};

struct ImageMirrorProbe {
  ImageMirrorCandidate candidate;
  std::uint64_t elapsed_ms = 0;
  bool available = false;
};

inline constexpr std::uint64_t kDefaultProbeTimeoutSecs = 8;

// The probe time limit from a variable's value: trimmed unsigned decimal
// (one "+" allowed); anything else gives 8; 0 becomes 1; above 60 becomes 60.
std::uint64_t probe_timeout_secs_from(const std::optional<std::string>& value);
// The same from KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS (or its twin).
std::uint64_t probe_timeout_secs();

// The candidates of the table group of ref.registry, in table order.
std::vector<ImageMirrorCandidate> image_mirror_candidates(const ImageRef& ref);
// The same, except that a registry with a group takes its entries from the
// table file of the benchmark and test hook when one is named
// (images/mirror_table_file.hpp).
Result<std::vector<ImageMirrorCandidate>> mirror_candidates_in_use(const ImageRef& ref);

// Runs "docker manifest inspect IMAGE" with its output discarded, killed (with
// its process group) and reaped at the limit. Never fails.
ImageMirrorProbe probe_image_mirror(const ImageMirrorCandidate& candidate, std::uint64_t timeout_secs);

// The available probes ordered by elapsed time, then tier, then arrival
// order; the first of them, or nothing.
std::optional<ImageMirrorProbe> choose_mirror_winner(const std::vector<ImageMirrorProbe>& arrivals);

// Parses the image, probes every candidate on its own thread, writes the
// probe progress lines and returns the winner. Parse errors are returned;
// a thread that cannot be started gives `thread_start_failed`.
Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_detailed(std::string_view image,
                                                                          MirrorLog& log);

// The same with the probe of one candidate given (tests replace it). An
// exception that escapes a probe thread is rethrown on the selecting thread.
using MirrorProbeFunction = std::function<ImageMirrorProbe(const ImageMirrorCandidate&, std::uint64_t)>;
Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_with(std::string_view image, MirrorLog& log,
                                                                      const MirrorProbeFunction& run_probe);

}  // namespace kelv
