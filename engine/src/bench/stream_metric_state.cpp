#include "bench/stream_metric_state.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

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

  bool null() override { return scalar(Kind::Other); }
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
    Frame& frame = frames_.back();
    frame.role = Role::None;
    switch (frame.context) {
      case Context::Top:
        if (name == "usage") frame.role = Role::Usage;
        if (name == "choices") frame.role = Role::Choices;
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
  enum class Role : std::uint8_t { None, Usage, Choices, Delta, Field0, Field1, Field2 };
  enum class Kind : std::uint8_t { Text, Other };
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
    arrive(false, false, kind, std::nullopt);
    return true;
  }
  bool count(std::uint64_t n) {
    arrive(false, false, Kind::Other, n);
    return true;
  }
  bool open(bool object) {
    const Context context = arrive(true, object, Kind::Other, std::nullopt);
    frames_.push_back(Frame{context, object});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  bool choices_array_ = false;
  std::size_t choices_seen_ = 0;
  bool element_object_ = false;
  bool has_delta_ = false;
  bool delta_object_ = false;
  Slot element_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
  Slot delta_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
};

}  // namespace

void StreamMetricState::feed(std::string_view piece) {
  bytes += static_cast<std::uint64_t>(piece.size());
  if (is_valid_utf8(piece)) {
    pending.append(piece);
  } else {
    pending += utf8_lossy(piece);
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t lf = pending.find('\n', begin);
    if (lf == std::string::npos) break;
    std::string_view line(pending.data() + begin, lf - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line);
    begin = lf + 1;
  }
  if (begin > 0) pending.erase(0, begin);
  if (pending.size() > kBenchMaxBufferBytes) {
    overflowed = true;
    std::string().swap(pending);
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
  if (!scan.choice_counts()) return;
  if (content_chunks != std::numeric_limits<std::uint64_t>::max()) ++content_chunks;
  if (!ttft_ms) {
    ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
}

}  // namespace kelv
