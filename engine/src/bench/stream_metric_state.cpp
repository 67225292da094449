#include "bench/stream_metric_state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/reply_json_scan.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The length of the character that starts with `lead`.
std::size_t character_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The most of an event name that is kept: the one looked for is shorter.
constexpr std::size_t kEventNameBytes = 32;

constexpr const char* kStreamErrorText = "the stream reported an error";

}  // namespace

void StreamMetricState::feed(std::string_view piece) {
  feed_part(piece);
  end_piece();
}

void StreamMetricState::feed_part(std::string_view part) {
  bytes += static_cast<std::uint64_t>(part.size());
  if (part.empty()) return;
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(part);
    held_.clear();
    part = joined;
  }
  // Hold back a trailing lead byte whose character is not complete yet; a
  // character always starts at such a byte, so decoding the rest now gives
  // what decoding the whole piece would.
  std::size_t keep = part.size();
  for (std::size_t back = 1; back <= 3 && back <= part.size(); ++back) {
    const auto byte = static_cast<unsigned char>(part[part.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) keep = part.size() - back;
    break;
  }
  held_.assign(part.substr(keep));
  const std::string_view text = part.substr(0, keep);
  if (is_valid_utf8(text)) {
    append_text(text);
  } else {
    append_text(utf8_lossy(text));
  }
}

void StreamMetricState::end_piece() {
  if (held_.empty()) return;
  const std::string rest = utf8_lossy(held_);
  held_.clear();
  append_text(rest);
}

// Lines end at CR, LF or CR LF; each part of a line goes on to its reader
// at once, so no line is held.
void StreamMetricState::append_text(std::string_view text) {
  while (!text.empty() && !stream_error) {
    if (after_cr_) {
      after_cr_ = false;
      if (text.front() == '\n') {
        text.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      take_segment(text);
      return;
    }
    take_segment(text.substr(0, end));
    after_cr_ = text[end] == '\r';
    end_line();
    text.remove_prefix(end + 1);
  }
}

// The number of white-space bytes `text` begins with: ASCII blanks and
// Unicode white space.
std::size_t StreamMetricState::skip_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_line_blank(text[at])) {
      ++at;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) break;
    const std::size_t length = character_length(lead);
    if (at + length > text.size() || !trim_unicode(text.substr(at, length)).empty()) break;
    at += length;
  }
  return at;
}

void StreamMetricState::take_segment(std::string_view text) {
  if (text.empty()) return;
  line_empty_ = false;
  if (line_kind_ == LineKind::Start) {
    text.remove_prefix(skip_blank(text));
    if (text.empty()) return;
    line_kind_ = LineKind::Field;
  }
  if (line_kind_ == LineKind::Field) {
    constexpr std::string_view kData = "data:";
    constexpr std::string_view kEvent = "event:";
    while (!text.empty() && line_kind_ == LineKind::Field) {
      field_ += text.front();
      text.remove_prefix(1);
      if (field_ == kData) {
        line_kind_ = LineKind::Data;
        payload_started_ = false;
        payload_.reset();
        error_payload_.clear();
      } else if (field_ == kEvent) {
        line_kind_ = LineKind::Event;
        event_name_.clear();
      } else if (!kData.starts_with(field_) && !kEvent.starts_with(field_)) {
        line_kind_ = LineKind::Skip;
      }
    }
  }
  switch (line_kind_) {
    case LineKind::Data:
      take_payload(text);
      break;
    case LineKind::Event:
      if (event_name_.size() + text.size() <= kEventNameBytes) {
        event_name_.append(text);
      } else {
        event_name_.assign(kEventNameBytes + 1, '?');  // no name looked for
      }
      break;
    default:
      break;
  }
}

void StreamMetricState::take_payload(std::string_view text) {
  if (!payload_started_) {
    text.remove_prefix(skip_blank(text));
    if (text.empty()) return;
    payload_started_ = true;
  }
  payload_.feed(text);
  if (event_ == "error" && error_payload_.size() < kBenchMaxErrorBytes) {
    error_payload_.append(text.substr(0, kBenchMaxErrorBytes - error_payload_.size()));
  }
}

void StreamMetricState::end_line() {
  switch (line_kind_) {
    case LineKind::Start:
      // An empty line ends the event; the next one is a message again.
      if (line_empty_) event_.clear();
      break;
    case LineKind::Data:
      end_data_line();
      break;
    case LineKind::Event:
      event_ = trim_unicode(event_name_);
      break;
    default:
      break;
  }
  line_kind_ = LineKind::Start;
  line_empty_ = true;
  field_.clear();
  event_name_.clear();
}

void StreamMetricState::end_data_line() {
  const bool error_event = event_ == "error";
  if (!payload_started_) {
    if (error_event) stream_error = kStreamErrorText;
    return;
  }
  const BenchJsonFacts facts = payload_.finish();
  if (facts.parsed) {
    if (facts.usage_object) {
      if (facts.usage[0]) usage_prompt_tokens = facts.usage[0];
      if (facts.usage[1]) usage_completion_tokens = facts.usage[1];
      if (facts.usage[2]) usage_total_tokens = facts.usage[2];
    }
    if (facts.choice_counts) {
      if (content_chunks != std::numeric_limits<std::uint64_t>::max()) ++content_chunks;
      if (!ttft_ms) {
        ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      }
    }
  }
  // The error's "message" when it has one, else the error itself: a string
  // as it is, any other value as compact JSON. Data of an "error" event
  // without one is shown as it came.
  if (facts.parsed && facts.error_member) {
    stream_error = payload_.error_text(BenchErrorShow::MessageFirst).value_or(kStreamErrorText);
  } else if (error_event) {
    stream_error = trim_unicode(error_payload_);
  }
  if (stream_error && stream_error->empty()) stream_error = kStreamErrorText;
  error_payload_.clear();
  error_payload_.shrink_to_fit();
}

std::size_t StreamMetricState::held_bytes() const {
  return field_.capacity() + event_name_.capacity() + error_payload_.capacity() + held_.size();
}

}  // namespace kelv
