/*
 * Turns the records of one finished stage into its JSON summary. A single pass splits failures
 * from successes and gathers sums and latency samples; the samples are then sorted, since the
 * percentile helpers and the maxima rely on ascending order. Rates come from the wall time of the
 * whole stage, and the diagnosis is chosen from the unrounded figures.
 */
#include "bench/stage_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace kelv {

namespace {

using Json = nlohmann::json;

// Interpolates linearly between the two nearest ranks. For 10, 20, 30, 40 and q 0.95, p is 2.85,
// so the result is 30 + 0.85 * 10 = 38.5. The vector must not be empty, because size() - 1 would
// wrap around.
double raw_percentile(const std::vector<double>& v, double q) {
  const double p = static_cast<double>(v.size() - 1) * q;
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  if (lo == hi) return v[lo];
  return v[lo] + (p - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

// Needs ascending input, as the last element is taken for the maximum. Without samples the figures
// are null and the count is 0.
Json sample_stats(const std::vector<double>& sorted) {
  Json out = Json::object();
  out["max"] = sorted.empty() ? Json(nullptr) : bench_round3(sorted.back());
  out["p50"] = bench_percentile(sorted, 0.5);
  out["p95"] = bench_percentile(sorted, 0.95);
  out["p99"] = bench_percentile(sorted, 0.99);
  out["samples"] = static_cast<std::uint64_t>(sorted.size());
  return out;
}

struct Diagnosis {
  const char* level;
  const char* title;
  const char* plain;
};

// The first matching case wins, so a stage with many failures is "bad" however fast its successes
// were. 19 successes of 20 pass the first check, 18 do not; a stage without records has rate 0 and
// fails it.
Diagnosis diagnose(double success_rate, const std::vector<double>& latencies,
                   std::uint64_t slo_e2e_ms, double output_tps) {
  if (success_rate < 0.95) {
    return {"bad", "高压下不稳定", "有较多失败或超时，请先降低并发或检查运行时错误日志。"};
  }
  if (!latencies.empty() && static_cast<double>(slo_e2e_ms) < raw_percentile(latencies, 0.95)) {
    return {"slow", "尾延迟偏高",
            "大多数请求能成功，但慢请求已经超过体验门槛，继续加并发会明显排队。"};
  }
  if (output_tps <= 0) {
    return {"limited", "缺少 token 统计", "上游没有返回 usage，无法可靠计算 token 吞吐。"};
  }
  return {"ok", "压力水平可用", "该并发下成功率和 P95 延迟都在门槛内，可以作为候选运行区间。"};
}

}  // namespace

Json bench_percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return nullptr;
  return bench_round3(raw_percentile(sorted, q));
}

Json summarize_bench_stage(std::uint64_t concurrency, std::uint64_t wall_ms,
                           std::vector<BenchRequestMetric> records, std::uint64_t slo_e2e_ms) {
  const auto n = static_cast<std::uint64_t>(records.size());
  std::uint64_t k = 0;
  std::uint64_t good = 0;
  std::uint64_t prompt = 0, completion = 0, total = 0, bytes = 0;
  std::vector<double> latencies, ttfts, tpots;
  Json errors = Json::array();
  for (const auto& record : records) {
    if (!record.ok) {
      // Only the first five failures are kept, in record order, which bounds the summary's size.
      if (errors.size() < 5) {
        Json item = Json::object();
        item["error"] = record.error;
        item["latency_ms"] = bench_float(record.e2e_ms);
        item["status_code"] = record.status;
        errors.push_back(std::move(item));
      }
      // A failed request adds nothing to the latencies, tokens or bytes below.
      continue;
    }
    ++k;
    latencies.push_back(record.e2e_ms);
    if (record.ttft_ms) ttfts.push_back(*record.ttft_ms);
    if (record.tpot_ms) tpots.push_back(*record.tpot_ms);
    // Truncated to whole milliseconds; negative and NaN count as 0.
    const double e2e = record.e2e_ms;
    // The upper bound is 2^64, checked first because casting a double that large to uint64_t is
    // undefined.
    const std::uint64_t whole =
        !(e2e > 0) ? 0
        : e2e >= 18446744073709551616.0 ? UINT64_MAX
                                        : static_cast<std::uint64_t>(e2e);
    // With a limit of 2000, a latency of 2000.9 ms still counts here, while diagnose() compares
    // the P95 untruncated.
    if (whole <= slo_e2e_ms) ++good;
    prompt += record.prompt_tokens;
    completion += record.completion_tokens;
    total += record.total_tokens;
    bytes += record.bytes;
  }
  records.clear();
  std::stable_sort(latencies.begin(), latencies.end());
  std::stable_sort(ttfts.begin(), ttfts.end());
  std::stable_sort(tpots.begin(), tpots.end());

  // Must not be zero, since the rates divide by it; the stage runner passes at least 1 ms. 500
  // completion tokens in 2500 ms give 200 per second, however many requests overlapped.
  const double wall_s = static_cast<double>(wall_ms) / 1000.0;
  const double success_rate = n == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(n);
  const double output_tps = k == 0 ? 0.0 : static_cast<double>(completion) / wall_s;
  const double total_tps = k == 0 ? 0.0 : static_cast<double>(total) / wall_s;
  double mean = 0;
  for (double x : latencies) mean += x;
  if (!latencies.empty()) mean /= static_cast<double>(latencies.size());

  const Diagnosis diagnosis = diagnose(success_rate, latencies, slo_e2e_ms, output_tps);

  Json summary = Json::object();
  summary["concurrency"] = concurrency;
  summary["diagnosis"] = Json::object(
      {{"level", diagnosis.level}, {"plain", diagnosis.plain}, {"title", diagnosis.title}});
  summary["errors_sample"] = std::move(errors);
  // Cannot wrap below zero, as k grows at most once per record.
  summary["fail"] = n - k;
  summary["goodput_ok"] = good;
  summary["goodput_rps"] = bench_round3(static_cast<double>(good) / wall_s);
  summary["io"] = Json::object({{"output_bytes", bytes}});
  Json latency = Json::object();
  latency["avg"] = latencies.empty() ? Json(nullptr) : bench_round3(mean);
  latency["max"] = latencies.empty() ? Json(nullptr) : bench_round3(latencies.back());
  latency["p50"] = bench_percentile(latencies, 0.5);
  latency["p95"] = bench_percentile(latencies, 0.95);
  latency["p99"] = bench_percentile(latencies, 0.99);
  summary["latency_ms"] = std::move(latency);
  summary["ok"] = k;
  summary["planned_requests"] = n;
  summary["request_throughput_rps"] = bench_round3(static_cast<double>(k) / wall_s);
  summary["success_rate"] = bench_round3(success_rate);
  Json tokens = Json::object();
  tokens["completion"] = completion;
  tokens["output_tps"] = bench_round3(output_tps);
  tokens["prompt"] = prompt;
  tokens["total"] = total;
  tokens["total_tps"] = bench_round3(total_tps);
  summary["tokens"] = std::move(tokens);
  summary["tpot_ms"] = sample_stats(tpots);
  summary["ttft_ms"] = sample_stats(ttfts);
  summary["wall_ms"] = wall_ms;
  return summary;
}

}  // namespace kelv
