// One chat-completions request of the benchmark and its measurement: the
// streamed exchange over plain TCP with its chunked server-sent-event body,
// or one plain JSON POST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/bench_types.hpp"
#include "bench/request_context.hpp"
#include "bench/stream_metric_state.hpp"
#include "core/result.hpp"

namespace kelv {

// The request body: compact JSON with sorted keys ("max_tokens", "messages",
// "model", "stream", ["stream_options"], "temperature").
std::string bench_request_body(const BenchOpenAiSpec& spec);

// Sends one request of the spec and measures it; never fails: every failure
// becomes the record's error text. A body is scanned as it arrives,
// never held; the context can end the request early (a stopped request
// fails).
BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec);
BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec,
                                        const BenchRequestContext& context);

// The streamed exchange; its errors carry the failing step's code.
Result<BenchRequestMetric> http_post_openai_stream_metric(std::string_view url,
                                                          std::string_view body,
                                                          std::uint64_t timeout_ms);
Result<BenchRequestMetric> http_post_openai_stream_metric(std::string_view url,
                                                          std::string_view body,
                                                          std::uint64_t timeout_ms,
                                                          const BenchRequestContext& context);

// The record of a streamed reply that was read to its end.
BenchRequestMetric bench_stream_record(const StreamMetricState& state, std::uint16_t status,
                                       double e2e_ms);

}  // namespace kelv
