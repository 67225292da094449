// Probing registry mirrors in parallel and choosing the fastest one that
// serves the image.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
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

// Ends the probes of a selection that is over: a probe still waiting for its
// child kills it, with its process group, and reaps it. Thread-safe.
class MirrorProbeStop {
 public:
  MirrorProbeStop();
  MirrorProbeStop(const MirrorProbeStop&) = delete;
  MirrorProbeStop& operator=(const MirrorProbeStop&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }
  // Readable once stopped; -1 when the system gave no descriptor (a waiting
  // probe then looks at stopped() between short waits).
  int wake_fd() const { return wake_read_.get(); }

 private:
  std::atomic<bool> stopped_{false};
  UniqueFd wake_read_;
  UniqueFd wake_write_;
};

// Runs "docker manifest inspect IMAGE" with its output discarded, killed (with
// its process group) and reaped at the limit or at the stop. Never fails.
ImageMirrorProbe probe_image_mirror(const ImageMirrorCandidate& candidate, std::uint64_t timeout_secs);
ImageMirrorProbe probe_image_mirror(const ImageMirrorCandidate& candidate, std::uint64_t timeout_secs,
                                    const MirrorProbeStop& stop);

// The available probes ordered by elapsed time, then tier, then arrival
// order; the first of them, or nothing.
std::optional<ImageMirrorProbe> choose_mirror_winner(const std::vector<ImageMirrorProbe>& arrivals);

// Parses the image, probes every candidate on its own thread, writes the
// probe progress lines and returns the winner. Parse errors are returned;
// a thread that cannot be started gives `thread_start_failed`.
Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_detailed(std::string_view image,
                                                                          MirrorLog& log);

// The same with the probe of one candidate and the start of a probe thread
// given (tests replace them). However the selection ends (its result, a
// probe thread that cannot be started, a failure that escapes a probe thread
// and is rethrown on the selecting thread), it first stops the probes still
// running and waits until each has ended its child.
using MirrorProbeFunction =
    std::function<ImageMirrorProbe(const ImageMirrorCandidate&, std::uint64_t, const MirrorProbeStop&)>;
// Starts one detached thread running `body`; the system's refusal text when
// it refuses one.
using MirrorThreadStart = std::function<std::optional<std::string>(std::function<void()> body)>;
MirrorThreadStart default_mirror_thread_start();
Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_with(std::string_view image, MirrorLog& log,
                                                                      const MirrorProbeFunction& run_probe,
                                                                      const MirrorThreadStart& start_thread);

}  // namespace kelv
