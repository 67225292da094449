// The server-sent-event reader of one streamed chat-completions reply: counts
// the generated text chunks, times the first one and keeps the latest usage.
// Lines end with CR LF, LF or CR alone, as the event-stream format allows. An
// event line is read as it arrives, never held whole: its data is scanned
// for what the metrics need, so a long line costs no more memory than a
// short one and reads the same in every stage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/reply_json_scan.hpp"

namespace kelv {

// The most of an error text a record keeps.
inline constexpr std::size_t kBenchMaxErrorBytes = 4096;

struct StreamMetricState {
  using Clock = std::chrono::steady_clock;

  explicit StreamMetricState(Clock::time_point start) : started(start) {}

  std::optional<double> ttft_ms;
  std::optional<std::uint64_t> usage_prompt_tokens;
  std::optional<std::uint64_t> usage_completion_tokens;
  std::optional<std::uint64_t> usage_total_tokens;
  Clock::time_point started;
  std::uint64_t content_chunks = 0;  // saturating
  std::uint64_t bytes = 0;           // wrapping
  // The message of an event that reported an error (servers send one when
  // generation fails mid-stream): data with an "error" member, or any data of
  // an event named "error"; lines after it are not read.
  std::optional<std::string> stream_error;

  // Appends a piece of body and parses every complete line in it.
  void feed(std::string_view piece);

  // The same for a piece that arrives in parts: each part's complete lines
  // are parsed at once; the piece is decoded as UTF-8 as if it came whole,
  // once end_piece() says that it is complete.
  void feed_part(std::string_view part);
  void end_piece();

  // What the reader holds of the line being read (its field name, an event
  // name, an error event's text), whatever the line's length.
  std::size_t held_bytes() const;

 private:
  enum class LineKind : std::uint8_t { Start, Field, Data, Event, Skip };

  void append_text(std::string_view text);
  void take_segment(std::string_view text);
  std::size_t skip_blank(std::string_view text);
  void take_payload(std::string_view text);
  void end_line();
  void end_data_line();

  LineKind line_kind_ = LineKind::Start;
  bool line_empty_ = true;    // nothing of the current line yet
  bool after_cr_ = false;     // the last line ended by CR: a LF now ends nothing
  std::string field_;         // the field name read so far
  bool payload_started_ = false;
  BenchJsonScan payload_;
  std::string event_name_;    // the "event:" value being read
  std::string event_;         // the name of the event being read ("" for a message)
  std::string error_payload_; // the data of an "error" event, to show it

  // The last bytes of the piece so far when they may begin a multi-byte
  // character that the next part completes (at most 3).
  std::string held_;
};

}  // namespace kelv
