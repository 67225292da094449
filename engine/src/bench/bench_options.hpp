// The benchmark's options: clamps, defaults and the concurrency ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/bench_types.hpp"
#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The ladder: comma-separated items, trimmed; empty, non-numeric and zero
// items dropped; values capped at 256; ascending without repeats.
std::vector<std::uint64_t> parse_concurrency_levels(std::string_view text);

// A decimal floating-point number (sign, digits, fraction, exponent, or the
// words for infinity and not-a-number); nothing when unreadable.
std::optional<double> parse_bench_float(std::string_view text);

// The options of runtime benchmark-openai read into the spec. Errors:
// missing_url, missing_model, invalid_concurrency_levels.
Result<BenchOpenAiSpec> read_bench_spec(const Options& options);

}  // namespace kelv
