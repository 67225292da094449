// The benchmark command and its stage runner: warm-up on the main thread,
// then worker threads sharing one issue counter and one result channel; the
// main thread alone prints event lines and builds summaries and the report.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench/bench_types.hpp"
#include "bench/request_context.hpp"
#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// Handler of runtime benchmark-openai: the report as compact JSON text.
Result<std::string> runtime_benchmark_openai(const Options& options);

// Prints {"data":...,"event":...} and a line feed when enabled.
void emit_bench_event(bool enabled, std::string_view name, const nlohmann::json& data);

// The "warmup" / "request" event data of one record.
nlohmann::json bench_record_event_data(const BenchRequestMetric& record, std::uint64_t completed,
                                       std::uint64_t concurrency, std::uint64_t planned,
                                       bool with_total);

// Runs one stage and returns its summary.
nlohmann::json run_bench_openai_stage(const BenchOpenAiSpec& spec, std::uint64_t concurrency,
                                      bool events);

// What a worker's stack may hold: a request needs a buffer of its reader and
// a bounded parse, far below the default (the stack limit, often 8 MiB, which
// at 256 workers would reserve 2 GiB of address space).
inline constexpr std::size_t kBenchWorkerStackBytes = std::size_t{2} << 20;

// One worker thread with a stack of its own size, joined by join() or when
// the handle goes away.
class BenchWorkerThread {
 public:
  // Starts `body`; nothing when the system refuses another thread.
  static std::optional<BenchWorkerThread> start(std::function<void()> body,
                                                std::size_t stack_bytes = kBenchWorkerStackBytes);
  BenchWorkerThread(BenchWorkerThread&& other) noexcept;
  BenchWorkerThread& operator=(BenchWorkerThread&& other) noexcept;
  BenchWorkerThread(const BenchWorkerThread&) = delete;
  BenchWorkerThread& operator=(const BenchWorkerThread&) = delete;
  ~BenchWorkerThread() { join(); }

  void join();

 private:
  BenchWorkerThread() = default;
  pthread_t thread_{};
  bool joinable_ = false;
};

// The pieces a stage runs with; tests replace them.
struct BenchStageHooks {
  // One request; the context carries the stage's stop.
  std::function<BenchRequestMetric(const BenchOpenAiSpec&, const BenchRequestContext&)> run_one;
  // Starts one worker thread; nothing when the system refuses another one.
  std::function<std::optional<BenchWorkerThread>(std::function<void()> body)> start_worker;
};

BenchStageHooks default_bench_stage_hooks();

nlohmann::json run_bench_openai_stage_with(const BenchOpenAiSpec& spec, std::uint64_t concurrency,
                                           bool events, const BenchStageHooks& hooks);

}  // namespace kelv
