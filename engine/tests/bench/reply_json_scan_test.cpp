/*
 * Compares the incremental JSON scan with the JSON library, which serves as the reference.
 * library_reading turns a text into an Oracle, and the parameterized test scans the same text once
 * whole and once byte by byte, then expects both scans to agree with it. The table therefore holds
 * texts only, with no expected values. A separate test covers how the "error" member is picked and
 * shown.
 */
#include "bench/reply_json_scan.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelv {
namespace {

using Json = nlohmann::json;

// What the JSON library reads in a text: whether it is one value, and the
// usage counters it holds (non-negative integers only).
struct Oracle {
  bool parsed = false;
  // In the order prompt, completion, total, which must match the order of the scan's own usage
  // array. An empty entry means the counter is absent or not a non-negative integer.
  std::optional<std::uint64_t> usage[3];
};

Oracle library_reading(const std::string& text) {
  Oracle oracle;
  // Asked first because parse() throws on invalid text, while accept() only returns false.
  oracle.parsed = Json::accept(text);
  if (!oracle.parsed) return oracle;
  const Json value = Json::parse(text);
  if (!value.is_object() || !value.contains("usage") || !value["usage"].is_object()) return oracle;
  const char* names[3] = {"prompt_tokens", "completion_tokens", "total_tokens"};
  for (int i = 0; i < 3; ++i) {
    const auto it = value["usage"].find(names[i]);
    // 18446744073709551615 still fits and is read. One more no longer fits in 64 bits, so the
    // library makes it a floating-point number and the entry stays empty, as it does for 1.5e3
    // although that is a whole number.
    if (it != value["usage"].end() && it->is_number_unsigned()) oracle.usage[i] = it->get<std::uint64_t>();
    // The library stores -0 as a signed integer of value 0, which the unsigned test above misses.
    // It counts as 0, while -1 leaves the entry empty.
    if (it != value["usage"].end() && it->is_number_integer() && !it->is_number_unsigned() &&
        it->get<std::int64_t>() == 0) {
      oracle.usage[i] = 0;  // -0
    }
  }
  return oracle;
}

struct ScanCase {
  const char* name;
  std::string text;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ReplyJsonScanTest : public ::testing::TestWithParam<ScanCase> {};

// The scan reads a text as the JSON library does, whether the text comes
// whole or one byte at a time.
TEST_P(ReplyJsonScanTest, ReadsAsTheLibraryDoesInAnyParts) {
  const std::string& text = GetParam().text;
  const Oracle oracle = library_reading(text);
  const BenchJsonFacts whole = scan_bench_json(text);
  BenchJsonScan bytes;
  // Each view points at the loop's own copy of one character, gone by the next round, so the scan
  // must keep its state without holding on to the text. Feeding single bytes also splits every
  // escape, number and UTF-8 sequence. For the empty text feed() is never called and finish()
  // alone must report it as not parsed.
  for (const char c : text) bytes.feed(std::string_view(&c, 1));
  const BenchJsonFacts parts = bytes.finish();
  for (const BenchJsonFacts* facts : {&whole, &parts}) {
    EXPECT_EQ(facts->parsed, oracle.parsed) << text;
    // Counters of a text that is not valid JSON are not compared, so nothing may rely on them.
    if (!oracle.parsed) continue;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(facts->usage[i], oracle.usage[i]) << text << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyJsonScanTest,
    ::testing::Values(
        ScanCase{"usage", R"({"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})"},
        ScanCase{"escaped_key", R"({"\u0075sage":{"prompt_tokens":5,"completion_tokens":0}})"},
        ScanCase{"spaces", " {\t\"usage\" :\r\n{ \"prompt_tokens\" : 18446744073709551615 } } "},
        ScanCase{"beyond_64_bits", R"({"usage":{"prompt_tokens":18446744073709551616}})"},
        ScanCase{"negative_zero", R"({"usage":{"prompt_tokens":-0,"completion_tokens":-1}})"},
        ScanCase{"fraction_and_exponent", R"({"usage":{"prompt_tokens":1.5e3,"total_tokens":2E-1}})"},
        ScanCase{"surrogate_pair", R"({"a":"\ud83d\ude00","usage":{"total_tokens":1}})"},
        ScanCase{"utf8_text", "{\"a\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\",\"usage\":{\"total_tokens\":2}}"},
        ScanCase{"literals", R"([true,false,null,{"x":[]},"",0])"},
        ScanCase{"lone_high_surrogate", R"({"a":"\ud83d"})"},
        ScanCase{"lone_low_surrogate", R"({"a":"\ude00"})"},
        ScanCase{"leading_zero", R"({"a":01})"},
        ScanCase{"bare_minus", R"({"a":-})"},
        ScanCase{"dot_without_digits", R"({"a":1.})"},
        ScanCase{"exponent_without_digits", R"({"a":1e+})"},
        ScanCase{"trailing_comma", R"({"a":1,})"},
        ScanCase{"unclosed", R"({"a":[1,2})"},
        ScanCase{"two_values", R"({} {})"},
        ScanCase{"control_character", "{\"a\":\"\x01\"}"},
        ScanCase{"bad_escape", R"({"a":"\x"})"},
        ScanCase{"overlong_utf8", "{\"a\":\"\xc0\xaf\"}"},
        ScanCase{"encoded_surrogate_utf8", "{\"a\":\"\xed\xa0\x80\"}"},
        ScanCase{"truncated_literal", R"([tru])"},
        ScanCase{"done_marker", "[DONE]"},
        ScanCase{"empty", ""},
        ScanCase{"number_alone", "42"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The "error" member is shown from its own text, the last one winning.
TEST(ReplyJsonScan, ShowsTheLastErrorMember) {
  const std::string text = R"({"error":"first","x":{"error":"nested"},"error":{"message":"boom","code":1}})";
  EXPECT_EQ(bench_error_text(text, BenchErrorShow::MessageFirst), "boom");
  // The keys come out sorted, "code" before "message", although the text has them the other way
  // round. The "error" nested under "x" is ignored.
  EXPECT_EQ(bench_error_text(text, BenchErrorShow::Compact), R"({"code":1,"message":"boom"})");
  // A member that is null is shown as "null", unlike a missing member, which gives nullopt.
  EXPECT_EQ(bench_error_text(R"({"error":null})", BenchErrorShow::Compact), "null");
  EXPECT_EQ(bench_error_text(R"({"x":1})", BenchErrorShow::Compact), std::nullopt);
  // With its two quotes the value is 2 bytes longer than kBenchErrorJsonBytes. It is not shown,
  // but error_member below still tells it apart from a reply without an error.
  const std::string large = R"({"error":")" + std::string(kBenchErrorJsonBytes, 'e') + R"("})";
  EXPECT_EQ(bench_error_text(large, BenchErrorShow::Compact), std::nullopt);
  EXPECT_TRUE(scan_bench_json(large).error_member);
}

}  // namespace
}  // namespace kelv
