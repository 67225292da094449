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
  // The message of an event that reported an error (servers send one when
  // generation fails mid-stream); lines after it are not read.
  std::optional<std::string> stream_error;

  // Appends a piece of body and parses every complete line in it.
  void feed(std::string_view piece);

  // The same for a piece that arrives in parts: each part's complete lines
  // are parsed at once; the piece is decoded as UTF-8 as if it came whole,
  // once end_piece() says that it is complete.
  void feed_part(std::string_view part);
  void end_piece();

 private:
  void append_text(std::string_view text);
  void parse_line(std::string_view line);
  void parse_error_event(std::string_view payload);

  // The last bytes of the piece so far when they may begin a multi-byte
  // character that the next part completes (at most 3).
  std::string held_;
};

}  // namespace kelv
