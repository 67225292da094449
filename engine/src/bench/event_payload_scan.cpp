/*
 * Reduces one JSON payload to a few facts about usage, text and errors, without building a tree or
 * keeping any string. scan_event_payload runs QuickReader first; when that gives up,
 * scan_event_payload_general starts again with the library's SAX parser behind GeneralEvents. Both
 * readers report the same kind of events to a PayloadFacts, in document order: open, then keys and
 * values, then close. A key sets the role of the next value in its frame, and arrive() uses that
 * role up to decide what to record. result() is read after a reader has accepted the whole text.
 */
#include "bench/event_payload_scan.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace kelv {

namespace {

using Json = nlohmann::json;

// Follows the values of one payload as a reader reports them and keeps what
// the stream's measurement needs.
class PayloadFacts {
 public:
  // Called after a successful read, so parsed is set without a check here; a failed read has to be
  // turned into default facts by the caller.
  EventPayloadFacts result() const {
    EventPayloadFacts facts;
    facts.parsed = true;
    facts.usage_object = usage_object_;
    for (int i = 0; i < 3; ++i) facts.usage[i] = usage_[i];
    facts.text = choice_counts();
    facts.error_member = error_member_;
    return facts;
  }

  void on_null() { scalar(Kind::Null); }
  void on_other() { scalar(Kind::Other); }  // a boolean, a fraction, binary
  // A negative count is no valid usage figure, so it arrives without a number and leaves that
  // usage field empty. Zero from "-0" comes through here too and counts as 0.
  void on_integer(std::int64_t n) {
    if (n >= 0) {
      count(static_cast<std::uint64_t>(n));
    } else {
      scalar(Kind::Other);
    }
  }
  void on_unsigned(std::uint64_t n) { count(n); }
  // An empty string is stored as Other: the field is then present but holds no text, which matters
  // to choice_counts().
  void on_string(bool empty) { scalar(empty ? Kind::Other : Kind::Text); }

  void on_key(std::string_view name) {
    // Keys inside a skipped part are ignored. Past this check depth_ is at least 1, since a key is
    // reported inside an open object.
    if (deep_ > 0) return;
    Frame& frame = frames_[depth_ - 1];
    // Clearing the role first means an unknown key leaves None behind, and its value is then
    // recorded nowhere.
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
        // An element may carry the text fields itself instead of a "delta", so its other keys are
        // matched against the same three names as a delta's.
        [[fallthrough]];
      case Context::Delta:
        if (name == "content") frame.role = Role::Field0;
        if (name == "reasoning_content") frame.role = Role::Field1;
        if (name == "reasoning") frame.role = Role::Field2;
        break;
      default:
        break;
    }
  }

  // Containers inside a part that is of no interest are only counted, so
  // that deep nesting costs no memory.
  void open(bool object) {
    // Once deep_ is above zero, every further opening bracket only raises it, and close() lowers
    // it before it touches depth_. The two counters together therefore always match the open
    // brackets, and the frame of interest is found again when the skipped part ends.
    if (deep_ > 0 || depth_ == kFrames ||
        (depth_ > 0 && frames_[depth_ - 1].context == Context::Other)) {
      ++deep_;
      return;
    }
    // arrive() must run before the push, because it looks at the parent frame and takes the role
    // that the last key left there.
    const Context context = arrive(true, object, Kind::Other, std::nullopt);
    frames_[depth_++] = Frame{context, object, Role::None};
  }
  void close() {
    if (deep_ > 0) {
      --deep_;
    } else if (depth_ > 0) {
      --depth_;
    }
  }

 private:
  enum class Slot : std::uint8_t { Absent, Text, Other };
  enum class Context : std::uint8_t { Top, Usage, Choices, Element, Delta, Other };
  enum class Role : std::uint8_t { None, Usage, Choices, Error, Delta, Field0, Field1, Field2 };
  enum class Kind : std::uint8_t { Text, Null, Other };
  struct Frame {
    Context context;
    bool object;
    Role role;
  };
  // Top, usage or choices, element, delta, and one container of no
  // interest: frames never go deeper than five.
  static constexpr std::size_t kFrames = 8;

  static int field_index(Role role) {
    return role == Role::Field0 ? 0 : role == Role::Field1 ? 1 : role == Role::Field2 ? 2 : -1;
  }

