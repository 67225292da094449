/*
 * Builds small lists of request records by hand, passes them with a concurrency, a wall time and a
 * latency objective to summarize_bench_stage, and checks the JSON it returns. Much of the checking
 * compares dumped text, so key order, rounding and the difference between 5 and 5.0 count as well
 * as the values. The two record builders supply the input. A parameterized suite covers the
 * diagnosis, and plain tests cover percentiles, goodput, totals and the error sample.
 */
#include "bench/stage_summary.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/json_text.hpp"

namespace kelv {
namespace {

using Json = nlohmann::json;

BenchRequestMetric ok_record(double e2e, std::uint64_t completion = 10) {
  BenchRequestMetric r;
  r.ok = true;
  r.status = 200;
  r.e2e_ms = e2e;
  r.prompt_tokens = 2;
  r.completion_tokens = completion;
  r.total_tokens = 2 + completion;
  r.bytes = 100;
  return r;
}

// Leaves ok and status at their defaults. The 999 bytes and any completion tokens are there to be
// noticed: if failed records leaked into the totals, the sums checked in AllFailed would not be
// zero.
BenchRequestMetric failed_record(std::string error, double e2e = 0, std::uint64_t completion = 0) {
  BenchRequestMetric r;
  r.error = std::move(error);
  r.e2e_ms = e2e;
  r.completion_tokens = completion;
  r.total_tokens = completion;
  r.bytes = 999;
  return r;
}

TEST(StageSummary, PercentilesInterpolate) {
  std::vector<BenchRequestMetric> records;
  // The latencies are out of order on purpose, since the summary has to sort them before it picks
  // percentiles.
  for (double x : {300.0, 100.0, 400.0, 200.0}) records.push_back(ok_record(x));
  records[0].ttft_ms = 123.4567;
  const Json s = summarize_bench_stage(2, 1000, records, 10000);
  // The rank is p * (n - 1) over the sorted values, with linear interpolation. For four values p95
  // falls at 0.95 * 3 = 2.85, which gives 300 + 0.85 * 100 = 385, and p50 falls at 1.5, which
  // gives 250.
  EXPECT_EQ(json_dump(s["latency_ms"]), R"({"avg":250.0,"max":400.0,"p50":250.0,"p95":385.0,"p99":397.0})");
  // Only one record has a first-token time, so that sample is the answer for each percentile,
  // rounded to three decimals. With no samples, as in tpot_ms below, the values are null and not
  // 0.
  EXPECT_EQ(json_dump(s["ttft_ms"]),
            R"({"max":123.457,"p50":123.457,"p95":123.457,"p99":123.457,"samples":1})");
  EXPECT_EQ(json_dump(s["tpot_ms"]), R"({"max":null,"p50":null,"p95":null,"p99":null,"samples":0})");
}

TEST(StageSummary, WholeObjectForAGoodStage) {
  std::vector<BenchRequestMetric> records;
  for (int i = 0; i < 10; ++i) records.push_back(ok_record(100));
  const Json s = summarize_bench_stage(4, 2000, records, 10000);
  // Rates divide by the wall time of 2 s: 10 requests give 5.0, 100 completion tokens give 50.0
  // and 120 total tokens give 60.0. Adding, renaming or retyping a key breaks this comparison.
  EXPECT_EQ(
      json_dump(s),
      R"({"concurrency":4,"diagnosis":{"level":"ok","plain":"该并发下成功率和 P95 延迟都在门槛内，可以作为候选运行区间。","title":"压力水平可用"},)"
      R"("errors_sample":[],"fail":0,"goodput_ok":10,"goodput_rps":5.0,"io":{"output_bytes":1000},)"
      R"("latency_ms":{"avg":100.0,"max":100.0,"p50":100.0,"p95":100.0,"p99":100.0},"ok":10,)"
      R"("planned_requests":10,"request_throughput_rps":5.0,"success_rate":1.0,)"
      R"("tokens":{"completion":100,"output_tps":50.0,"prompt":20,"total":120,"total_tps":60.0},)"
      R"("tpot_ms":{"max":null,"p50":null,"p95":null,"p99":null,"samples":0},)"
      R"("ttft_ms":{"max":null,"p50":null,"p95":null,"p99":null,"samples":0},"wall_ms":2000})");
}

struct DiagnosisCase {
  const char* name;
  int ok_count;
  int fail_count;
  std::vector<double> latencies;  // of the ok records; empty: 100 each
  std::uint64_t completion;
  std::uint64_t slo;
  const char* level;
  const char* title;
  const char* plain;
};

void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DiagnosisTest : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(DiagnosisTest, PicksTheFirstThatApplies) {
  const auto& c = GetParam();
  std::vector<BenchRequestMetric> records;
  for (int i = 0; i < c.ok_count; ++i) {
    // A list of latencies that is not empty must hold at least ok_count entries, because it is
    // indexed without a bounds check.
    records.push_back(ok_record(c.latencies.empty() ? 100.0 : c.latencies[i], c.completion));
  }
  for (int i = 0; i < c.fail_count; ++i) records.push_back(failed_record("x"));
  const Json s = summarize_bench_stage(1, 1000, records, c.slo);
  // Comparing a Json value with a C string compares the text, not the pointer.
  EXPECT_EQ(s["diagnosis"]["level"], c.level);
  EXPECT_EQ(s["diagnosis"]["title"], c.title);
  EXPECT_EQ(s["diagnosis"]["plain"], c.plain);
}

const char* kBadTitle = "高压下不稳定";
const char* kBadPlain = "有较多失败或超时，请先降低并发或检查运行时错误日志。";
const char* kSlowTitle = "尾延迟偏高";
const char* kSlowPlain = "大多数请求能成功，但慢请求已经超过体验门槛，继续加并发会明显排队。";
const char* kLimitedTitle = "缺少 token 统计";
const char* kLimitedPlain = "上游没有返回 usage，无法可靠计算 token 吞吐。";
const char* kOkTitle = "压力水平可用";
const char* kOkPlain = "该并发下成功率和 P95 延迟都在门槛内，可以作为候选运行区间。";

// The cases sit on the edges of the rules. A success rate of 19/20 = 0.95 passes while 18/20 =
// 0.90 is bad, and a stage without records is bad too. A p95 equal to the objective is still ok,
// but 1000 and 1000.5 interpolate to 1000.475, which is slow. When a stage is both slow and
// without tokens, slow wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosisTest,
    ::testing::Values(
        DiagnosisCase{"nineteen_of_twenty", 19, 1, {}, 10, 10000, "ok", kOkTitle, kOkPlain},
        DiagnosisCase{"eighteen_of_twenty", 18, 2, {}, 10, 10000, "bad", kBadTitle, kBadPlain},
        DiagnosisCase{"no_records", 0, 0, {}, 10, 10000, "bad", kBadTitle, kBadPlain},
        DiagnosisCase{"p95_equal_to_slo", 2, 0, {1000.0, 1000.0}, 10, 1000, "ok", kOkTitle, kOkPlain},
        DiagnosisCase{"p95_above_slo", 2, 0, {1000.0, 1000.5}, 10, 1000, "slow", kSlowTitle, kSlowPlain},
        DiagnosisCase{"slow_before_limited", 1, 0, {2000.0}, 0, 1000, "slow", kSlowTitle, kSlowPlain},
        DiagnosisCase{"no_tokens", 3, 0, {}, 0, 10000, "limited", kLimitedTitle, kLimitedPlain}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(StageSummary, GoodputCountsWholeMillisecondsAgainstTheObjective) {
  // The fraction is dropped before the comparison, so 1000.9 counts as 1000 and meets the
  // objective, while 1001.0 misses it. The p95 diagnosis above differs: there 1000.475 is already
  // over 1000.
  std::vector<BenchRequestMetric> records = {ok_record(1000.0), ok_record(1000.9), ok_record(1001.0)};
  const Json s = summarize_bench_stage(1, 1000, records, 1000);
  EXPECT_EQ(s["goodput_ok"], 2);
  EXPECT_EQ(json_dump(s["goodput_rps"]), "2.0");
}

TEST(StageSummary, AllFailed) {
  std::vector<BenchRequestMetric> records;
  const char* names[] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6"};
  for (int i = 0; i < 7; ++i) records.push_back(failed_record(names[i], i * 1.5, 500));
  const Json s = summarize_bench_stage(8, 10, records, 10000);
  EXPECT_EQ(s["ok"], 0);
  EXPECT_EQ(s["fail"], 7);
  EXPECT_EQ(json_dump(s["success_rate"]), "0.0");
  EXPECT_EQ(json_dump(s["goodput_rps"]), "0.0");
  EXPECT_EQ(json_dump(s["latency_ms"]), R"({"avg":null,"max":null,"p50":null,"p95":null,"p99":null})");
  EXPECT_EQ(s["ttft_ms"]["samples"], 0);
  EXPECT_EQ(json_dump(s["tokens"]),
            R"({"completion":0,"output_tps":0.0,"prompt":0,"total":0,"total_tps":0.0})");
  EXPECT_EQ(s["io"]["output_bytes"], 0);
  EXPECT_EQ(s["diagnosis"]["level"], "bad");
  // Seven requests failed but the sample stops at five. Entry 3 is the fourth failure, with a
  // latency of 3 * 1.5 = 4.5.
  ASSERT_EQ(s["errors_sample"].size(), 5u);
  EXPECT_EQ(json_dump(s["errors_sample"][3]), R"({"error":"e3","latency_ms":4.5,"status_code":0})");
}

TEST(StageSummary, ErrorSampleKeepsArrivalOrderAndFullText) {
  const std::string long_text(300, 'z');
  std::vector<BenchRequestMetric> records = {failed_record("b"), ok_record(5), failed_record(long_text),
                                             failed_record("a")};
  records[2].status = 404;
  const Json s = summarize_bench_stage(1, 1000, records, 10000);
  ASSERT_EQ(s["errors_sample"].size(), 3u);
  EXPECT_EQ(s["errors_sample"][0]["error"], "b");
  // Sample index 1 is record 2, because the successful record between the failures is skipped. The
  // 300 characters must come back uncut.
  EXPECT_EQ(s["errors_sample"][1]["error"], long_text);
  EXPECT_EQ(s["errors_sample"][1]["status_code"], 404);
  EXPECT_EQ(s["errors_sample"][2]["error"], "a");
}

}  // namespace
}  // namespace kelv
