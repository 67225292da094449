// The facts the benchmark takes from a reply's JSON, gathered from the
// events of a JSON reader (nlohmann's SAX interface) as it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelv {

// What a reply's JSON says, told value by value as a JSON reader reads it,
// without building the value: the "usage" counters, whether the first
// choice carries text, and the top-level "error" key. A repeated key counts
// with its last value, as in the parsed object. Containers of no interest
// are only counted, so deep nesting costs it no memory.
class BenchPayloadScan final : public nlohmann::json_sax<nlohmann::json> {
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

}  // namespace kelv