  // The first field that is present decides, in the order content, reasoning_content, reasoning.
  // With {"content":null,"reasoning_content":"hm"} slot 0 is Other, so the answer is false;
  // without the "content" member slot 0 is Absent and slot 1 makes it true.
  bool choice_counts() const {
    if (!choices_array_ || choices_seen_ == 0 || !element_object_) return false;
    const Slot* slots = element_slots_;
    // A "delta" takes precedence over fields on the element itself. If it is present but not an
    // object, the element's own fields are not consulted.
    if (has_delta_) {
      if (!delta_object_) return false;
      slots = delta_slots_;
    }
    for (int i = 0; i < 3; ++i) {
      if (slots[i] != Slot::Absent) return slots[i] == Slot::Text;
    }
    return false;
  }

  // A value arrives in the innermost container; `is_container` says whether
  // it is an object or array that starts here. Returns the context it opens.
  Context arrive(bool is_container, bool is_object, Kind kind,
                 std::optional<std::uint64_t> number) {
    // The root value has no parent frame. A root that is not an object opens as Other, so nothing
    // in it is recorded, yet the payload can still count as parsed.
    if (depth_ == 0) return is_object ? Context::Top : Context::Other;
    Frame& frame = frames_[depth_ - 1];
    if (!frame.object) {
      // The order of the two tests matters: the counter rises only for values directly in the
      // "choices" array. The first element sees 0 and is examined; later ones are skipped and
      // leave the first one's facts alone.
      if (frame.context != Context::Choices || choices_seen_++ != 0) return Context::Other;
      element_object_ = is_object;
      // Delta state belongs to one element. Clearing it here keeps a repeated "choices" from
      // inheriting a delta seen in the earlier array.
      has_delta_ = false;
      delta_object_ = false;
      for (auto& slot : element_slots_) slot = Slot::Absent;
      return is_object ? Context::Element : Context::Other;
    }
    const Role role = frame.role;
    // A role serves one value. It was copied above, so clearing it in the frame cannot affect the
    // decision below.
    frame.role = Role::None;
    switch (frame.context) {
      case Context::Top:
        if (role == Role::Usage) {
          usage_object_ = is_object;
          // A repeated "usage" replaces the earlier one completely:
          // {"usage":{"total_tokens":5},"usage":{}} ends with no total, and a later null also
          // clears usage_object_.
          for (auto& value : usage_) value.reset();
          return is_object ? Context::Usage : Context::Other;
        }
        if (role == Role::Error) {
          // Any value but null counts as an error, including false, 0, an empty string or an empty
          // object.
          error_member_ = is_container || kind != Kind::Null;
          return Context::Other;
        }
        if (role == Role::Choices) {
          choices_array_ = is_container && !is_object;
          // Restarting the counter lets the first element of a repeated "choices" be examined. If
          // the later value is an empty array, the count stays 0 and choice_counts() says false.
          choices_seen_ = 0;
          element_object_ = false;
          return choices_array_ ? Context::Choices : Context::Other;
        }
        return Context::Other;
      case Context::Usage:
        // A value that is not a non-negative integer arrives with no number, so it also erases
        // what an earlier duplicate of the field had stored.
        if (const int i = field_index(role); i >= 0) usage_[i] = number;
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
          // Containers are Other whatever they hold, so a "content" given as an array of parts
          // does not count as text.
          delta_slots_[i] = !is_container && kind == Kind::Text ? Slot::Text : Slot::Other;
        }
        return Context::Other;
      default:
        return Context::Other;
    }
  }

  void scalar(Kind kind) {
    if (deep_ == 0) arrive(false, false, kind, std::nullopt);
  }
  void count(std::uint64_t n) {
    // The number rides along with Kind::Other, so a numeric "content" is present but not text,
    // while a usage field takes the value itself.
    if (deep_ == 0) arrive(false, false, Kind::Other, n);
  }

  Frame frames_[kFrames] = {};
  std::size_t depth_ = 0;
  std::size_t deep_ = 0;
  bool usage_object_ = false;
  std::optional<std::uint64_t> usage_[3];
  bool error_member_ = false;
  bool choices_array_ = false;
  std::size_t choices_seen_ = 0;
  bool element_object_ = false;
  bool has_delta_ = false;
  bool delta_object_ = false;
  Slot element_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
  Slot delta_slots_[3] = {Slot::Absent, Slot::Absent, Slot::Absent};
};

// The general JSON reader's events, handed to the facts.
class GeneralEvents final : public nlohmann::json_sax<Json> {
 public:
  explicit GeneralEvents(PayloadFacts& facts) : facts_(facts) {}

