#include "images/docker_pull.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/docker_words.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/thread_failure.hpp"
#include "images/progress_log.hpp"

namespace kelv {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kPendingCapacity = 256;
constexpr long kDefaultStallSecs = 60;

using Clock = std::chrono::steady_clock;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// On a terminal docker redraws a layer's line with its byte counts as they
// grow ("0123abcd: Downloading [==>  ]  1.2MB/25MB"): what shows the pull
// moving, not a line of its log. Without a terminal docker prints none of
// them, so leaving them out keeps the log what it was.
bool is_layer_progress(std::string_view line) {
  const auto colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_hex_digit(line[i])) return false;
  }
  const std::string_view status = line.substr(colon + 2);
  for (std::string_view action : {"Downloading", "Extracting"}) {
    if (starts_with(status, action) && (status.size() == action.size() || status[action.size()] == ' ')) return true;
  }
  return false;
}

// When the pull's streams last moved, and how many of them are still open.
struct PullActivity {
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point last = Clock::now();
  int open_streams = 0;

  void moved() {
    std::lock_guard<std::mutex> lock(mutex);
    last = Clock::now();
  }
  void stream_ended() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --open_streams;
    }
    changed.notify_all();
  }
};

struct ReaderSetup {
  std::string_view label;
  bool terminal = false;  // the stream is a terminal's: escapes and redrawn progress lines
  PullActivity* activity = nullptr;
};

// The reading of one stream: CR and LF end a chunk; on a terminal an escape
// sequence (cursor moves, line clears) ends one too and is dropped.
class StreamReader {
 public:
  StreamReader(StreamCollector& collector, const ReaderSetup& setup) : collector_(collector), setup_(setup) {
    pending_.reserve(kPendingCapacity);
  }

  void feed(char c) {
    if (escape_ != Escape::None) return in_escape(c);
    if (setup_.terminal && c == '\x1b') {
      flush();
      escape_ = Escape::Start;
    } else if (is_line_end(c)) {
      flush();
    } else {
      pending_.push_back(c);
    }
  }

  void flush() {
    if (setup_.terminal) {
      while (!pending_.empty() && (pending_.back() == ' ' || pending_.back() == '\t')) pending_.pop_back();
      if (is_layer_progress(pending_)) pending_.clear();
    }
    emit_stream_chunk(collector_, pending_, setup_.label);
  }

 private:
  enum class Escape { None, Start, Sequence };

  // ESC [ parameters final-byte (CSI), or ESC and one more byte.
  void in_escape(char c) {
    if (escape_ == Escape::Start) {
      escape_ = c == '[' ? Escape::Sequence : Escape::None;
      return;
    }
    if (c >= 0x40 && c <= 0x7e) escape_ = Escape::None;
  }

  StreamCollector& collector_;
  ReaderSetup setup_;
  std::string pending_;
  Escape escape_ = Escape::None;
};

void read_stream(UniqueFd fd, StreamCollector& collector, const ReaderSetup& setup) {
  StreamReader reader(collector, setup);
  char buffer[kReadBufferSize];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or a read error (dropped; a terminal's end is EIO)
    if (setup.activity != nullptr) setup.activity->moved();
    for (ssize_t i = 0; i < n; ++i) reader.feed(buffer[i]);
  }
  reader.flush();
}

EngineError thread_start_failed(const std::system_error& error) {
  return EngineError::make("thread_start_failed",
                           std::string("cannot start a docker pull reader thread: ") + error.what());
}

