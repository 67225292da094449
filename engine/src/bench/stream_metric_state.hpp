// The server-sent-event reader of one streamed chat-completions reply: counts
// the generated text chunks, times the first one and keeps the latest usage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// One chunk, and the text held after the last line feed, may grow to this
// many bytes; a server that declares or sends more fails the request.
inline constexpr std::size_t kBenchMaxBufferBytes = std::size_t{64} << 20;

struct StreamMetricState {
  using Clock = std::chrono::steady_clock;

  explicit StreamMetricState(Clock::time_point start) : started(start) {}

  std::optional<double> ttft_ms;
  std::optional<std::uint64_t> usage_prompt_tokens;
  std::optional<std::uint64_t> usage_completion_tokens;
  std::optional<std::uint64_t> usage_total_tokens;
  std::string pending;  // text after the last line feed, not parsed yet
  Clock::time_point started;
  std::uint64_t content_chunks = 0;  // saturating
  std::uint64_t bytes = 0;           // wrapping
  // Set when the unparsed text outgrew kBenchMaxBufferBytes; it is then dropped.
  bool overflowed = false;

  // Appends a piece of body and parses every complete line in it.
  void feed(std::string_view piece);

 private:
  void parse_line(std::string_view line);
};

}  // namespace kelv
