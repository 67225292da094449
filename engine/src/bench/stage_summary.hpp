// The summary of one benchmark stage: counts, rates, goodput against the
// end-to-end objective, percentiles, token sums and the operator's diagnosis.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_types.hpp"

namespace kelv {

// Linear-interpolated percentile q of an ascending list; null when empty.
nlohmann::json bench_percentile(const std::vector<double>& sorted, double q);

nlohmann::json summarize_bench_stage(std::uint64_t concurrency, std::uint64_t wall_ms,
                                     std::vector<BenchRequestMetric> records,
                                     std::uint64_t slo_e2e_ms);

}  // namespace kelv
