#include "bench/stream_metric_state.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <ratio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// What one event payload says, read in a single pass without building the
// value: the "usage" counters and whether the first choice carries text. A
// repeated key counts with its last value, as in the parsed object.
class PayloadScan final : public nlohmann::json_sax<Json> {
 public:
  enum class Slot : std::uint8_t { Absent, Text, Other };

  bool usage_object = false;
  std::optional<std::uint64_t> usage[3];
  bool error_key = false;     // a top-level "error"
  bool error_member = false;  // a top-level "error" that is not null
  bool choice_counts() const {
    if (!choices_array_ || choices_seen_ == 0 || !element_object_) return false;
    const Slot* slots = element_slots_;
    if (has_delta_) {
      if (!delta_object_) return false;
      slots = delta_slots_;
    }
    for (int i = 0; i < 3; ++i) {
      if (slots[i] != Slot::Absent) return slots[i] == Slot::Text;
    }
    return false;
  }

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t n) override {
    if (n >= 0) return count(static_cast<std::uint64_t>(n));
    return scalar(Kind::Other);
  }
  bool number_unsigned(number_unsigned_t n) override { return count(n); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& text) override {
    return scalar(text.empty() ? Kind::Other : Kind::Text);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (deep_ > 0) return true;
    Frame& frame = frames_.back();
    frame.role = Role::None;
    switch (frame.context) {
      case Context::Top:
        if (name == "usage") frame.role = Role::Usage;
        if (name == "choices") frame.role = Role::Choices;
        if (name == "error") frame.role = Role::Error;
        break;
      case Context::Usage:
        if (name == "prompt_tokens") frame.role = Role::Field0;
        if (name == "completion_tokens") frame.role = Role::Field1;
        if (name == "total_tokens") frame.role = Role::Field2;
        break;
      case Context::Element:
        if (name == "delta") {
          frame.role = Role::Delta;
          break;
        }
        [[fallthrough]];
      case Context::Delta:
        if (name == "content") frame.role = Role::Field0;
        if (name == "reasoning_content") frame.role = Role::Field1;
        if (name == "reasoning") frame.role = Role::Field2;
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Context : std::uint8_t { Top, Usage, Choices, Element, Delta, Other };
  enum class Role : std::uint8_t { None, Usage, Choices, Error, Delta, Field0, Field1, Field2 };
  enum class Kind : std::uint8_t { Text, Null, Other };
  struct Frame {
    Context context;
    bool object;
    Role role = Role::None;
  };

  static int field_index(Role role) {
    return role == Role::Field0 ? 0 : role == Role::Field1 ? 1 : role == Role::Field2 ? 2 : -1;
  }

  // A value arrives in the innermost container; `container` says whether it
  // is an object or array that starts here. Returns the context it opens.
  Context arrive(bool is_container, bool is_object, Kind kind,
                 std::optional<std::uint64_t> number) {
    if (frames_.empty()) return is_object ? Context::Top : Context::Other;
    Frame& frame = frames_.back();
    if (!frame.object) {
      if (frame.context != Context::Choices || choices_seen_++ != 0) return Context::Other;
      element_object_ = is_object;
      has_delta_ = false;
      delta_object_ = false;
      for (auto& slot : element_slots_) slot = Slot::Absent;
      return is_object ? Context::Element : Context::Other;
    }
    const Role role = frame.role;
    frame.role = Role::None;
    switch (frame.context) {
      case Context::Top:
        if (role == Role::Usage) {
          usage_object = is_object;
          for (auto& value : usage) value.reset();
          return is_object ? Context::Usage : Context::Other;
        }
        if (role == Role::Error) {
          error_key = true;
          error_member = is_container || kind != Kind::Null;
          return Context::Other;
        }
        if (role == Role::Choices) {
          choices_array_ = is_container && !is_object;
          choices_seen_ = 0;
          element_object_ = false;
          return choices_array_ ? Context::Choices : Context::Other;
        }
        return Context::Other;
      case Context::Usage:
        if (const int i = field_index(role); i >= 0) usage[i] = number;
        return Context::Other;
      case Context::Element:
        if (role == Role::Delta) {
          has_delta_ = true;
          delta_object_ = is_object;
          for (auto& slot : delta_slots_) slot = Slot::Absent;
          return is_object ? Context::Delta : Context::Other;
        }
        if (const int i = field_index(role); i >= 0) {
          element_slots_[i] = !is_container && kind == Kind::Text ? Slot::Text : Slot::Other;
        }
        return Context::Other;
      case Context::Delta:
        if (const int i = field_index(role); i >= 0) {
          delta_slots_[i] = !is_container && kind == Kind::Text ? Slot::Text : Slot::Other;
        }
        return Context::Other;
      default:
        return Context::Other;
    }
  }

  bool scalar(Kind kind) {
    if (deep_ == 0) arrive(false, false, kind, std::nullopt);
    return true;
  }
  bool count(std::uint64_t n) {
    if (deep_ == 0) arrive(false, false, Kind::Other, n);
    return true;
  }
  // Containers inside a part that is of no interest are only counted, so
  // that deep nesting costs no memory.
  bool open(bool object) {
    if (deep_ > 0 || (!frames_.empty() && frames_.back().context == Context::Other)) {
      ++deep_;
      return true;
    }
    const Context context = arrive(true, object, Kind::Other, std::nullopt);
    frames_.push_back(Frame{context, object});
    return true;
  }
  bool close() {
    if (deep_ > 0) {
      --deep_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::size_t deep_ = 0;
  bool choices_array_ = false;
  std::size_t choices_seen_ = 0;
  bool element_object_ = false;
  bool has_delta_ = false;
  bool delta_object_ = false;
  Slot element_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
  Slot delta_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
};

// A line longer than this gets its whole room at once, and its room is given
// back once it is parsed.
constexpr std::size_t kSmallLine = std::size_t{64} << 10;

// One parsed error value at a time in the whole process.
std::mutex error_value_mutex;

}  // namespace

BenchJsonFacts scan_bench_json(std::string_view text) {
  PayloadScan scan;
  BenchJsonFacts facts;
  facts.parsed = Json::sax_parse(text.begin(), text.end(), &scan);
  if (!facts.parsed) return facts;
  facts.usage_object = scan.usage_object;
  for (int i = 0; i < 3; ++i) facts.usage[i] = scan.usage[i];
  facts.choice_counts = scan.choice_counts();
  facts.error_key = scan.error_key;
  facts.error_member = scan.error_member;
  return facts;
}

std::optional<std::string> bench_error_text(std::string_view json_text, BenchErrorShow show) {
  if (json_text.size() > kBenchErrorJsonBytes) return std::nullopt;
  std::lock_guard<std::mutex> lock(error_value_mutex);
  auto parsed = parse_json_text(json_text, "invalid_reply_json");
  if (!parsed.ok()) return std::nullopt;
  const Json value = std::move(parsed).value();
  if (!value.is_object() || !value.contains("error")) return std::nullopt;
  const Json& error = value.at("error");
  if (show == BenchErrorShow::Compact) return json_dump(error);
  const Json* shown = &error;
  if (error.is_object() && error.contains("message")) shown = &error.at("message");
  return shown->is_string() ? shown->get<std::string>() : json_dump(*shown);
}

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

// Complete lines are parsed straight from the new text; only the text after
// the last line feed is kept, and the search for the next line feed starts in
// the new text, so each byte is looked at once.
void StreamMetricState::append_text(std::string_view text) {
  while (!text.empty() && !overflowed && !stream_error) {
    const auto* lf = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
    const std::size_t take = lf == nullptr ? text.size() : static_cast<std::size_t>(lf - text.data());
    if (pending.size() + take > max_line_bytes) {
      overflowed = true;
      std::string().swap(pending);
      return;
    }
    if (lf == nullptr) {
      // A long line gets its whole room at once: growing by doubling would
      // copy it over and over and hold two copies near the limit.
      if (pending.size() + take > kSmallLine && pending.capacity() < max_line_bytes) {
        pending.reserve(max_line_bytes);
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
  PayloadScan scan;
  if (!Json::sax_parse(payload.begin(), payload.end(), &scan)) return;
  if (scan.usage_object) {
    if (scan.usage[0]) usage_prompt_tokens = scan.usage[0];
    if (scan.usage[1]) usage_completion_tokens = scan.usage[1];
    if (scan.usage[2]) usage_total_tokens = scan.usage[2];
  }
  if (scan.choice_counts()) {
    if (content_chunks != std::numeric_limits<std::uint64_t>::max()) ++content_chunks;
    if (!ttft_ms) {
      ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
  }
  if (scan.error_member) parse_error_event(payload);
}

// The error's "message" when it has one, else the error itself: a string as
// it is, any other value as compact JSON.
void StreamMetricState::parse_error_event(std::string_view payload) {
  stream_error = bench_error_text(payload, BenchErrorShow::MessageFirst)
                     .value_or("the stream reported an error");
  if (stream_error->empty()) stream_error = "the stream reported an error";
}

}  // namespace kelv
