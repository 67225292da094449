// "docker pull" with every output line echoed on standard error as it arrives.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"

namespace kelv {

// The collected lines of one stream, shared between its reader thread and
// the thread that copies them out after the pull.
struct StreamCollector {
  std::mutex mutex;
  std::string bytes;
};

// How long a pull may go without any progress before it is ended: whole
// seconds, 60 unless the variable sets it.
inline constexpr const char* kPullStallVariable = "KELVMANAGER_IMAGE_PULL_STALL_SECS";
// Errors: `invalid_pull_stall_secs` (not a whole number from 1 to 86400).
Result<std::chrono::seconds> pull_stall_bound();

// Runs "docker pull IMAGE", its standard output a terminal so that docker
// shows the layers' bytes as they arrive (its daemon reports them in steps of
// up to 512 KB: a pull slower than one step per bound is taken as stalled).
// Where no terminal can be opened docker writes to a pipe and no bound
// applies; the first line of the standard error text says so. Errors: `docker_unavailable`
// (start), `docker_wait_failed` (wait), `thread_start_failed`,
// `invalid_image`, `invalid_pull_stall_secs`, and `image_pull_stalled` when
// neither stream moved for the stall bound: docker and its group are killed
// then. A non-zero exit is returned as data (-1 when a signal ended the pull).
Result<ProcessOutput> docker_pull_image(std::string_view image);

// The body of a reader thread: reads `fd` to its end (the descriptor is
// closed afterwards), one progress line per CR- or LF-ended chunk.
void read_stream_with_progress(UniqueFd fd, StreamCollector& collector, std::string_view label);

// Emits the pending chunk as "docker pull LABEL | LINE" on standard error and
// as one collected line, unless it is blank; empties it either way.
void emit_stream_chunk(StreamCollector& collector, std::string& pending, std::string_view label);

}  // namespace kelv
