// What the benchmark needs of a reply's JSON text (an event's data, or a
// plain reply's body), read as the text arrives, in parts of any size,
// without holding it or building its value: the "usage" counters, whether
// the first choice carries text, and the top-level "error" member. Memory
// stays small whatever the text's length; only the "error" member's own text
// is kept, up to a bound, for the record's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelv {

struct BenchJsonFacts {
  bool parsed = false;  // the text is one JSON value
  bool usage_object = false;
  std::optional<std::uint64_t> usage[3];  // prompt, completion, total
  bool choice_counts = false;
  bool error_key = false;     // a top-level "error", whatever its value
  bool error_member = false;  // the same, not null
};

// How the "error" member is shown in a record.
enum class BenchErrorShow {
  Compact,      // the member as compact JSON text
  MessageFirst  // its "message" when it has one, else itself; a string as it is
};

// The most of an "error" member's text that is kept to show it; a larger
// member is not shown (nothing). Its value is built to be shown, one at a
// time in the process.
inline constexpr std::size_t kBenchErrorJsonBytes = std::size_t{64} << 10;
// How deep a text may nest (one bit a level is held); a deeper one is read
// as no JSON value.
inline constexpr std::size_t kBenchMaxJsonDepth = std::size_t{2} << 20;

class BenchJsonScan {
 public:
  BenchJsonScan();
  ~BenchJsonScan();
  BenchJsonScan(const BenchJsonScan&) = delete;
  BenchJsonScan& operator=(const BenchJsonScan&) = delete;

  // Begins a new text.
  void reset();
  // The next part of the text. White space the text may end with (Unicode
  // white space too) is allowed after the value.
  void feed(std::string_view part);
  // Once the text is all there.
  BenchJsonFacts finish();
  // The last top-level "error" member, shown; nothing without one, or when
  // it was larger than kBenchErrorJsonBytes. After finish().
  std::optional<std::string> error_text(BenchErrorShow show) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The facts of a whole text.
BenchJsonFacts scan_bench_json(std::string_view text);
// The "error" member of a whole text, shown.
std::optional<std::string> bench_error_text(std::string_view json_text, BenchErrorShow show);

}  // namespace kelv
