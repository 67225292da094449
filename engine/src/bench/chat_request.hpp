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

// The most of an error text a record keeps.
inline constexpr std::size_t kBenchMaxErrorBytes = 4096;

// Sends one request of the spec and measures it; never fails: every failure
// becomes the record's error text. The context bounds what the reply may
// make it hold and can end it early (a stopped request fails).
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

// Reads a socket through one buffer of 8192 bytes and counts the bytes it
// hands out. Read errors come back as errno values; 0 means success.
class BenchReader {
 public:
  // read_line's answer for a line that reached its bound without a line feed.
  static constexpr int kLineTooLong = -2;

  explicit BenchReader(int fd) : fd_(fd) {}

  // Appends one line, its line feed included, to `line`; at the end of the
  // stream appends what is left (possibly nothing). Returns 0, an errno, or
  // kLineTooLong once more than `max_bytes` arrived without a line feed.
  int read_line(std::string& line, std::size_t max_bytes);
  // Fills exactly `size` bytes. Returns 0, an errno, or -1 when the stream
  // ends first.
  int read_exact(char* out, std::size_t size);
  // The next buffered bytes, at most `max_bytes`, reading when none are
  // buffered. Returns 0 with an empty `out` at the end of the stream.
  int read_some(std::string_view& out, std::size_t max_bytes);

  std::uint64_t consumed() const { return consumed_; }

 private:
  int fill();  // >0 bytes read, 0 end of stream, <0 -errno

  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t consumed_ = 0;
};

// Decodes a chunked body and feeds each chunk's data to the state as it
// arrives. Stops with success at the end of the stream, at a chunk of size
// 0, or after an event that reported an error.
Result<void> read_chunked_sse(BenchReader& reader, StreamMetricState& state);

// The record of a streamed reply that was read to its end.
BenchRequestMetric bench_stream_record(const StreamMetricState& state, std::uint16_t status,
                                       double e2e_ms);

}  // namespace kelv