  // The comma operator runs the void handler and then yields true, which tells the parser to go
  // on.
  bool null() override { return facts_.on_null(), true; }
  bool boolean(bool) override { return facts_.on_other(), true; }
  bool number_integer(number_integer_t n) override { return facts_.on_integer(n), true; }
  bool number_unsigned(number_unsigned_t n) override { return facts_.on_unsigned(n), true; }
  bool number_float(number_float_t, const string_t&) override { return facts_.on_other(), true; }
  bool string(string_t& text) override { return facts_.on_string(text.empty()), true; }
  bool binary(binary_t&) override { return facts_.on_other(), true; }
  bool start_object(std::size_t) override { return facts_.open(true), true; }
  bool end_object() override { return facts_.close(), true; }
  bool start_array(std::size_t) override { return facts_.open(false), true; }
  bool end_array() override { return facts_.close(), true; }
  bool key(string_t& name) override { return facts_.on_key(name), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false stops the parse and makes sax_parse return false, so bad input ends in
    // default facts instead of an exception.
    return false;
  }

 private:
  PayloadFacts& facts_;
};

// Reads the plain payloads servers send: ASCII strings without escapes,
// integers of up to 18 digits and fractions without an exponent, nesting up
// to 64 levels. Whatever else it meets (including anything it would have to
// reject) makes it give up, and the general reader decides.
class QuickReader {
 public:
  QuickReader(std::string_view text, PayloadFacts& facts)
      : p_(text.data()), end_(text.data() + text.size()), facts_(facts) {}

  // False means "not decided here", not "invalid JSON". By then facts_ may hold part of the
  // payload and must be thrown away.
  bool read() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    // Anything left after the value and its white space makes the reader give up.
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return container(depth, true);
      case '[':
        return container(depth, false);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        facts_.on_string(text.empty());
        return true;
      }
      case 't':
        return literal("true") && (facts_.on_other(), true);
      case 'f':
        return literal("false") && (facts_.on_other(), true);
      case 'n':
        return literal("null") && (facts_.on_null(), true);
      default:
        return number();
    }
  }

  // An object or an array, at its opening bracket.
  bool container(int depth, bool object) {
    // The root container is at depth 0, so 64 nested containers pass and the 65th gives up. This
    // bounds the recursion between value() and container().
    if (depth >= kMaxDepth) return false;
    const char closing = object ? '}' : ']';
    ++p_;
    facts_.open(object);
    skip_space();
    // An empty container is accepted only here. After a comma the loop demands another key or
    // value, so "[1,]" is not taken.
    if (p_ != end_ && *p_ == closing) {
      ++p_;
      facts_.close();
      return true;
    }
    for (;;) {
      skip_space();
      if (object) {
        std::string_view name;
        if (p_ == end_ || *p_ != '"' || !string(name)) return false;
        facts_.on_key(name);
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != closing) return false;
      ++p_;
      facts_.close();
      return true;
    }
  }

  // At the opening quote.
  bool string(std::string_view& text) {
    // The returned view points into the payload, so it lives no longer than that text; no bytes
    // are copied.
    const char* start = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    // The length is compared first so that memcmp cannot read past the end of the payload.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero ends the integer part. For "01" the caller then meets "1" where it wants a
    // comma, a bracket or the end, and gives up.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const auto digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;  // may not be finite
      if (digits > 18) return false;
      facts_.on_other();
      return true;
    }
    // Eighteen digits reach at most 999999999999999999, which fits in a signed 64-bit integer, so
    // neither the sum below nor its negation can overflow. An exponent without a fraction, as in
    // "1e5", reports 1 and then stops the caller at the "e".
    if (digits > 18) return false;
    std::uint64_t value = 0;
    for (const char* q = start + (negative ? 1 : 0); q != p_; ++q) {
      value = value * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (negative) {
      facts_.on_integer(-static_cast<std::int64_t>(value));
    } else {
      facts_.on_unsigned(value);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  PayloadFacts& facts_;
};

}  // namespace

EventPayloadFacts scan_event_payload(std::string_view payload) {
  PayloadFacts facts;
  // The facts object used here is dropped if the quick reader gives up. The general path makes its
  // own, since repeating events on a half-filled object would mix the two reads.
  if (QuickReader(payload, facts).read()) return facts.result();
  return scan_event_payload_general(payload);
}

EventPayloadFacts scan_event_payload_general(std::string_view payload) {
  PayloadFacts facts;
  GeneralEvents events(facts);
  if (!Json::sax_parse(payload.begin(), payload.end(), &events)) return EventPayloadFacts{};
  return facts.result();
}

}  // namespace kelv
