#include "bench/stage_runner.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/bench_options.hpp"
#include "bench/bench_report.hpp"
#include "bench/chat_request.hpp"
#include "bench/stage_summary.hpp"
#include "core/fd_write.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/thread_failure.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measured requests already taken by the stage's workers, and the stop of
// the requests in flight.
struct IssueCounter {
  std::mutex mutex;
  std::uint64_t taken = 0;

  bool closed = false;
  BenchStop stop;

  // Takes one request; false once all `planned` are taken or the stage ended.
  bool take(std::uint64_t planned) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || taken >= planned) return false;
    ++taken;
    return true;
  }

  // No further request is taken, and those in flight are ended.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    stop.stop();
  }
};

// The stage's workers, joined however the main thread leaves the stage; once
// it leaves or a worker fails, the others take no further request and the
// requests in flight are ended.
class StageWorkers {
 public:
  explicit StageWorkers(std::shared_ptr<IssueCounter> counter) : counter_(std::move(counter)) {}
  StageWorkers(const StageWorkers&) = delete;
  StageWorkers& operator=(const StageWorkers&) = delete;
  ~StageWorkers() {
    counter_->close();
    join();
  }

  void add(BenchWorkerThread worker) { workers_.push_back(std::move(worker)); }
  bool empty() const { return workers_.empty(); }
  void reserve(std::size_t n) { workers_.reserve(n); }

  // Joins them all; then hands over on this thread what a failed worker left.
  void join_and_rethrow() {
    join();
    failure->rethrow_if_failed();
  }

  const std::shared_ptr<ThreadFailure> failure = std::make_shared<ThreadFailure>();

 private:
  void join() {
    for (auto& worker : workers_) worker.join();
  }

  std::shared_ptr<IssueCounter> counter_;
  std::vector<BenchWorkerThread> workers_;
};

// Unbounded, many senders, one receiver.
struct ResultChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<BenchRequestMetric> queue;
  std::size_t senders = 0;

  // Waits for the next record; nothing once every sender is gone and the
  // queue is empty.
  std::optional<BenchRequestMetric> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return !queue.empty() || senders == 0; });
    if (queue.empty()) return std::nullopt;
    BenchRequestMetric record = std::move(queue.front());
    queue.pop_front();
    return record;
  }
};

class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    ++channel_->senders;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() {
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      --channel_->senders;
    }
    channel_->ready.notify_one();
  }

  void send(BenchRequestMetric record) {
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      channel_->queue.push_back(std::move(record));
    }
    channel_->ready.notify_one();
  }

 private:
  std::shared_ptr<ResultChannel> channel_;
};

std::string event_error_text(const std::string& error) {
  const std::string text = trim_unicode(is_valid_utf8(error) ? error : utf8_lossy(error));
  return utf8_first_chars(text, 180);
}

}  // namespace

void emit_bench_event(bool enabled, std::string_view name, const Json& data) {
  if (!enabled) return;
  Json line = Json::object();
  line["data"] = data;
  line["event"] = std::string(name);
  std::string text = json_dump(line);
  text.push_back('\n');
  (void)write_all(STDOUT_FILENO, text);
}

Json bench_record_event_data(const BenchRequestMetric& record, std::uint64_t completed,
                             std::uint64_t concurrency, std::uint64_t planned, bool with_total) {
  Json data = Json::object();
  data["completed"] = completed;
  data["completion_tokens"] = record.completion_tokens;
  data["concurrency"] = concurrency;
  data["error"] = event_error_text(record.error);
  data["latency_ms"] = bench_round3(record.e2e_ms);
  data["ok"] = record.ok;
  data["planned"] = planned;
  data["status_code"] = record.status;
  if (with_total) data["total_tokens"] = record.total_tokens;
  data["tpot_ms"] = bench_round3(record.tpot_ms);
  data["ttft_ms"] = bench_round3(record.ttft_ms);
  return data;
}

