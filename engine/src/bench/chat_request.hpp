// One chat-completions request of the benchmark and its measurement: the
// streamed exchange over plain TCP with its chunked server-sent-event body,
// or one plain JSON POST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/bench_types.hpp"
#include "bench/stream_metric_state.hpp"
#include "core/result.hpp"

namespace kelv {

// The request body: compact JSON with sorted keys ("max_tokens", "messages",
// "model", "stream", ["stream_options"], "temperature").
std::string bench_request_body(const BenchOpenAiSpec& spec);

// Sends one request of the spec and measures it; never fails: every failure
// becomes the record's error text.
BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec);

// The streamed exchange; its errors carry the failing step's code.
Result<BenchRequestMetric> http_post_openai_stream_metric(std::string_view url,
                                                          std::string_view body,
                                                          std::uint64_t timeout_ms);

// Reads a socket through one buffer of 8192 bytes. Read errors come back as
// errno values; 0 means success.
class BenchReader {
 public:
  explicit BenchReader(int fd) : fd_(fd) {}

  // Appends one line, its line feed included, to `line`; at the end of the
  // stream appends what is left (possibly nothing). Returns 0 or an errno.
  int read_line(std::string& line);
  // Fills exactly `size` bytes. Returns 0, an errno, or -1 when the stream
  // ends first.
  int read_exact(char* out, std::size_t size);
  // Appends everything up to the end of the stream. Returns 0 or an errno.
  int read_to_end(std::string& out);

 private:
  int fill();  // >0 bytes read, 0 end of stream, <0 -errno

  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Decodes a chunked body and feeds each chunk's data to the state. Stops with
// success at the end of the stream or at a chunk of size 0.
Result<void> read_chunked_sse(BenchReader& reader, StreamMetricState& state);

}  // namespace kelv
