#include "bench/stream_metric_state.hpp"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "bench/event_payload_scan.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_both(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Plain ASCII needs no further check, eight bytes at a time.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Lines up to this size grow as strings do; a longer one gets its room at once.
constexpr std::size_t kSmallLine = std::size_t{1} << 20;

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
  if (is_ascii(text) || is_valid_utf8(text)) {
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

// Complete lines are parsed straight from the new text; only the text after
// the last line feed is kept, and the search for the next line feed starts in
// the new text, so each byte is looked at once.
void StreamMetricState::append_text(std::string_view text) {
  while (!text.empty() && !overflowed && !stream_error) {
    const auto* lf = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
    const std::size_t take = lf == nullptr ? text.size() : static_cast<std::size_t>(lf - text.data());
    if (pending.size() + take > kBenchMaxBufferBytes) {
      overflowed = true;
      std::string().swap(pending);
      return;
    }
    if (lf == nullptr) {
      // A long line gets its whole room at once: growing by doubling would
      // copy it over and over and hold two copies near the limit.
      if (pending.size() + take > kSmallLine && pending.capacity() < kBenchMaxBufferBytes) {
        pending.reserve(kBenchMaxBufferBytes);
      }
      pending.append(text);
      return;
    }
    std::string_view line = text.substr(0, take);
    if (!pending.empty()) {
      pending.append(line);
      line = pending;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line);
    if (pending.capacity() > kSmallLine) {
      std::string().swap(pending);
    } else {
      pending.clear();
    }
    text.remove_prefix(take + 1);
  }
}

void StreamMetricState::parse_line(std::string_view line) {
  line = trim_start(line);
  std::string wide;  // only for lines that begin with non-ASCII white space
  if (!line.empty() && static_cast<unsigned char>(line.front()) >= 0x80) {
    wide = trim_unicode(line);
    line = wide;
  }
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;
  std::string_view payload = trim_both(line.substr(kData.size()));
  std::string wide_payload;
  if (!payload.empty() && (static_cast<unsigned char>(payload.front()) >= 0x80 ||
                           static_cast<unsigned char>(payload.back()) >= 0x80)) {
    wide_payload = trim_unicode(payload);
    payload = wide_payload;
  }
  if (payload.empty() || payload == "[DONE]") return;
  const EventPayloadFacts facts = scan_event_payload(payload);
  if (!facts.parsed) return;
  if (facts.usage_object) {
    if (facts.usage[0]) usage_prompt_tokens = facts.usage[0];
    if (facts.usage[1]) usage_completion_tokens = facts.usage[1];
    if (facts.usage[2]) usage_total_tokens = facts.usage[2];
  }
  if (facts.text) {
    if (content_chunks != std::numeric_limits<std::uint64_t>::max()) ++content_chunks;
    if (!ttft_ms) {
      ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
  }
  if (facts.error_member) parse_error_event(payload);
}

// The error's "message" when it has one, else the error itself: a string as
// it is, any other value as compact JSON.
void StreamMetricState::parse_error_event(std::string_view payload) {
  auto parsed = parse_json_text(payload, "invalid_event_json");
  if (!parsed.ok()) {
    stream_error = "the stream reported an error";
    return;
  }
  const Json event = std::move(parsed).value();
  const Json& error = event.at("error");
  const Json* shown = &error;
  if (error.is_object() && error.contains("message")) shown = &error.at("message");
  stream_error = shown->is_string() ? shown->get<std::string>() : json_dump(*shown);
  if (stream_error->empty()) stream_error = "the stream reported an error";
}

}  // namespace kelv
