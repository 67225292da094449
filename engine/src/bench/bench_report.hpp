// The benchmark report: the run's parameters, the metric definitions, every
// stage, the best stage and the recommended operating concurrency.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_types.hpp"

namespace kelv {

nlohmann::json build_bench_report(const BenchOpenAiSpec& spec,
                                  const std::vector<nlohmann::json>& stages);

}  // namespace kelv
