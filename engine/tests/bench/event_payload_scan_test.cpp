/*
 * Runs two readers of an event payload, scan_event_payload and scan_event_payload_general, over
 * the same bytes and requires equal facts from both. One table, kPayloads, feeds the tests: first
 * as it stands, then with single-byte damage, and last through a few entries whose expected values
 * are written out. The comparisons catch a difference between the readers but not a mistake they
 * share, so the last test states the values outright. On a mismatch the payload and both results
 * are printed.
 */
#include "bench/event_payload_scan.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelv {
namespace {

// The usage slots are compared as optionals, so a missing count differs from a count of 0. A field
// added here belongs in describe too, or a failure could print two lines that look equal.
bool same(const EventPayloadFacts& a, const EventPayloadFacts& b) {
  return a.parsed == b.parsed && a.usage_object == b.usage_object && a.usage[0] == b.usage[0] &&
         a.usage[1] == b.usage[1] && a.usage[2] == b.usage[2] && a.text == b.text &&
         a.error_member == b.error_member;
}

std::string describe(const EventPayloadFacts& f) {
  // An empty count prints as "-" to keep it apart from a real 0: counts of 5, none and 12 come out
  // as [5,-,12].
  auto number = [](const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  return std::string("parsed=") + (f.parsed ? "1" : "0") + " usage=" + (f.usage_object ? "1" : "0") +
         "[" + number(f.usage[0]) + "," + number(f.usage[1]) + "," + number(f.usage[2]) +
         "] text=" + (f.text ? "1" : "0") + " error=" + (f.error_member ? "1" : "0");
}

// Payloads as servers send them, and the corners where a quick reader could
// part from a strict one.
const std::vector<std::string> kPayloads = {
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"hi"}}]})",
    R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})",
    R"({"choices":[{"delta":{"content":null,"reasoning_content":"r"}}]})",
    R"({"choices":[{"delta":{"reasoning":"r"}}],"usage":null})",
    R"({"choices":[{"content":"x"}]})",
    R"({"choices":[{"delta":null,"content":"x"}]})",
    R"({"error":{"message":"boom","code":500}})",
    R"({"error":null,"choices":[{"delta":{"content":"a"}}]})",
    R"({"usage":{"prompt_tokens":-0,"completion_tokens":-1,"total_tokens":1.5}})",
    R"({"usage":{"prompt_tokens":999999999999999999,"completion_tokens":1000000000000000000}})",
    R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551616}})",
    R"({"usage":{"prompt_tokens":1e2,"completion_tokens":1E999,"total_tokens":0.5}})",
    R"({"x":1e999,"choices":[{"delta":{"content":"a"}}]})",
    R"({"x":1.5e999,"choices":[{"delta":{"content":"a"}}]})",
    R"({"x":-2.5E-3,"choices":[{"delta":{"content":"a"}}]})",
    R"({"choices":[{"delta":{"con\u0074ent":"a"}}]})",
    R"({"choices":[{"delta":{"content":"\u00e9\n"}}]})",
    "{\"choices\":[{\"delta\":{\"content\":\"\xc3\xa9\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
    "\xef\xbb\xbf{\"choices\":[{\"content\":\"a\"}]}",
    "{\"choices\":[{\"content\":\"a\x01\"}]}",
    R"({"choices":[{"content":"a"}],"choices":[]})",
    R"({"usage":{"total_tokens":4},"usage":5})",
    R"([{"choices":[{"content":"a"}]}])",
    R"({"choices":[{"content":"a"}]} x)",
    R"( { "choices" : [ { "delta" : { "content" : "a" } } ] } )",
    R"({"choices":[{"content":"a"},])",
    R"({"choices":[{"content":"a"}],})",
    R"({"a":[1,2,3,true,false,null,-5,0.25,{"b":[]}],"choices":[{"delta":{"content":"z"}}]})",
    R"({"a":01,"choices":[{"content":"a"}]})",
    R"({"a":1.,"choices":[{"content":"a"}]})",
    R"({"a":.5,"choices":[{"content":"a"}]})",
    R"({"a":-,"choices":[{"content":"a"}]})",
    R"({"a":tru,"choices":[{"content":"a"}]})",
    R"({"a":nulll})",
    R"("just a string")",
    R"(12)",
    R"({"choices":[{"content":"a"}]}{})",
    R"({'choices':[]})",
    std::string(70, '[') + std::string(70, ']'),
    "{\"x\":" + std::string(70, '[') + std::string(70, ']') +
        ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}",
};

