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
// many bytes; a server that declares or sends more fails the request. A
// request's own bound is its share of its stage (bench/request_context.hpp).
inline constexpr std::size_t kBenchMaxBufferBytes = std::size_t{64} << 20;

// What a JSON text of a reply says, read in one pass without building the
// value (a parsed value costs many times its text): the "usage" counters,
// whether the first choice carries text, and the top-level "error" key.
struct BenchJsonFacts {
  bool parsed = false;  // the text is one JSON value
  bool usage_object = false;
  std::optional<std::uint64_t> usage[3];  // prompt, completion, total
  bool choice_counts = false;
  bool error_key = false;     // a top-level "error", whatever its value
  bool error_member = false;  // the same, not null
};

BenchJsonFacts scan_bench_json(std::string_view text);

// How bench_error_text shows a reply's "error" member.
enum class BenchErrorShow {
  Compact,      // the member as compact JSON text
  MessageFirst  // its "message" when it has one, else itself; a string as it is
};

// The "error" member of a JSON text that has one. Its value is built, which
// is why texts above kBenchErrorJsonBytes are not read for it (nothing) and
// only one is built at a time in the process.
inline constexpr std::size_t kBenchErrorJsonBytes = std::size_t{256} << 10;
std::optional<std::string> bench_error_text(std::string_view json_text, BenchErrorShow show);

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
  // The most the text after the last line feed may hold.
  std::size_t max_line_bytes = kBenchMaxBufferBytes;
  // Set when the unparsed text outgrew max_line_bytes; it is then dropped.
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