// A reader thread shares its collector, the pull's activity and the failure
// it may leave with the waiting thread; the shared ownership keeps them alive
// even when the waiting thread has to give up first. A reader that fails (a
// line too long for the memory left) closes its pipe, which ends the pull at
// its next write. However it ends, it counts its stream as ended.
std::thread start_reader(UniqueFd fd, std::shared_ptr<StreamCollector> collector,
                         std::shared_ptr<ThreadFailure> failure, std::shared_ptr<PullActivity> activity,
                         std::string_view label, bool terminal) {
  return std::thread([fd = std::move(fd), collector = std::move(collector), failure = std::move(failure),
                      activity = std::move(activity), label, terminal]() mutable {
    run_keeping_failure(*failure, [&] {
      read_stream(std::move(fd), *collector, ReaderSetup{label, terminal, activity.get()});
    });
    activity->stream_ended();
  });
}

std::string copy_out(StreamCollector& collector) {
  std::lock_guard<std::mutex> lock(collector.mutex);
  return collector.bytes;
}

// How often the waiting thread looks whether docker has exited.
constexpr std::chrono::milliseconds kExitLookInterval{50};

// Waits for docker's end: its raw wait status once it has exited and been
// reaped (which ends what it left in its group) and its streams have ended,
// or at most kChildLeftOutputLimit later, when a process that left the group
// still holds them; nothing when, while docker runs, its streams have not
// moved for `bound` (with no bound that never ends the wait).
Result<std::optional<int>> wait_for_pull(ChildProcess& child, PullActivity& activity,
                                         std::optional<std::chrono::seconds> bound) {
  std::unique_lock<std::mutex> lock(activity.mutex);
  std::optional<int> status;
  Clock::time_point rest_until{};
  while (true) {
    if (!status) {
      lock.unlock();
      auto polled = child.poll_wait_status("docker_wait_failed");
      lock.lock();
      if (!polled.ok()) return std::move(polled).error();
      if (polled->has_value()) {
        status = **polled;
        rest_until = Clock::now() + kChildLeftOutputLimit;
      }
    }
    const Clock::time_point now = Clock::now();
    if (status) {
      if (activity.open_streams == 0 || now >= rest_until) return status;
      activity.changed.wait_until(lock, rest_until);
      continue;
    }
    if (bound && now >= activity.last + *bound) return std::optional<int>();
    Clock::time_point next = now + kExitLookInterval;
    if (bound) next = std::min(next, activity.last + *bound);
    activity.changed.wait_until(lock, next);
  }
}

}  // namespace

Result<std::chrono::seconds> pull_stall_bound() {
  const char* text = std::getenv(kPullStallVariable);
  if (text == nullptr || trim_unicode(text).empty()) return std::chrono::seconds(kDefaultStallSecs);
  const std::string value = trim_unicode(text);
  char* end = nullptr;
  errno = 0;
  const long secs = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || secs <= 0 || secs > 86400) {
    return EngineError::make("invalid_pull_stall_secs", std::string(kPullStallVariable) +
                                                            " must be a whole number of seconds from 1 to 86400, got " +
                                                            value);
  }
  return std::chrono::seconds(secs);
}

void emit_stream_chunk(StreamCollector& collector, std::string& pending, std::string_view label) {
  if (pending.empty()) return;
  std::string line = utf8_lossy(pending);
  pending.clear();
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && is_line_end(line[begin])) ++begin;
  while (end > begin && is_line_end(line[end - 1])) --end;
  line = line.substr(begin, end - begin);
  if (trim_unicode(line).empty()) return;

  std::string echo = "docker pull ";
  echo += label;
  echo += " | ";
  echo += line;
  print_progress_line(echo);

  std::lock_guard<std::mutex> lock(collector.mutex);
  collector.bytes += line;
  collector.bytes.push_back('\n');
}

void read_stream_with_progress(UniqueFd fd, StreamCollector& collector, std::string_view label) {
  read_stream(std::move(fd), collector, ReaderSetup{label});
}

