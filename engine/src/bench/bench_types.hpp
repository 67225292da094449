// The records shared by the benchmark's pieces: the accepted run parameters,
// one request's measurement, and the three-decimal rounding of its JSON.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelv {

// The accepted parameters of one benchmark run, filled once from the options
// and copied into every worker thread.
struct BenchOpenAiSpec {
  std::string url;  // the full chat-completions URL, taken unchanged
  std::string model;
  std::string prompt = "ping";
  std::uint64_t max_tokens = 128;
  std::uint64_t timeout_ms = 600000;  // bounds each connect, read and write
  std::uint64_t warmup = 1;
  std::uint64_t requests_per_level = 8;
  double temperature = 0.0;  // 0 to 2, or not-a-number
  // The option is read 128 bits wide; after its clamp (100 to 3600000) the
  // value always fits 64 bits.
  std::uint64_t slo_e2e_ms = 10000;
  std::vector<std::uint64_t> concurrency_levels;  // ascending, unique, 1 to 256
  bool stream = true;
};

// The measurement of one benchmark request.
struct BenchRequestMetric {
  std::optional<double> ttft_ms;
  std::optional<double> tpot_ms;
  std::string error;
  // Fractional milliseconds; whole ones (as a float) without streaming.
  double e2e_ms = 0.0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t bytes = 0;
  std::uint16_t status = 0;
  bool ok = false;
};

// x rounded to three decimals (halves away from zero) as a JSON float;
// null when x, or the rounded value, is not finite.
inline nlohmann::json bench_round3(double x) {
  const double r = std::round(x * 1000.0) / 1000.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

inline nlohmann::json bench_round3(const std::optional<double>& x) {
  if (!x) return nullptr;
  return bench_round3(*x);
}

// A float as a JSON number; null when it is not finite.
inline nlohmann::json bench_float(double x) {
  if (!std::isfinite(x)) return nullptr;
  return x;
}

}  // namespace kelv