TEST(EventPayloadScan, QuickReaderAgreesWithTheGeneralReader) {
  for (const auto& payload : kPayloads) {
    // EXPECT lets the loop go on, so one run lists every payload that differs. The describe calls
    // are evaluated only when the check fails.
    EXPECT_TRUE(same(scan_event_payload(payload), scan_event_payload_general(payload)))
        << payload << "\n quick:   " << describe(scan_event_payload(payload))
        << "\n general: " << describe(scan_event_payload_general(payload));
  }
}

// Every payload above with one byte removed, doubled or replaced by one of a
// few characters that matter to JSON: the two readers still agree.
TEST(EventPayloadScan, AgreesOnDamagedPayloads) {
  // These 18 bytes include a control character and a lone UTF-8 lead byte. With the removal and
  // the doubling, each payload byte yields 20 variants; a replacement equal to the original byte
  // just repeats the undamaged payload.
  const std::string replacements = "\"\\{}[]:,-.0eE ta\x01\xc3";
  std::size_t checked = 0;
  for (const auto& payload : kPayloads) {
    std::vector<std::string> variants;
    for (std::size_t i = 0; i < payload.size(); ++i) {
      variants.push_back(payload.substr(0, i) + payload.substr(i + 1));
      // Byte i appears twice here: for "abc" and i = 1 the line above makes "ac" and this one
      // "abbc".
      variants.push_back(payload.substr(0, i + 1) + payload.substr(i));
      for (char c : replacements) {
        std::string changed = payload;
        changed[i] = c;
        variants.push_back(changed);
      }
    }
    for (const auto& variant : variants) {
      ++checked;
      // ASSERT stops at the first variant that differs, since one fault would otherwise be
      // reported for a great many variants.
      ASSERT_TRUE(same(scan_event_payload(variant), scan_event_payload_general(variant)))
          << variant << "\n quick:   " << describe(scan_event_payload(variant))
          << "\n general: " << describe(scan_event_payload_general(variant));
    }
  }
  // Guards against the loops passing because they had little to do. At 20 variants a byte, the
  // table must hold more than 500 bytes in total.
  EXPECT_GT(checked, 10000u);
}

// The payload above that holds `part`.
const std::string& payload_with(std::string_view part) {
  // The first match wins, so `part` has to be specific enough to pick the intended entry. The
  // reference points into kPayloads and stays valid as long as the table does.
  for (const auto& payload : kPayloads) {
    if (payload.find(part) != std::string::npos) return payload;
  }
  // A table entry that was edited away fails the test here rather than letting it check some other
  // payload.
  throw std::runtime_error("no such payload");
}

// Entries 0, 2, 7, 8 and 9 are picked by position, so a payload inserted among the first ten
// shifts what these lines check. The later ones are found by content through payload_with.
TEST(EventPayloadScan, ReadsWhatAStreamNeeds) {
  EventPayloadFacts f = scan_event_payload(kPayloads[0]);
  EXPECT_TRUE(f.parsed);
  EXPECT_TRUE(f.text);
  EXPECT_FALSE(f.usage_object);
  f = scan_event_payload(kPayloads[2]);
  EXPECT_TRUE(f.usage_object);
  EXPECT_EQ(f.usage[0], 5u);
  EXPECT_EQ(f.usage[1], 7u);
  EXPECT_EQ(f.usage[2], 12u);
  EXPECT_FALSE(f.text);
  f = scan_event_payload(kPayloads[9]);  // -0 counts as 0; -1 and 1.5 do not count
  EXPECT_EQ(f.usage[0], 0u);
  EXPECT_FALSE(f.usage[1].has_value());
  EXPECT_FALSE(f.usage[2].has_value());
  EXPECT_TRUE(scan_event_payload(kPayloads[7]).error_member);
  // An "error" member whose value is null does not count as an error, unlike the object in entry
  // 7.
  EXPECT_FALSE(scan_event_payload(kPayloads[8]).error_member);
  EXPECT_TRUE(scan_event_payload(payload_with("con\\u0074ent")).text);  // an escaped key name
  EXPECT_FALSE(scan_event_payload(payload_with(":1e999")).parsed);  // not a finite number
  EXPECT_TRUE(scan_event_payload(payload_with("-2.5E-3")).text);
}

}  // namespace
}  // namespace kelv
