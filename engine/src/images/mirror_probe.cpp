/*
 * Finds the quickest registry mirror that can serve an image by asking docker for its manifest
 * through each candidate at once. The selecting thread builds the candidates, starts one detached
 * thread for each, and collects their results through a shared channel that also counts the
 * running threads. Each probe waits on its child, a deadline and a common stop signal. The stop
 * must be given before the wait for the threads, on success and on failure alike, and the channel
 * must outlive the last of them. The winner is picked only after the results have been gathered.
 */
#include "images/mirror_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/options.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/thread_failure.hpp"
#include "images/mirror_table.hpp"
#include "images/mirror_table_file.hpp"

namespace kelv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxProbeTimeoutSecs = 60;

// A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
// number.
std::uint64_t whole_ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
}

// Many probe threads send, the selecting thread receives. Shared ownership:
// a probe that finishes after the selection gave up on it still has a valid
// channel to send into, even while the process is exiting.
class ProbeChannel {
 public:
  void send(ImageMirrorProbe probe) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(probe));
    }
    ready_.notify_one();
  }

  // Called by the selecting thread before the probe thread starts. If the thread counted itself,
  // the final wait could see zero and return while a thread was still on its way.
  void add_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }

  // A probe thread's last step: its child has ended.
  void drop_sender() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count changes under the lock, so a waiter cannot miss it between its test and its
      // sleep. The notification comes after the unlock, so the calling thread must still own a
      // share of the channel at that point.
      --senders_;
    }
    ready_.notify_all();
  }

  // Waits until every probe thread has dropped its sender.
  void wait_until_ended() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return senders_ == 0; });
  }

  // Waits at most `limit`; nothing on time-out or when every sender is gone
  // and nothing is queued. What a failed probe thread left is rethrown here.
  std::optional<ImageMirrorProbe> receive(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, limit,
                    [this] { return !queue_.empty() || senders_ == 0 || failure.failed(); });
    // A failure comes before queued results: the selection ends with the exception even if good
    // probes are waiting in the queue.
    failure.rethrow_if_failed();
    if (queue_.empty()) return std::nullopt;
    ImageMirrorProbe probe = std::move(queue_.front());
    queue_.pop_front();
    return probe;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ImageMirrorProbe> queue_;
  int senders_ = 0;

 public:
  ThreadFailure failure;
  // Has its own atomic flag and pipe, so probes read it without taking the mutex.
  MirrorProbeStop stop;
};

// However the selection ends, the probes still running are stopped and
// waited for, so that no probe's child outlives it.
class ProbesEnd {
 public:
  // Keeps only a reference, so the guard must be destroyed before the selecting thread gives up
  // its share of the channel.
  explicit ProbesEnd(ProbeChannel& channel) : channel_(channel) {}
  ProbesEnd(const ProbesEnd&) = delete;
  ProbesEnd& operator=(const ProbesEnd&) = delete;
  ~ProbesEnd() {
    // Stopping comes first. In the other order the destructor would sit out the time limit of the
    // slowest probe.
    channel_.stop.stop();
    channel_.wait_until_ended();
  }

 private:
  ProbeChannel& channel_;
};

ImageMirrorCandidate make_candidate(std::string_view label, std::string_view host,
                                    std::uint8_t tier, const ImageRef& ref) {
  ImageMirrorCandidate candidate;
  candidate.image = std::string(host) + "/" + ref.repository + ":" + ref.tag;
  candidate.label = std::string(label);
  candidate.host = std::string(host);
  candidate.tier = tier;
  return candidate;
}

// Asks the built-in groups only; it decides whether entries from a table file apply to a registry.
bool has_mirror_group(std::string_view registry) {
  for (const MirrorGroup& group : mirror_groups()) {
    if (group.registry == registry) return true;
  }
  return false;
}

std::string tier_text(std::uint8_t tier) { return std::to_string(static_cast<unsigned>(tier)); }

}  // namespace

std::uint64_t probe_timeout_secs_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultProbeTimeoutSecs;
  const auto parsed =
      parse_unsigned_decimal(trim_unicode(*value), std::numeric_limits<std::uint64_t>::max());
  if (!parsed) return kDefaultProbeTimeoutSecs;
  // The range of 1 to 60 also keeps the later sums small: the receive limit adds 2 seconds, and
  // the remaining milliseconds, at most 60000, must fit the int that poll takes.
  return std::clamp<std::uint64_t>(*parsed, 1, kMaxProbeTimeoutSecs);
}

std::uint64_t probe_timeout_secs() {
  return probe_timeout_secs_from(env_twin_value("KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS",
                                                "kelvManager_IMAGE_MIRROR_PROBE_TIMEOUT_SECS"));
}

