/*
 * Reads a JSON text that may arrive in pieces and extracts the facts the benchmark needs, plus the
 * text of a top-level "error". BenchJsonScan forwards to Impl, whose feed() moves the state
 * machine and passes each finished key, value and bracket to a BenchPayloadScan. All reading state
 * lives in fields, so a piece may end inside a string, an escape or a number. The order is feed()
 * any number of times, then finish() for the facts; error_text() builds a real JSON value, and
 * only from the captured error. scan_bench_json and bench_error_text do this for a text already at
 * hand.
 */
#include "bench/reply_json_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_payload_scan.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

// One built error value at a time in the whole process.
std::mutex error_value_mutex;

bool is_json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_ascii_blank(unsigned char c) { return is_json_space(c) || c == '\v' || c == '\f'; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 encoding of a code point.
void append_utf8(std::string& out, std::uint32_t cp) {
  // Callers pass a code point that is no surrogate and at most 0x10FFFF. For 0xE9 the two-byte
  // branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The most of a key that is kept: the names looked for are shorter.
constexpr std::size_t kKeyBytes = 32;

}  // namespace

// A JSON reader driven by the text as it arrives: one byte at a time through
// a small state, the nesting as one bit per level. It accepts what the JSON
// library accepts (RFC 8259, UTF-8 checked inside strings, an integer beyond
// 64 bits read as a float) and tells the payload scan what it reads.
class BenchJsonScan::Impl {
 public:
  void reset() {
    scan_ = BenchPayloadScan();
    failed_ = false;
    expect_ = Expect::Value;
    token_ = Token::None;
    stack_.clear();
    trailing_char_.clear();
    trailing_left_ = 0;
    error_pending_ = false;
    capturing_ = false;
    captured_.clear();
    captured_whole_ = false;
  }

  void feed(std::string_view part) {
    // A failure is final for this text: the loop stops, and later pieces are ignored until
    // reset().
    for (std::size_t i = 0; i < part.size() && !failed_; ++i) {
      const auto c = static_cast<unsigned char>(part[i]);
      if (token_ == Token::String && string_state_ == StringState::Plain && c >= 0x20 &&
          c < 0x80 && c != '"' && c != '\\') {
        // A run of plain ASCII inside a string goes at once.
        std::size_t end = i + 1;
        while (end < part.size()) {
          const auto d = static_cast<unsigned char>(part[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        const std::string_view run = part.substr(i, end - i);
        string_text(run);
        if (capturing_) capture(run);
        // The loop's own ++i then lands on the first byte after the run.
        i = end - 1;
        continue;
      }
      // A number has no closing byte, so the next byte ends it. This must come before the capture
      // below: in {"error":5} the "}" ends the number, the capture closes with "5", and the
      // bracket stays out of it.
      if (token_ == Token::Number && !number_byte(c)) end_number();
      if (failed_) return;
      // Capturing before step() keeps the closing quote or bracket, since step() may end the
      // capture. The value's first byte is added by begin_value(), because capturing_ is still
      // false at this point.
      if (capturing_) capture(std::string_view(part.data() + i, 1));
      step(c);
    }
  }

  BenchJsonFacts finish() {
    // A number at the very end of the text has no following byte to end it, so a bare "12" is
    // completed here.
    if (token_ == Token::Number) end_number();
    BenchJsonFacts facts;
    // All four conditions are needed: no fault, a complete root value, no token left open and no
    // half-read character after the value. Otherwise the caller gets default facts.
    facts.parsed = !failed_ && expect_ == Expect::Done && token_ == Token::None &&
                   trailing_left_ == 0;
    if (!facts.parsed) return facts;
    facts.usage_object = scan_.usage_object;
    for (int i = 0; i < 3; ++i) facts.usage[i] = scan_.usage[i];
    facts.choice_counts = scan_.choice_counts();
    facts.error_key = scan_.error_key;
    facts.error_member = scan_.error_member;
    return facts;
  }

  std::optional<std::string> error_text(BenchErrorShow show) const {
    // Empty when no error was captured whole, either because there was none or because it was too
    // long. This does not look at the rest of the text; bench_error_text checks that first.
    if (!captured_whole_) return std::nullopt;
    // The lock is declared before the parsed values and so is released after they are destroyed,
    // which keeps the limit of one built value in force until the end.
    std::lock_guard<std::mutex> lock(error_value_mutex);
    auto parsed = parse_json_text(captured_, "invalid_reply_json");
    if (!parsed.ok()) return std::nullopt;
    const Json error = std::move(parsed).value();
    if (show == BenchErrorShow::Compact) return json_dump(error);
    const Json* shown = &error;
    // For {"message":"busy","code":3} this shows busy without quotes. A message that is not a
    // string is shown as JSON, and an error without one is shown whole.
    if (error.is_object() && error.contains("message")) shown = &error.at("message");
    return shown->is_string() ? shown->get<std::string>() : json_dump(*shown);
  }

 private:
  // The "OrEnd" states accept a closing bracket. Value and Key, which follow a comma, do not, so
  // "[1,]" and a trailing comma in an object are faults.
  enum class Expect : std::uint8_t { Value, ValueOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd, Done };
  enum class Token : std::uint8_t { None, String, Number, Literal };
  enum class StringState : std::uint8_t { Plain, Escape, Hex, LowEscape, LowU };
  enum class NumberState : std::uint8_t { Sign, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  void fail() { failed_ = true; }

  // One byte outside a string's plain run.
  void step(unsigned char c) {
    switch (token_) {
      case Token::String:
        string_byte(c);
        return;
      case Token::Literal:
        if (c != static_cast<unsigned char>(literal_[literal_pos_])) return fail();
        // A literal is complete at its last letter and needs no following byte. In "nullx" the
        // value ends first, and the "x" then fails as an unexpected byte.
        if (literal_[++literal_pos_] == '\0') {
          token_ = Token::None;
          if (literal_[0] == 'n') {
            scan_.null();
          } else {
            scan_.boolean(literal_[0] == 't');
          }
          value_done();
        }
        return;
      case Token::Number:
        number_step(c);
        return;
      case Token::None:
        break;
    }
    // This has to precede the white space test: a space that interrupts a multi-byte character
    // after the value must reach trailing() and fail there.
    if (expect_ == Expect::Done) return trailing(c);
    if (is_json_space(c)) return;
    switch (expect_) {
      case Expect::Value:
      case Expect::ValueOrEnd:
        if (expect_ == Expect::ValueOrEnd && c == ']') return close(false);
        return begin_value(c);
      case Expect::KeyOrEnd:
        if (c == '}') return close(true);
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return fail();
        begin_string(true);
        return;
      case Expect::Colon:
        if (c != ':') return fail();
        expect_ = Expect::Value;
        return;
      case Expect::CommaOrEnd:
        if (c == ',') {
          // CommaOrEnd is set only while a container is open, so back() is valid here.
          expect_ = stack_.back() ? Expect::Key : Expect::Value;
          return;
        }
        if (c == '}' || c == ']') return close(c == '}');
        return fail();
      case Expect::Done:
        return;
    }
  }

  void begin_value(unsigned char c) {
    if (error_pending_) {
      error_pending_ = false;
      capturing_ = true;
      // The depth is taken before any bracket is pushed. For {"error":{"a":1}} it is 1; the inner
      // value ends at depth 2 and is passed over, and the closing bracket of the error brings the
      // depth back to 1 and ends the capture.
      capture_depth_ = stack_.size();
      captured_.clear();
      // Clearing this when a new capture starts makes a repeated "error" replace the earlier one,
      // even if the new one turns out too long.
      captured_whole_ = false;
      captured_long_ = false;
      capture(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
    switch (c) {
      case '{':
      case '[':
        if (stack_.size() >= kBenchMaxJsonDepth) return fail();
        stack_.push_back(c == '{');
        if (c == '{') {
          // The size is given as unknown, in the manner of the library's SAX interface; the number
          // of members cannot be known while the text is still arriving.
          scan_.start_object(std::size_t(-1));
          expect_ = Expect::KeyOrEnd;
        } else {
          scan_.start_array(std::size_t(-1));
          expect_ = Expect::ValueOrEnd;
        }
        return;
      case '"':
        begin_string(false);
        return;
      case 't':
        return begin_literal("true");
      case 'f':
        return begin_literal("false");
      case 'n':
        return begin_literal("null");
      default:
        if (c == '-' || is_digit(c)) return begin_number(c);
        return fail();
    }
  }

  void close(bool object) {
    // The bit on the stack must match the kind of bracket, so "[}" is a fault.
    if (stack_.empty() || stack_.back() != object) return fail();
    stack_.pop_back();
    if (object) {
      scan_.end_object();
    } else {
      scan_.end_array();
    }
    value_done();
  }

  // A value ended (its last byte already taken).
  void value_done() {
    // Values nested in the error end at a greater depth and leave the capture running.
    if (capturing_ && stack_.size() == capture_depth_) {
      capturing_ = false;
      captured_whole_ = !captured_long_;
      if (captured_long_) drop_captured();
    }
    expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrEnd;
  }

  void drop_captured() {
    captured_.clear();
    captured_.shrink_to_fit();
  }

  void capture(std::string_view bytes) {
    if (captured_long_) return;
    // An overlong error gives up its text and memory but does not fail the scan: reading goes on
    // and the other facts stay usable. The flag holds until the next capture starts.
    if (captured_.size() + bytes.size() > kBenchErrorJsonBytes) {
      captured_long_ = true;
      drop_captured();
      return;
    }
    captured_.append(bytes);
  }

  // After the value: white space only, Unicode white space too.
  void trailing(unsigned char c) {
    if (trailing_left_ > 0) {
      // Continuation bytes have the form 10xxxxxx. The character is judged once its last byte is
      // here, since trim_unicode needs it whole.
      if ((c & 0xC0) != 0x80) return fail();
      trailing_char_ += static_cast<char>(c);
      if (--trailing_left_ == 0) {
        if (!trim_unicode(trailing_char_).empty()) return fail();
        trailing_char_.clear();
      }
      return;
    }
    if (is_ascii_blank(c)) return;
    if (c < 0xC2 || c > 0xF4) return fail();
    // The lead byte gives the number of bytes still owed: 0xC2 to 0xDF one, 0xE0 to 0xEF two, 0xF0
    // to 0xF4 three.
    trailing_left_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    trailing_char_.assign(1, static_cast<char>(c));
  }

  void begin_literal(const char* word) {
    token_ = Token::Literal;
    literal_ = word;
    // The first letter was matched by begin_value(), so comparing starts at the second.
    literal_pos_ = 1;
  }

  void begin_string(bool key) {
    token_ = Token::String;
    string_state_ = StringState::Plain;
    in_key_ = key;
    string_nonempty_ = false;
    utf8_left_ = 0;
    key_.clear();
    key_long_ = false;
  }

  // Decoded text of the string being read.
  void string_text(std::string_view text) {
    // For a value only this flag survives; its text is not stored, so a long reply costs no memory
    // here. Keys are kept up to kKeyBytes.
    string_nonempty_ = true;
    if (!in_key_ || key_long_) return;
    if (key_.size() + text.size() > kKeyBytes) {
      key_long_ = true;
      return;
    }
    key_.append(text);
  }

  void string_byte(unsigned char c) {
    switch (string_state_) {
      case StringState::Plain:
        if (utf8_left_ > 0) {
          if (c < utf8_low_ || c > utf8_high_) return fail();
          // A narrowed range applies to the first byte after the lead alone; the later ones may be
          // anything from 0x80 to 0xBF.
          utf8_low_ = 0x80;
          utf8_high_ = 0xBF;
          string_text(std::string_view(reinterpret_cast<const char*>(&c), 1));
          --utf8_left_;
          return;
        }
        if (c == '"') return end_string();
        if (c == '\\') {
          string_state_ = StringState::Escape;
          return;
        }
        if (c < 0x20) return fail();
        if (c >= 0x80) return utf8_lead(c);
        string_text(std::string_view(reinterpret_cast<const char*>(&c), 1));
        return;
      case StringState::Escape: {
        char plain = 0;
        switch (c) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u':
            string_state_ = StringState::Hex;
            hex_digits_ = 0;
            hex_ = 0;
            return;
          default:
            return fail();
        }
        string_text(std::string_view(&plain, 1));
        string_state_ = StringState::Plain;
        return;
      }
      case StringState::Hex: {
        const int digit = hex_value(c);
        if (digit < 0) return fail();
        hex_ = (hex_ << 4) | static_cast<std::uint32_t>(digit);
        // Fewer than four digits: stay in this state and wait for the next byte, which may come
        // with a later piece.
        if (++hex_digits_ < 4) return;
        return code_unit();
      }
      case StringState::LowEscape:
        if (c != '\\') return fail();
        string_state_ = StringState::LowU;
        return;
      case StringState::LowU:
        if (c != 'u') return fail();
        string_state_ = StringState::Hex;
        hex_digits_ = 0;
        hex_ = 0;
        return;
    }
  }

  // Four hexadecimal digits of a \u escape were read.
  void code_unit() {
    std::string text;
    if (high_ != 0) {
      if (hex_ < 0xDC00 || hex_ > 0xDFFF) return fail();
      append_utf8(text, 0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
      high_ = 0;
    } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
      // A high half is no character by itself, so it waits in high_ while the next two states
      // demand a backslash and a "u".
      high_ = hex_;
      string_state_ = StringState::LowEscape;
      return;
    } else if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) {
      return fail();
    } else {
      append_utf8(text, hex_);
    }
    string_text(text);
    string_state_ = StringState::Plain;
  }

  // The first byte of a multi-byte character: what may follow it.
  void utf8_lead(unsigned char c) {
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left_ = 2;
      // The second byte gets a tighter range after four leads: 0xE0 and 0xF0 raise the lower limit
      // against overlong forms, 0xED lowers the upper one to keep out surrogates, and 0xF4 lowers
      // it to end at 0x10FFFF.
      if (c == 0xE0) utf8_low_ = 0xA0;
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left_ = 3;
      if (c == 0xF0) utf8_low_ = 0x90;
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      return fail();
    }
    string_text(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }

  void end_string() {
    token_ = Token::None;
    if (in_key_) {
      // A key that was too long is passed on as an empty name, not as a cut one that might match
      // something.
      std::string name = key_long_ ? std::string() : key_;
      // A stack of one means the key belongs to the root object; an "error" further down is not
      // captured.
      if (stack_.size() == 1 && name == "error") error_pending_ = true;
      scan_.key(name);
      expect_ = Expect::Colon;
      return;
    }
    // The payload scan learns only whether the string was empty: any text, however long, is passed
    // on as "x".
    std::string value = string_nonempty_ ? "x" : "";
    scan_.string(value);
    value_done();
  }

  void begin_number(unsigned char c) {
    token_ = Token::Number;
    number_negative_ = c == '-';
    number_integer_ = true;
    number_overflow_ = false;
    number_value_ = 0;
    number_state_ = NumberState::Sign;
    // A minus sign only opens the number and leaves it waiting for a digit; a digit is taken as
    // the first one at once.
    if (c != '-') number_step(c);
  }

  // Whether `c` can go on the number being read.
  bool number_byte(unsigned char c) const {
    switch (number_state_) {
      case NumberState::Sign:
      case NumberState::Dot:
      case NumberState::ExpSign:
        return true;  // a digit must follow; anything else is a fault
      case NumberState::Exp:
        return is_digit(c) || c == '+' || c == '-';
      case NumberState::Zero:
        // No digit may follow a leading zero. In "01" the number ends at 0, and the "1" then fails
        // where a comma, a bracket or the end must come.
        return c == '.' || c == 'e' || c == 'E';
      case NumberState::Int:
        return is_digit(c) || c == '.' || c == 'e' || c == 'E';
      case NumberState::Frac:
        return is_digit(c) || c == 'e' || c == 'E';
      case NumberState::ExpDigits:
        return is_digit(c);
    }
    return false;
  }

  void number_step(unsigned char c) {
    switch (number_state_) {
      case NumberState::Sign:
        if (!is_digit(c)) return fail();
        number_state_ = c == '0' ? NumberState::Zero : NumberState::Int;
        return add_digit(c);
      case NumberState::Int:
        if (is_digit(c)) return add_digit(c);
        [[fallthrough]];
      case NumberState::Zero:
        // number_byte() has let through only a point or an exponent letter besides digits, so from
        // here on the number is not an integer.
        number_integer_ = false;
        number_state_ = c == '.' ? NumberState::Dot : NumberState::Exp;
        return;
      case NumberState::Dot:
        if (!is_digit(c)) return fail();
        number_state_ = NumberState::Frac;
        return;
      case NumberState::Frac:
        if (!is_digit(c)) number_state_ = NumberState::Exp;
        return;
      case NumberState::Exp:
        if (is_digit(c)) {
          number_state_ = NumberState::ExpDigits;
        } else {
          number_state_ = NumberState::ExpSign;
        }
        return;
      case NumberState::ExpSign:
        if (!is_digit(c)) return fail();
        number_state_ = NumberState::ExpDigits;
        return;
      case NumberState::ExpDigits:
        return;
    }
  }

  void add_digit(unsigned char c) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether value * 10 + digit would pass the 64-bit maximum, without computing it. At
    // 1844674407370955161 a further 5 still fits and gives the maximum, 18446744073709551615; a 6
    // lowers the limit to 1844674407370955160 and sets the flag. The flag stays set, so the value
    // no longer matters.
    if (number_value_ > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      number_overflow_ = true;
    } else {
      number_value_ = number_value_ * 10 + digit;
    }
  }

  // The byte after the number is not part of it: the number ends here.
  void end_number() {
    token_ = Token::None;
    switch (number_state_) {
      case NumberState::Sign:
      case NumberState::Dot:
      case NumberState::Exp:
      case NumberState::ExpSign:
        return fail();  // no digit where one must be
      default:
        break;
    }
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    // Integers outside the range become floats: beyond 64 bits, or below -9223372036854775808. The
    // scan is given 0.0 in place of the float's value, which is not computed.
    if (!number_integer_ || number_overflow_ ||
        (number_negative_ && number_value_ > kMostNegative)) {
      scan_.number_float(0.0, kNoText);
    } else if (number_negative_) {
      // The most negative value has its own case because its magnitude, 2^63, does not fit in a
      // signed 64-bit integer and could not be negated there.
      scan_.number_integer(number_value_ == kMostNegative
                               ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(number_value_));
    } else {
      scan_.number_unsigned(number_value_);
    }
    // This moves the state on before the byte after the number is handled, so that byte is read as
    // a comma, a bracket or white space.
    value_done();
  }

  inline static const std::string kNoText;

  BenchPayloadScan scan_;
  bool failed_ = false;
  Expect expect_ = Expect::Value;
  Token token_ = Token::None;
  std::vector<bool> stack_;  // one per open container: true for an object
  // The string being read.
  StringState string_state_ = StringState::Plain;
  bool in_key_ = false;
  bool string_nonempty_ = false;
  std::string key_;
  bool key_long_ = false;
  int utf8_left_ = 0;
  // The range allowed for the next byte of the current multi-byte character.
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;
  int hex_digits_ = 0;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low one
  // The number being read.
  NumberState number_state_ = NumberState::Sign;
  bool number_negative_ = false;
  bool number_integer_ = true;
  bool number_overflow_ = false;
  std::uint64_t number_value_ = 0;
  // The literal being read.
  const char* literal_ = "";
  std::size_t literal_pos_ = 0;
  // A multi-byte character after the value.
  std::string trailing_char_;
  // Bytes still owed to that character; finish() rejects a text that ends while this is above
  // zero.
  int trailing_left_ = 0;
  // The text of the last top-level "error" member.
  bool error_pending_ = false;  // its key was read; its value comes next
  bool capturing_ = false;
  // The nesting depth at which the captured value began and must end.
  std::size_t capture_depth_ = 0;
  std::string captured_;
  bool captured_long_ = false;
  // True once the latest error value has ended within the size limit; error_text() depends on it.
  bool captured_whole_ = false;
};

BenchJsonScan::BenchJsonScan() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
BenchJsonScan::~BenchJsonScan() = default;

void BenchJsonScan::reset() { impl_->reset(); }
void BenchJsonScan::feed(std::string_view part) { impl_->feed(part); }
BenchJsonFacts BenchJsonScan::finish() { return impl_->finish(); }
std::optional<std::string> BenchJsonScan::error_text(BenchErrorShow show) const {
  return impl_->error_text(show);
}

BenchJsonFacts scan_bench_json(std::string_view text) {
  BenchJsonScan scan;
  scan.feed(text);
  return scan.finish();
}

std::optional<std::string> bench_error_text(std::string_view json_text, BenchErrorShow show) {
  BenchJsonScan scan;
  scan.feed(json_text);
  // An error is reported only from a text that is valid as a whole; one captured before a later
  // fault is discarded.
  if (!scan.finish().parsed) return std::nullopt;
  return scan.error_text(show);
}

}  // namespace kelv
