/*
 * Checks build_bench_report, which turns a spec and the finished stages into the report's JSON
 * with its recommendation. Stages are written by hand with just the fields the recommendation
 * reads, so no server or clock is involved. The table of cases covers which stage is best, which
 * is recommended, where throughput stops growing and which sentence says so. The remaining tests
 * compare written JSON text, because that also fixes the key order and whether a number is written
 * as 0 or 0.0.
 */
#include "bench/bench_report.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "core/json_text.hpp"

namespace kelv {
namespace {

using Json = nlohmann::json;

struct StageValues {
  std::uint64_t concurrency;
  double goodput;
  double output_tps;
};

// The stages keep the order given; the saturation check compares each with the one before it, so
// cases list them by rising concurrency.
std::vector<Json> stages_of(const std::vector<StageValues>& values) {
  std::vector<Json> stages;
  for (const auto& v : values) {
    Json s = Json::object();
    s["concurrency"] = v.concurrency;
    s["goodput_rps"] = v.goodput;
    s["tokens"] = Json::object({{"output_tps", v.output_tps}});
    stages.push_back(s);
  }
  return stages;
}

// The levels set here need not match the stages of a case: the recommendation is expected to
// follow the stages passed in.
BenchOpenAiSpec spec_for_report() {
  BenchOpenAiSpec spec;
  spec.url = "http://127.0.0.1:9/v1/chat/completions";
  spec.model = "m";
  spec.concurrency_levels = {1, 2, 4};
  return spec;
}

// The sentence for a recommended concurrency of 1 without saturation, spliced into the expected
// JSON of SingleStageCapacity.
const char* kGood = "当前阶梯内推荐并发 1；尚未观察到明显饱和点，可以在更高并发继续压测。";

struct RecommendationCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<StageValues> stages;
  std::uint64_t best_concurrency;
  std::uint64_t recommended;
  // Empty means that no saturation was seen, which the report writes as null and not as 0.
  std::optional<std::uint64_t> saturated;
  const char* level;
  const char* plain;
};

void PrintTo(const RecommendationCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class RecommendationTest : public ::testing::TestWithParam<RecommendationCase> {};

TEST_P(RecommendationTest, ChoosesStageAndSentence) {
  const auto& c = GetParam();
  const Json report = build_bench_report(spec_for_report(), stages_of(c.stages));
  const Json& r = report["recommendation"];
  // The best stage and the recommended one are separate choices. In "ties" both 2 and 4 reach a
  // goodput of 2.0: the best stage is the later one, 4, while the recommendation stays at 2.
  EXPECT_EQ(report["best_stage"]["concurrency"], c.best_concurrency);
  EXPECT_EQ(r["recommended_concurrency"], c.recommended);
  EXPECT_EQ(r["capacity_estimate"]["smooth_active_users"], c.recommended);
  if (c.saturated) {
    EXPECT_EQ(r["saturated_at_concurrency"], *c.saturated);
  } else {
    EXPECT_TRUE(r["saturated_at_concurrency"].is_null());
  }
  EXPECT_EQ(r["level"], c.level);
  EXPECT_EQ(r["plain"], c.plain);
}

// A stage saturates when its output rate grows by less than 8 % over the stage before. In
// "saturation_sticks" 150 to 155 is about 3 %, so 4 is reported and stays reported although 300
// follows. A step up from zero is skipped: with 0, 50, 51 the second step, 2 %, marks 4. The level
// is "good" without saturation, "normal" with it and "bad" when nothing is recommended; the
// sentence looks at saturation first, so zero goodput with saturation still gets the saturation
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecommendationTest,
    ::testing::Values(
        RecommendationCase{"ties", {{1, 1.0, 100}, {2, 2.0, 200}, {4, 2.0, 400}}, 4, 2, {}, "good",
                           "当前阶梯内推荐并发 2；尚未观察到明显饱和点，可以在更高并发继续压测。"},
        RecommendationCase{"saturation_sticks",
                           {{1, 1.0, 100}, {2, 2.0, 150}, {4, 3.0, 155}, {8, 4.0, 300}}, 8, 8, 4,
                           "normal",
                           "推荐从并发 8 附近开始上线压测；并发 4 后吞吐增长放缓，可能接近饱和。"},
        RecommendationCase{"no_saturation_after_zero_rate",
                           {{1, 1.0, 0}, {2, 2.0, 50}, {4, 3.0, 51}}, 4, 4, 4, "normal",
                           "推荐从并发 4 附近开始上线压测；并发 4 后吞吐增长放缓，可能接近饱和。"},
        // Saturation is growth below 8 %: exactly 8 % is still growth.
        RecommendationCase{"growth_of_8_percent", {{1, 1.0, 100}, {2, 2.0, 108}}, 2, 2, {}, "good",
                           "当前阶梯内推荐并发 2；尚未观察到明显饱和点，可以在更高并发继续压测。"},
        RecommendationCase{"growth_just_below_8_percent", {{1, 1.0, 100}, {2, 2.0, 107.9}}, 2, 2, 2,
                           "normal",
                           "推荐从并发 2 附近开始上线压测；并发 2 后吞吐增长放缓，可能接近饱和。"},
        // After a stage without output there is nothing to grow from.
        RecommendationCase{"zero_rate_after_zero_rate", {{1, 1.0, 0}, {2, 2.0, 0}}, 2, 2, {}, "good",
                           "当前阶梯内推荐并发 2；尚未观察到明显饱和点，可以在更高并发继续压测。"},
        RecommendationCase{"negative_rate_after_zero_rate", {{1, 1.0, 0}, {2, 2.0, -1}}, 2, 2, {},
                           "good",
                           "当前阶梯内推荐并发 2；尚未观察到明显饱和点，可以在更高并发继续压测。"},
        RecommendationCase{"zero_goodput_saturated", {{1, 0.0, 100}, {2, 0.0, 101}}, 2, 0, 2, "bad",
                           "推荐从并发 0 附近开始上线压测；并发 2 后吞吐增长放缓，可能接近饱和。"},
        RecommendationCase{"zero_goodput", {{1, 0.0, 0}, {2, 0.0, 0}}, 2, 0, {}, "bad",
                           "没有可推荐的并发区间，请先确认模型服务健康。"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The user counts come from the goodput of 3.5 requests per second: one request a minute per user
// allows 3.5 * 60 = 210 users, one every 30 seconds 3.5 * 30 = 105.
TEST(BenchReport, SingleStageCapacity) {
  const Json report = build_bench_report(spec_for_report(), stages_of({{1, 3.5, 200}}));
  const Json& r = report["recommendation"];
  EXPECT_EQ(json_dump(r),
            std::string(R"({"capacity_estimate":{"note":"在线人数估算需要业务侧请求频率假设；active_users 是同时生成中的用户数，online_users_* 是按每用户请求频率换算的粗估。",)") +
                R"("online_users_if_1_req_per_30s":105.0,"online_users_if_1_req_per_min":210.0,"smooth_active_users":1},)" +
                R"("level":"good","plain":")" + kGood +
                R"(","recommended_concurrency":1,"recommended_goodput_rps":3.5,"recommended_output_tps":200.0,)" +
                R"("saturated_at_concurrency":null,"slo_e2e_ms":10000})");
}

TEST(BenchReport, RoundsTheRecommendedGoodput) {
  for (auto [goodput, rps, per_min, per_30s] :
       {std::tuple{0.123, "0.123", "7.38", "3.69"}, std::tuple{0.12345, "0.123", "7.407", "3.704"}}) {
    const Json r = build_bench_report(spec_for_report(), stages_of({{1, goodput, 1}}))["recommendation"];
    EXPECT_EQ(json_dump(r["recommended_goodput_rps"]), rps);
    EXPECT_EQ(json_dump(r["capacity_estimate"]["online_users_if_1_req_per_min"]), per_min);
    EXPECT_EQ(json_dump(r["capacity_estimate"]["online_users_if_1_req_per_30s"]), per_30s);
  }
}

// With nothing to recommend the rates are still numbers, written 0.0 and not null, so a reader
// needs no special case.
TEST(BenchReport, NoneRecommendedGivesZeros) {
  const Json r = build_bench_report(spec_for_report(), stages_of({{1, 0, 0}}))["recommendation"];
  EXPECT_EQ(json_dump(r["recommended_goodput_rps"]), "0.0");
  EXPECT_EQ(json_dump(r["recommended_output_tps"]), "0.0");
  EXPECT_EQ(r["recommended_concurrency"], 0);
}

TEST(BenchReport, RunParametersAndDefinitions) {
  BenchOpenAiSpec spec = spec_for_report();
  spec.prompt = "你好";
  spec.temperature = std::nan("");
  const Json report = build_bench_report(spec, stages_of({{1, 1, 1}}));
  // Characters are counted, not bytes: the prompt's two characters take six bytes in UTF-8. The
  // prompt itself stays out of the report.
  EXPECT_EQ(report["prompt_chars"], 2);
  EXPECT_FALSE(report.contains("prompt"));
  // JSON has no NaN, so a temperature that is not a number is written as null.
  EXPECT_TRUE(report["temperature"].is_null());
  EXPECT_EQ(json_dump(report["slo"]), R"({"e2e_ms":10000})");
  EXPECT_EQ(report["stages"].size(), 1u);
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"best_stage", "concurrency_levels", "max_tokens",
                                            "metric_definitions", "model", "prompt_chars",
                                            "recommendation", "requests_per_level", "slo", "stages",
                                            "stream", "temperature", "timeout_ms", "url", "warmup"}));
  EXPECT_EQ(
      json_dump(report["metric_definitions"]),
      R"({"e2e_latency":"完整请求从发出到收到完整响应的端到端耗时。","goodput":"满足 E2E SLO 的成功请求吞吐，默认按 P95 体验门槛理解。",)"
      R"("output_tps":"所有成功请求的 completion_tokens / 测量墙钟秒数。","total_tps":"所有成功请求的 total_tokens / 测量墙钟秒数。",)"
      R"("tpot":"Time per output token；粗略按首 token 之后到请求完成的时间 / 输出 token 数计算，用于衡量吐字流畅度。",)"
      R"("ttft":"首 token 延迟；stream=true 时由执行面读取 SSE 首个 delta 采集。"})");
  EXPECT_EQ(json_dump(report["temperature"]), "null");
  // An integral temperature must still be written as a floating-point number.
  spec.temperature = 0;
  EXPECT_EQ(json_dump(build_bench_report(spec, stages_of({{1, 1, 1}}))["temperature"]), "0.0");
}

// Both values are strings where numbers belong and the token counts are absent. Neither may throw:
// they read as zero, which leaves nothing to recommend.
TEST(BenchReport, MissingStageValuesReadAsZero) {
  std::vector<Json> stages = {Json::object({{"concurrency", "2"}, {"goodput_rps", "5"}})};
  const Json r = build_bench_report(spec_for_report(), stages)["recommendation"];
  EXPECT_EQ(r["recommended_concurrency"], 0);
  EXPECT_EQ(r["level"], "bad");
}

}  // namespace
}  // namespace kelv