std::vector<ImageMirrorCandidate> image_mirror_candidates(const ImageRef& ref) {
  std::vector<ImageMirrorCandidate> candidates;
  for (const MirrorEntry& entry : mirror_entries_for(ref.registry)) {
    candidates.push_back(make_candidate(entry.label, entry.host, entry.tier, ref));
  }
  return candidates;
}

Result<std::vector<ImageMirrorCandidate>> mirror_candidates_in_use(const ImageRef& ref) {
  KELV_TRY(auto table, mirror_table_from_environment());
  if (!table) return image_mirror_candidates(ref);
  std::vector<ImageMirrorCandidate> candidates;
  // A table file does not add mirrors for a registry that has no built-in group. Where there is a
  // group, the file's entries replace all of that group's own, whichever registry it is.
  if (!has_mirror_group(ref.registry)) return candidates;
  for (const auto& entry : *table) {
    candidates.push_back(make_candidate(entry.label, entry.host, entry.tier, ref));
  }
  return candidates;
}

MirrorProbeStop::MirrorProbeStop() {
  int fds[2];
  // Close-on-exec keeps the docker children from inheriting the pipe. If the pipe cannot be made,
  // both ends stay unset and probes fall back to short waits.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

void MirrorProbeStop::stop() {
  // The exchange lets only the first caller write. The flag is set before the byte is sent, so a
  // probe woken by the pipe already finds stopped() true. Nobody reads the byte, so the pipe stays
  // readable and also wakes probes that begin to wait later.
  if (stopped_.exchange(true)) return;
  if (wake_write_) {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
}

ImageMirrorProbe probe_image_mirror(const ImageMirrorCandidate& candidate, std::uint64_t timeout_secs) {
  // This stop is local and is never triggered, so only the child's end, a wait error or the time
  // limit ends the probe.
  const MirrorProbeStop never;
  return probe_image_mirror(candidate, timeout_secs, never);
}

ImageMirrorProbe probe_image_mirror(const ImageMirrorCandidate& candidate, std::uint64_t timeout_secs,
                                    const MirrorProbeStop& stop) {
  const Clock::time_point start = Clock::now();
  ImageMirrorProbe probe;
  probe.candidate = candidate;
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  spawn.ends_with_engine = true;
  auto child = spawn_process(Command("docker", {"manifest", "inspect", candidate.image}), spawn,
                             "docker_unavailable");
  // A docker that cannot be started is reported as an unavailable mirror; the error itself is
  // dropped.
  if (!child.ok()) {
    probe.elapsed_ms = whole_ms_since(start);
    return probe;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  // The end of the child and the stop are both waited for on descriptors;
  // where the kernel gives none for the child, short waits stand in.
  const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  for (;;) {
    // The status is looked at before the deadline, so a child that finished just as time ran out
    // still counts with its real result.
    auto status = child->poll_wait_status("docker_wait_failed");
    if (!status.ok()) {
      child->terminate();
      break;
    }
    if (status->has_value()) {
      // A child ended by a signal is not available, nor is one with a non-zero exit code.
      probe.available = WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (stop.stopped() || left.count() <= 0) {
      child->terminate();  // the group, then the reap
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    // The descriptors that exist are packed to the front. With none, poll gets a count of 0 and is
    // a plain sleep.
    if (exit_fd) fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
    if (stop.wake_fd() >= 0) fds[count++] = pollfd{stop.wake_fd(), POLLIN, 0};
    // With both descriptors the wait lasts for all the time left, for example 8000 ms, since
    // either event wakes it. If one is missing, its event is noticed only by looking again, so the
    // wait is at most 20 ms. The result of poll is not needed, because the loop checks every
    // condition afresh.
    const long long wait_ms =
        std::min<long long>(left.count(), exit_fd && stop.wake_fd() >= 0 ? 1000LL * 3600 : 20);
    (void)::poll(fds, count, static_cast<int>(wait_ms));
  }
  probe.elapsed_ms = whole_ms_since(start);
  return probe;
}

// With arrivals of 120 ms tier 3, 120 ms tier 1 and 90 ms unavailable, the last is left out and
// tier 1 wins the tie. The stable sort keeps arrival order when time and tier are both equal.
std::optional<ImageMirrorProbe> choose_mirror_winner(const std::vector<ImageMirrorProbe>& arrivals) {
  std::vector<ImageMirrorProbe> available;
  for (const auto& probe : arrivals) {
    if (probe.available) available.push_back(probe);
  }
  std::stable_sort(available.begin(), available.end(),
                   [](const ImageMirrorProbe& a, const ImageMirrorProbe& b) {
                     if (a.elapsed_ms != b.elapsed_ms) return a.elapsed_ms < b.elapsed_ms;
                     return a.candidate.tier < b.candidate.tier;
                   });
  if (available.empty()) return std::nullopt;
  return available.front();
}

// A detached thread cannot be joined, so the channel's sender count is what tells that it has
// ended. Only std::system_error becomes refusal text; other exceptions, such as running out of
// memory, pass to the caller.
MirrorThreadStart default_mirror_thread_start() {
  return [](std::function<void()> body) -> std::optional<std::string> {
    try {
      std::thread(std::move(body)).detach();
      return std::nullopt;
    } catch (const std::system_error& error) {
      return std::string(error.what());
    }
  };
}

Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_detailed(std::string_view image,
                                                                          MirrorLog& log) {
  // The lambda picks the overload that takes a stop; the bare overloaded name could not be
  // converted to a std::function.
  const MirrorProbeFunction probe = [](const ImageMirrorCandidate& candidate, std::uint64_t timeout,
                                       const MirrorProbeStop& stop) {
    return probe_image_mirror(candidate, timeout, stop);
  };
  return select_best_image_mirror_with(image, log, probe, default_mirror_thread_start());
}

Result<std::optional<ImageMirrorProbe>> select_best_image_mirror_with(std::string_view image, MirrorLog& log,
                                                                      const MirrorProbeFunction& run_probe,
                                                                      const MirrorThreadStart& start_thread) {
  KELV_TRY(const ImageRef ref, parse_image_ref(image));
  KELV_TRY(const std::vector<ImageMirrorCandidate> candidates, mirror_candidates_in_use(ref));
  // No candidates is a normal outcome: the log says that the original address will be used, and no
  // thread is started.
  if (candidates.empty()) {
    log.progress("正在探测合适的镜像源... registry=" + ref.registry +
                 " 暂无内置镜像源，直接使用原始镜像地址。");
    return std::optional<ImageMirrorProbe>();
  }
  const std::uint64_t timeout = probe_timeout_secs();
  log.progress("正在探测合适的镜像源... registry=" + ref.registry + "，候选源 " +
               std::to_string(candidates.size()) + " 个，并发探测超时 " + std::to_string(timeout) +
               " 秒。");

  // Shared with the probe threads, which hold it until their last step.
  auto channel = std::make_shared<ProbeChannel>();
  // Declared after the channel, so it is destroyed first, and before the first thread starts, so
  // every way out of the loop below passes through it.
  const ProbesEnd probes_end(*channel);
  for (const auto& candidate : candidates) {
    // Everything is captured by value, so the detached thread holds no reference to this
    // function's locals. The sender is dropped after the failure has been recorded, so the wake-up
    // lets receive find it.
    std::function<void()> body = [channel, candidate, timeout, run_probe] {
      run_keeping_failure(channel->failure,
                          [&] { channel->send(run_probe(candidate, timeout, channel->stop)); });
      channel->drop_sender();
    };
    // The sender is counted only for a thread that runs: one that memory ran
    // out for never drops it, and the selection's end would wait for it.
    channel->add_sender();
    std::optional<std::string> refused;
    try {
      refused = start_thread(std::move(body));
    } catch (...) {
      channel->drop_sender();
      throw;
    }
    // Returning here also stops the probes started in earlier rounds and waits for them, through
    // the guard's destructor.
    if (refused) {
      channel->drop_sender();
      return EngineError::make("thread_start_failed",
                               "cannot start a mirror probe thread: " + *refused);
    }
  }

  // Two seconds more than a probe's own limit, so 8 becomes 10, leave a timed-out probe time to
  // end its child and send its result. The limit holds for each receive, not for the whole loop.
  const auto receive_limit = std::chrono::seconds(timeout + 2);
  std::vector<ImageMirrorProbe> arrivals;
  // One receive for each candidate, without stopping at the first available one, because arrival
  // order need not match the measured times. Once the senders are gone and the queue is empty, the
  // remaining rounds return at once.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto probe = channel->receive(receive_limit);
    if (!probe) continue;
    log.progress("镜像源探测结果: " + probe->candidate.label + " (" + probe->candidate.host +
                 ", tier " + tier_text(probe->candidate.tier) + ") -> " +
                 std::to_string(probe->elapsed_ms) + "ms, " +
                 (probe->available ? "可用" : "不可用"));
    arrivals.push_back(std::move(*probe));
  }
  return choose_mirror_winner(arrivals);
}

}  // namespace kelv
