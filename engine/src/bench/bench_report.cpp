#include "bench/bench_report.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

double stage_number(const Json& stage, const char* key, const char* inner = nullptr) {
  if (!stage.is_object()) return 0;
  auto it = stage.find(key);
  if (it == stage.end()) return 0;
  const Json* value = &*it;
  if (inner != nullptr) {
    if (!value->is_object()) return 0;
    auto in = value->find(inner);
    if (in == value->end()) return 0;
    value = &*in;
  }
  return value->is_number() ? value->get<double>() : 0;
}

std::uint64_t stage_concurrency(const Json& stage) {
  if (!stage.is_object()) return 0;
  auto it = stage.find("concurrency");
  if (it == stage.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

Json metric_definitions() {
  Json d = Json::object();
  d["e2e_latency"] = "完整请求从发出到收到完整响应的端到端耗时。";
  d["goodput"] = "满足 E2E SLO 的成功请求吞吐，默认按 P95 体验门槛理解。";
  d["output_tps"] = "所有成功请求的 completion_tokens / 测量墙钟秒数。";
  d["total_tps"] = "所有成功请求的 total_tokens / 测量墙钟秒数。";
  d["tpot"] =
      "Time per output token；粗略按首 token 之后到请求完成的时间 / 输出 token "
      "数计算，用于衡量吐字流畅度。";
  d["ttft"] = "首 token 延迟；stream=true 时由执行面读取 SSE 首个 delta 采集。";
  return d;
}

}  // namespace

Json build_bench_report(const BenchOpenAiSpec& spec, const std::vector<Json>& stages) {
  // Best stage: the largest goodput, the last of equals.
  std::size_t best = 0;
  double best_goodput = 0;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const double g = stage_number(stages[i], "goodput_rps");
    if (i == 0 || g >= best_goodput) {
      best = i;
      best_goodput = g;
    }
  }

  // Recommendation: the first stage with the largest positive goodput;
  // saturation: the first stage whose output rate grew by less than 8 %.
  std::uint64_t rec_concurrency = 0;
  double rec_goodput = 0;
  double rec_output = 0;
  std::optional<std::uint64_t> saturated;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::uint64_t c = stage_concurrency(stages[i]);
    const double g = stage_number(stages[i], "goodput_rps");
    const double t = stage_number(stages[i], "tokens", "output_tps");
    if (g > rec_goodput) {
      rec_concurrency = c;
      rec_goodput = g;
      rec_output = t;
    }
    if (i > 0 && !saturated) {
      const double p = stage_number(stages[i - 1], "tokens", "output_tps");
      if (p > 0 && t < p * 1.08) saturated = c;
    }
  }

  const std::string r = std::to_string(rec_concurrency);
  std::string level;
  std::string plain;
  if (saturated) {
    level = rec_concurrency > 0 ? "normal" : "bad";
    plain = "推荐从并发 " + r + " 附近开始上线压测；并发 " + std::to_string(*saturated) +
            " 后吞吐增长放缓，可能接近饱和。";
  } else if (rec_concurrency > 0) {
    level = "good";
    plain = "当前阶梯内推荐并发 " + r + "；尚未观察到明显饱和点，可以在更高并发继续压测。";
  } else {
    level = "bad";
    plain = "没有可推荐的并发区间，请先确认模型服务健康。";
  }

  Json capacity = Json::object();
  capacity["note"] =
      "在线人数估算需要业务侧请求频率假设；active_users 是同时生成中的用户数，online_users_* "
      "是按每用户请求频率换算的粗估。";
  capacity["online_users_if_1_req_per_30s"] = bench_round3(rec_goodput * 30.0);
  capacity["online_users_if_1_req_per_min"] = bench_round3(60.0 * rec_goodput);
  capacity["smooth_active_users"] = rec_concurrency;

  Json recommendation = Json::object();
  recommendation["capacity_estimate"] = std::move(capacity);
  recommendation["level"] = level;
  recommendation["plain"] = plain;
  recommendation["recommended_concurrency"] = rec_concurrency;
  recommendation["recommended_goodput_rps"] = bench_round3(rec_goodput);
  recommendation["recommended_output_tps"] = bench_round3(rec_output);
  recommendation["saturated_at_concurrency"] = saturated ? Json(*saturated) : Json(nullptr);
  recommendation["slo_e2e_ms"] = spec.slo_e2e_ms;

  Json report = Json::object();
  report["best_stage"] = stages.empty() ? Json(nullptr) : stages[best];
  report["concurrency_levels"] = spec.concurrency_levels;
  report["max_tokens"] = spec.max_tokens;
  report["metric_definitions"] = metric_definitions();
  report["model"] = spec.model;
  report["prompt_chars"] = static_cast<std::uint64_t>(utf8_length(spec.prompt));
  report["recommendation"] = std::move(recommendation);
  report["requests_per_level"] = spec.requests_per_level;
  report["slo"] = Json::object({{"e2e_ms", spec.slo_e2e_ms}});
  report["stages"] = stages;
  report["stream"] = spec.stream;
  report["temperature"] = bench_float(spec.temperature);
  report["timeout_ms"] = spec.timeout_ms;
  report["url"] = spec.url;
  report["warmup"] = spec.warmup;
  return report;
}

}  // namespace kelv