namespace {

// Address space held while the workers start and given back once they have:
// under an address-space limit the starts stop at the first refused stack,
// and without this the last stacks would have taken what the stage itself
// still needs for its requests and records.
class AddressSpaceReserve {
 public:
  explicit AddressSpaceReserve(std::size_t bytes)
      : bytes_(bytes),
        at_(::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~AddressSpaceReserve() { release(); }
  AddressSpaceReserve(const AddressSpaceReserve&) = delete;
  AddressSpaceReserve& operator=(const AddressSpaceReserve&) = delete;
  void release() {
    if (at_ != MAP_FAILED) (void)::munmap(at_, bytes_);
    at_ = MAP_FAILED;
  }

 private:
  std::size_t bytes_;
  void* at_;
};

// Four workers' stacks.
constexpr std::size_t kStageReserveBytes = 4 * kBenchWorkerStackBytes;

void* run_worker_body(void* raw) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

std::optional<BenchWorkerThread> BenchWorkerThread::start(std::function<void()> body,
                                                          std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::nullopt;
  (void)::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  BenchWorkerThread worker;
  const int rc = ::pthread_create(&worker.thread_, &attr, run_worker_body, owned.get());
  (void)::pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  (void)owned.release();  // the thread owns it now
  worker.joinable_ = true;
  return worker;
}

BenchWorkerThread::BenchWorkerThread(BenchWorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

BenchWorkerThread& BenchWorkerThread::operator=(BenchWorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void BenchWorkerThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  (void)::pthread_join(thread_, nullptr);
}

BenchStageHooks default_bench_stage_hooks() {
  BenchStageHooks hooks;
  hooks.run_one = [](const BenchOpenAiSpec& spec, const BenchRequestContext& context) {
    return run_bench_openai_one(spec, context);
  };
  hooks.start_worker = [](std::function<void()> body) {
    return BenchWorkerThread::start(std::move(body));
  };
  return hooks;
}

Json run_bench_openai_stage_with(const BenchOpenAiSpec& spec, std::uint64_t concurrency,
                                 bool events, const BenchStageHooks& hooks) {
  const std::uint64_t planned = spec.requests_per_level;
  emit_bench_event(events, "stage_start",
                   Json::object({{"concurrency", concurrency},
                                 {"planned", planned},
                                 {"warmup", spec.warmup}}));
  const BenchRequestContext alone{nullptr};
  for (std::uint64_t i = 1; i <= spec.warmup; ++i) {
    const BenchRequestMetric record = hooks.run_one(spec, alone);
    emit_bench_event(events, "warmup",
                     bench_record_event_data(record, i, concurrency, spec.warmup, false));
  }

  const auto start = Clock::now();
  auto counter = std::make_shared<IssueCounter>();
  auto channel = std::make_shared<ResultChannel>();
  auto own_sender = std::make_unique<ChannelSender>(channel);

  StageWorkers workers(counter);
  const std::uint64_t wanted = std::min(concurrency, planned);
  workers.reserve(static_cast<std::size_t>(wanted));
  const BenchRequestContext shared{&counter->stop};
  AddressSpaceReserve reserve(kStageReserveBytes);
  for (std::uint64_t i = 0; i < wanted; ++i) {
    auto sender = std::make_shared<ChannelSender>(channel);
    std::function<void()> body = [spec, counter, sender, failure = workers.failure,
                                  run_one = hooks.run_one, planned, shared] {
      // A failure (memory ran out) ends the stage at once, the other
      // workers' requests with it: the main thread rethrows it.
      run_keeping_failure(*failure, [&] {
        while (counter->take(planned)) sender->send(run_one(spec, shared));
      });
      if (failure->failed()) counter->close();
    };
    sender.reset();  // the body holds the worker's only sender
    std::optional<BenchWorkerThread> thread = hooks.start_worker(std::move(body));
    if (!thread) break;  // the stage goes on with the workers it has
    workers.add(std::move(*thread));
  }
  reserve.release();
  own_sender.reset();

  std::vector<BenchRequestMetric> records;
  records.reserve(static_cast<std::size_t>(planned));
  auto take_record = [&](BenchRequestMetric record) {
    emit_bench_event(events, "request",
                     bench_record_event_data(record, records.size() + 1, concurrency, planned,
                                             true));
    records.push_back(std::move(record));
  };
  if (workers.empty()) {
    // Not a single worker could be started: the main thread runs them.
    while (counter->take(planned)) take_record(hooks.run_one(spec, alone));
  } else {
    while (auto record = channel->receive()) take_record(std::move(*record));
  }
  workers.join_and_rethrow();

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const auto wall_ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed));
  Json summary = summarize_bench_stage(concurrency, wall_ms, std::move(records), spec.slo_e2e_ms);
  emit_bench_event(events, "stage_end", summary);
  return summary;
}

Json run_bench_openai_stage(const BenchOpenAiSpec& spec, std::uint64_t concurrency, bool events) {
  static const BenchStageHooks hooks = default_bench_stage_hooks();
  return run_bench_openai_stage_with(spec, concurrency, events, hooks);
}

Result<std::string> runtime_benchmark_openai(const Options& options) {
  const bool events = arg_flag(options, "--stream-events");
  KELV_TRY(const BenchOpenAiSpec spec, read_bench_spec(options));

  Json start = Json::object();
  start["concurrency_levels"] = spec.concurrency_levels;
  start["max_tokens"] = spec.max_tokens;
  start["model"] = spec.model;
  start["requests_per_level"] = spec.requests_per_level;
  start["slo"] = Json::object({{"e2e_ms", spec.slo_e2e_ms}});
  start["stream"] = spec.stream;
  start["url"] = spec.url;
  start["warmup"] = spec.warmup;
  emit_bench_event(events, "start", start);

  std::vector<Json> stages;
  for (const std::uint64_t level : spec.concurrency_levels) {
    stages.push_back(run_bench_openai_stage(spec, level, events));
  }
  const Json report = build_bench_report(spec, stages);
  emit_bench_event(events, "final", report);
  return json_to_string(report);
}

}  // namespace kelv