Result<ProcessOutput> docker_pull_image(std::string_view image) {
  KELV_CHECK(check_image_word(image));
  KELV_TRY(const std::chrono::seconds bound, pull_stall_bound());
  SpawnOptions spawn;
  // docker shows a layer's bytes as they arrive only to a terminal; through
  // a pipe it prints nothing between "Pulling fs layer" and "Download
  // complete", and a pull that moves could not be told from one that hangs.
  spawn.stdout_mode = ChildStream::Terminal;
  spawn.stderr_mode = ChildStream::Pipe;
  // A pull can run for many minutes; it must not go on once the engine is
  // killed or interrupted.
  spawn.ends_with_engine = true;
  KELV_TRY(ChildProcess child,
           spawn_process(Command("docker", {"pull", std::string(image)}), spawn, "docker_unavailable"));

  auto out_collector = std::make_shared<StreamCollector>();
  auto err_collector = std::make_shared<StreamCollector>();
  auto failure = std::make_shared<ThreadFailure>();
  auto activity = std::make_shared<PullActivity>();
  std::thread out_reader;
  std::thread err_reader;
  // The pull is given up: its child and the child's group are killed and the
  // child reaped; a reader that did start ends at its closed stream on its
  // own (a process that left the group could hold it open: nothing waits
  // for that).
  auto give_up = [&] {
    child.terminate();
    if (out_reader.joinable()) out_reader.detach();
    if (err_reader.joinable()) err_reader.detach();
  };
  try {
    for (auto* stream : {&child.stdout_pipe(), &child.stderr_pipe()}) {
      if (*stream) {
        std::lock_guard<std::mutex> lock(activity->mutex);
        ++activity->open_streams;
      }
    }
    if (child.stdout_pipe()) {
      out_reader = start_reader(std::move(child.stdout_pipe()), out_collector, failure, activity, "stdout", true);
    }
    if (child.stderr_pipe()) {
      err_reader = start_reader(std::move(child.stderr_pipe()), err_collector, failure, activity, "stderr", false);
    }
  } catch (const std::system_error& error) {
    give_up();
    return thread_start_failed(error);
  } catch (...) {
    give_up();
    throw;
  }

  // A pull whose output has not moved for the bound holds docker's download
  // slots for nothing: it is ended, however slow the pull was before. Where
  // docker writes to a pipe (no terminal could be opened) it shows nothing
  // while a layer downloads: a silence of any length may then be a pull that
  // moves, so none ends it, and the log says so.
  std::string no_bound_note;
  if (!child.stdout_terminal_refused().empty()) {
    no_bound_note = "docker pull " + std::string(image) + ": " + child.stdout_terminal_refused() +
                    "; through a pipe docker shows no layer's progress, so a pull that stops moving is not ended (" +
                    kPullStallVariable + " unused)";
    print_progress_line(no_bound_note);
  }
  auto waited = wait_for_pull(child, *activity, no_bound_note.empty() ? std::optional(bound) : std::nullopt);
  if (!waited.ok() || !waited->has_value()) {
    give_up();
    failure->rethrow_if_failed();
    if (!waited.ok()) return std::move(waited).error();
    return EngineError::make("image_pull_stalled", "docker pull " + std::string(image) + " made no progress for " +
                                                       std::to_string(bound.count()) + " s (" + kPullStallVariable +
                                                       ") and was ended");
  }
  // A stream still held by a process out of the group's reach: its reader
  // ends on its own whenever that process lets go; what it reads from here on
  // is not the pull's.
  bool streams_held = false;
  {
    std::lock_guard<std::mutex> lock(activity->mutex);
    streams_held = activity->open_streams > 0;
  }
  for (auto* reader : {&out_reader, &err_reader}) {
    if (!reader->joinable()) continue;
    if (streams_held) {
      reader->detach();
    } else {
      reader->join();
    }
  }
  failure->rethrow_if_failed();

  ProcessOutput output;
  output.exit_code = exit_code_of(**waited);
  output.stdout_bytes = copy_out(*out_collector);
  output.stderr_bytes = copy_out(*err_collector);
  if (!no_bound_note.empty()) output.stderr_bytes.insert(0, no_bound_note + "\n");
  return output;
}

}  // namespace kelv
