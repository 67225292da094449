#include "bench/bench_options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace kelv {

namespace {

__extension__ typedef unsigned __int128 U128;

// Unsigned decimal, one optional "+", 128 bits wide.
std::optional<U128> parse_u128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const U128 max = ~U128{0};
  U128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> option_u64(const Options& options, std::string_view name) {
  auto value = arg_value(options, name);
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t clamp_u64(std::optional<std::uint64_t> value, std::uint64_t fallback,
                        std::uint64_t low, std::uint64_t high) {
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return to_lower_ascii(a) == to_lower_ascii(b);
}

}  // namespace

std::vector<std::uint64_t> parse_concurrency_levels(std::string_view text) {
  std::vector<std::uint64_t> levels;
  for (const auto& piece : split(text, ',')) {
    const std::string item = trim_unicode(piece);
    auto value = parse_unsigned_decimal(item, std::numeric_limits<std::uint64_t>::max());
    if (!value || *value == 0) continue;
    levels.push_back(std::min<std::uint64_t>(*value, 256));
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

std::optional<double> parse_bench_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (std::string_view word : {"inf", "infinity"}) {
    if (equals_ignoring_case(body, word)) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional fraction and exponent; at least one digit
  // before the exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod reads exactly this grammar (the engine runs in the "C" locale)
  // and gives infinity or zero for out-of-range values.
  const std::string copy(body);
  const double value = std::strtod(copy.c_str(), nullptr);
  return negative ? -value : value;
}

Result<BenchOpenAiSpec> read_bench_spec(const Options& options) {
  BenchOpenAiSpec spec;
  KELV_TRY(spec.url, require_arg(options, "--url"));
  KELV_TRY(spec.model, require_arg(options, "--model"));
  if (auto prompt = arg_value(options, "--prompt")) spec.prompt = *prompt;
  spec.max_tokens = clamp_u64(option_u64(options, "--max-tokens"), 128, 1, 8192);
  if (auto text = arg_value(options, "--temperature")) {
    const double t = parse_bench_float(*text).value_or(0.0);
    spec.temperature = std::isnan(t) ? t : (t < 0 ? 0.0 : (t > 2 ? 2.0 : t));
  }
  spec.timeout_ms = clamp_u64(option_u64(options, "--timeout-ms"), 600000, 1000, 3600000);
  spec.warmup = clamp_u64(option_u64(options, "--warmup"), 1, 0, 50);
  spec.requests_per_level = clamp_u64(option_u64(options, "--requests-per-level"), 8, 1, 10000);
  if (auto text = arg_value(options, "--slo-e2e-ms")) {
    if (auto slo = parse_u128(*text)) {
      spec.slo_e2e_ms = *slo < 100 ? 100 : (*slo > 3600000 ? 3600000 : static_cast<std::uint64_t>(*slo));
    }
  }
  spec.stream = !arg_flag(options, "--no-stream");
  spec.concurrency_levels = parse_concurrency_levels(
      arg_value(options, "--concurrency-levels").value_or("1,2,4,8"));
  if (spec.concurrency_levels.empty()) {
    return EngineError::make("invalid_concurrency_levels",
                             "--concurrency-levels must include at least one positive integer");
  }
  return spec;
}

}  // namespace kelv
