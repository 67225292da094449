#include "bench/stage_runner.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "bench/chat_request.hpp"
#include "bench/mock_openai_server.hpp"
#include "core/json_text.hpp"

namespace kelv {
namespace {

using testing::MockChatScript;
using testing::MockOpenAiServer;
using Json = nlohmann::json;

BenchOpenAiSpec stage_spec(const std::string& url, std::uint64_t requests, std::uint64_t warmup) {
  BenchOpenAiSpec spec;
  spec.url = url;
  spec.model = "m";
  spec.timeout_ms = 10000;
  spec.requests_per_level = requests;
  spec.warmup = warmup;
  spec.concurrency_levels = {1};
  return spec;
}

struct StageCase {
  std::uint64_t level;
  std::uint64_t requests;
  std::uint64_t warmup;
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << "level " << c.level << ", " << c.requests << " requests, " << c.warmup << " warm-up";
}

class StageAgainstServerTest : public ::testing::TestWithParam<StageCase> {};

// The server holds every reply until as many requests as the stage should
// run at once are in flight (warm-up requests run alone).
TEST_P(StageAgainstServerTest, RunsWarmupThenRequestsWithMinLevelWorkers) {
  const auto& c = GetParam();
  const std::uint64_t at_once = std::min(c.level, c.requests);
  MockChatScript script;
  script.hold_until_in_flight = c.warmup == 0 ? at_once : 0;
  script.first_token_delay = std::chrono::milliseconds(c.warmup == 0 ? 0 : 50);
  MockOpenAiServer server(script);
  const Json summary =
      run_bench_openai_stage(stage_spec(server.url(), c.requests, c.warmup), c.level, false);
  EXPECT_EQ(server.request_count(), c.warmup + c.requests);
  if (c.warmup == 0) {
    EXPECT_EQ(server.max_in_flight(), at_once);
  } else {
    EXPECT_LE(server.max_in_flight(), at_once);
  }
  EXPECT_EQ(summary["concurrency"], c.level);
  EXPECT_EQ(summary["planned_requests"], c.requests);
  EXPECT_EQ(summary["ok"], c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageAgainstServerTest,
                         ::testing::Values(StageCase{16, 4, 0}, StageCase{4, 10, 1},
                                           StageCase{1, 3, 2}, StageCase{8, 8, 0},
                                           StageCase{4, 10, 0}));

TEST(StageRunner, StageWithoutThreadsRunsOnTheMainThread) {
  for (int allowed : {0, 1, 3}) {
    std::atomic<int> calls{0};
    std::atomic<int> on_main{0};
    const auto main_id = std::this_thread::get_id();
    int started = 0;
    BenchStageHooks hooks;
    hooks.run_one = [&](const BenchOpenAiSpec&, const BenchRequestContext&) {
      ++calls;
      if (std::this_thread::get_id() == main_id) ++on_main;
      BenchRequestMetric m;
      m.ok = true;
      m.status = 200;
      m.e2e_ms = 1;
      return m;
    };
    hooks.start_worker = [&](std::function<void()> body) -> std::optional<BenchWorkerThread> {
      if (started >= allowed) return std::nullopt;
      ++started;
      return BenchWorkerThread::start(std::move(body));
    };
    const Json summary =
        run_bench_openai_stage_with(stage_spec("http://127.0.0.1:1/", 10, 0), 8, false, hooks);
    EXPECT_EQ(calls.load(), 10) << allowed;
    EXPECT_EQ(summary["ok"], 10);
    EXPECT_EQ(summary["concurrency"], 8);
    EXPECT_EQ(on_main.load(), allowed == 0 ? 10 : 0) << allowed;
  }
}

struct WorkerFailureCase {
  const char* name;
  std::function<void()> fail;
};

void PrintTo(const WorkerFailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailureTest : public ::testing::TestWithParam<WorkerFailureCase> {};

// What ends a worker thread is handed to the main thread, which rethrows it
// once the workers are joined, so the command frame can answer with it.
TEST_P(WorkerFailureTest, IsRethrownOnTheMainThread) {
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> calls{0};
  std::atomic<bool> failed_on_worker{false};
  BenchStageHooks hooks = default_bench_stage_hooks();
  hooks.run_one = [&](const BenchOpenAiSpec&, const BenchRequestContext&) -> BenchRequestMetric {
    if (++calls == 2) {
      failed_on_worker = std::this_thread::get_id() != main_id;
      GetParam().fail();
    }
    BenchRequestMetric m;
    m.ok = true;
    return m;
  };
  try {
    (void)run_bench_openai_stage_with(stage_spec("http://127.0.0.1:1/", 6, 0), 2, false, hooks);
    ADD_FAILURE() << "the stage ended normally";
  } catch (const std::bad_alloc&) {
    EXPECT_STREQ(GetParam().name, "out_of_memory");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(GetParam().name, "other");
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(failed_on_worker.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerFailureTest,
                         ::testing::Values(WorkerFailureCase{"out_of_memory", [] { throw std::bad_alloc(); }},
                                           WorkerFailureCase{"other", [] { throw std::runtime_error("boom"); }}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A request in flight, as the stage sees it: one end of a socket pair
// registered with the stage's stop, waited on as a request waits for its
// server. Only the stop ends the wait at once; its own limit releases it
// only when the stage failed to stop it.
bool wait_like_a_request(const BenchRequestContext& context, std::mutex& mutex,
                         std::condition_variable& changed, int& waiting) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  const timeval fallback{20, 0};
  (void)::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &fallback, sizeof fallback);
  const bool entered = context.stop != nullptr && context.stop->enter(pair[0]);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++waiting;
  }
  changed.notify_all();
  char byte = 0;
  const ssize_t got = entered ? ::recv(pair[0], &byte, 1, 0) : -1;
  if (entered) context.stop->leave(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  return got == 0;  // shut down by the stop, not timed out
}

// A worker that fails ends its stage at once: the requests of the other
// workers still in flight are stopped and no further request of the plan is
// taken, so the failure reaches the main thread without waiting for them.
TEST(StageRunner, FailedWorkerStopsTheOtherRequestsInFlight) {
  constexpr int kWorkers = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::atomic<int> calls{0};
  std::atomic<int> stopped{0};
  std::atomic<int> outlived{0};
  BenchStageHooks hooks = default_bench_stage_hooks();
  hooks.run_one = [&](const BenchOpenAiSpec&, const BenchRequestContext& context) {
    const int n = ++calls;
    if (n == 1) {
      // The failure comes while every other worker has a request in flight.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return waiting == kWorkers - 1; });
      throw std::bad_alloc();
    }
    if (n <= kWorkers) ++(wait_like_a_request(context, mutex, changed, waiting) ? stopped : outlived);
    return BenchRequestMetric{};
  };
  EXPECT_THROW(
      (void)run_bench_openai_stage_with(stage_spec("http://127.0.0.1:1/", 100, 0), kWorkers, false, hooks),
      std::bad_alloc);
  EXPECT_EQ(calls.load(), kWorkers);
  EXPECT_EQ(stopped.load(), kWorkers - 1);
  EXPECT_EQ(outlived.load(), 0);
}

// The largest stack a stage's worker ran on, 0 when none could be read.
std::size_t largest_worker_stack(std::uint64_t workers) {
  std::mutex mutex;
  std::size_t largest = 0;
  BenchStageHooks hooks = default_bench_stage_hooks();
  hooks.run_one = [&](const BenchOpenAiSpec&, const BenchRequestContext&) {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      (void)::pthread_attr_getstacksize(&attr, &size);
      (void)::pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> lock(mutex);
    largest = std::max(largest, size);
    return BenchRequestMetric{};
  };
  (void)run_bench_openai_stage_with(stage_spec("http://127.0.0.1:1/", workers, 0), workers, false,
                                    hooks);
  return largest;
}

// 256 workers reserve a small stack each, not the default one. Measured in a
// fresh process: the C library reuses the larger stacks of threads that
// ended before (other tests' threads) for new ones.
TEST(StageRunner, WorkersRunOnSmallStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t largest = largest_worker_stack(256);
        std::_Exit(largest > 0 && largest <= kBenchWorkerStackBytes ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The deepest error value a worker builds (nesting beyond 1000 levels is
// not built) fits its small stack.
TEST(StageRunner, DeepestErrorValueFitsAWorkersStack) {
  MockChatScript script;
  script.late_event =
      "{\"error\":{\"message\":" + std::string(998, '[') + std::string(998, ']') + "}}";
  MockOpenAiServer server(script);
  const Json summary = run_bench_openai_stage(stage_spec(server.url(), 2, 0), 2, false);
  EXPECT_EQ(summary["fail"], 2);
  ASSERT_EQ(summary["errors_sample"].size(), 2u);
  EXPECT_EQ(summary["errors_sample"][0]["error"].get<std::string>().substr(0, 3), "[[[");
}

struct SameReplyCase {
  const char* name;
  bool stream;
  std::string reply;
};

void PrintTo(const SameReplyCase& c, std::ostream* os) { *os << c.name; }

class SameReplyTest : public ::testing::TestWithParam<SameReplyCase> {};

const std::string kLongText(300 << 10, 'x');

// A reply reads the same at every concurrency: a legal 300 KB event line or
// plain reply is as whole at 256 requests at once as alone, since no request
// holds its line or body to read it.
TEST_P(SameReplyTest, ReadsTheSameAtEveryConcurrency) {
  const auto& c = GetParam();
  MockChatScript script;
  script.mode = MockChatScript::Mode::Raw;
  script.raw = c.reply;
  MockOpenAiServer server(script, std::chrono::seconds(300), 0, false);
  for (const std::uint64_t level : {1, 256}) {
    BenchOpenAiSpec spec = stage_spec(server.url(), level, 0);
    spec.stream = c.stream;
    const Json summary = run_bench_openai_stage(spec, level, false);
    EXPECT_EQ(summary["ok"], level) << level << ": " << summary["errors_sample"].dump();
    EXPECT_EQ(summary["tokens"]["prompt"], 3 * level) << level;
    EXPECT_EQ(summary["tokens"]["completion"], 2 * level) << level;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameReplyTest,
    ::testing::Values(
        SameReplyCase{"event_line", true,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                      "data: {\"choices\":[{\"delta\":{\"content\":\"" + kLongText +
                          "\"}}]}\n\ndata: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}"
                          "\n\ndata: [DONE]\n\n"},
        SameReplyCase{"plain_reply", false,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                      "{\"choices\":[{\"message\":{\"content\":\"" + kLongText +
                          "\"}}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(BenchEventData, FormatsRecords) {
  BenchRequestMetric m;
  m.error = "  refused \n";
  m.e2e_ms = 1234;
  m.ttft_ms = 12.34567;
  m.completion_tokens = 3;
  m.total_tokens = 4;
  EXPECT_EQ(json_dump(bench_record_event_data(m, 2, 4, 10, true)),
            R"({"completed":2,"completion_tokens":3,"concurrency":4,"error":"refused",)"
            R"("latency_ms":1234.0,"ok":false,"planned":10,"status_code":0,"total_tokens":4,)"
            R"("tpot_ms":null,"ttft_ms":12.346})");
  m.error = std::string(150, 'a') + std::string(50, 'b');
  const Json warm = bench_record_event_data(m, 1, 1, 1, false);
  EXPECT_EQ(warm["error"], std::string(150, 'a') + std::string(30, 'b'));
  EXPECT_FALSE(warm.contains("total_tokens"));
  m.error = std::string(200, 'x').replace(0, 3, "错");
  EXPECT_EQ(bench_record_event_data(m, 1, 1, 1, false)["error"].get<std::string>(),
            "错" + std::string(179, 'x'));
}

// The stage's wall time starts after its warm-up: every rate depends on it.
TEST(StageRunner, WallTimeLeavesOutTheWarmup) {
  constexpr std::chrono::milliseconds kWarmupCallMs{1000};
  BenchStageHooks hooks = default_bench_stage_hooks();
  std::atomic<int> calls{0};
  hooks.run_one = [&](const BenchOpenAiSpec&, const BenchRequestContext&) {
    // The two warm-up requests run first, on the main thread, one by one.
    if (++calls <= 2) std::this_thread::sleep_for(kWarmupCallMs);
    BenchRequestMetric m;
    m.ok = true;
    m.status = 200;
    m.e2e_ms = 1;
    return m;
  };
  const Json summary =
      run_bench_openai_stage_with(stage_spec("http://127.0.0.1:1/", 4, 2), 2, false, hooks);
  EXPECT_EQ(calls.load(), 6);
  // Counted in, the warm-up alone would make it two of those seconds; the
  // four 1 ms requests take far less than one, however loaded the machine.
  EXPECT_LT(summary["wall_ms"].get<int>(), kWarmupCallMs.count());
}

TEST(StageRunner, StartsOneWorkerPerConcurrentRequestAtMost) {
  struct Case {
    std::uint64_t level, requests, workers;
  };
  for (const Case c : {Case{16, 4, 4}, Case{4, 10, 4}, Case{1, 3, 1}}) {
    BenchStageHooks hooks = default_bench_stage_hooks();
    hooks.run_one = [](const BenchOpenAiSpec&, const BenchRequestContext&) { return BenchRequestMetric{}; };
    std::atomic<std::uint64_t> started{0};
    const auto start_worker = hooks.start_worker;
    hooks.start_worker = [&](std::function<void()> body) {
      ++started;
      return start_worker(std::move(body));
    };
    const Json summary = run_bench_openai_stage_with(
        stage_spec("http://127.0.0.1:1/", c.requests, 0), c.level, false, hooks);
    EXPECT_EQ(started.load(), c.workers) << c.level << "/" << c.requests;
    EXPECT_EQ(summary["planned_requests"], c.requests);
    EXPECT_EQ(summary["concurrency"], c.level);
  }
}

// Halves are rounded away from zero: 0.0625 ms is 62.5 thousandths.
TEST(BenchEventData, RoundsHalvesAwayFromZero) {
  BenchRequestMetric m;
  m.e2e_ms = 2.0625;
  m.ttft_ms = 0.0625;
  const Json data = bench_record_event_data(m, 1, 1, 1, true);
  EXPECT_EQ(json_dump(data["ttft_ms"]), "0.063");
  EXPECT_EQ(json_dump(data["latency_ms"]), "2.063");
  EXPECT_EQ(json_dump(bench_round3(-0.0625)), "-0.063");
}

}  // namespace
}  // namespace kelv
