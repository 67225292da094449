/*
 * Feeds server-sent event text to StreamMetricState and checks what it gathers: text chunks, time
 * to first token, usage numbers, bytes and a stream error. A table of cases covers the line and
 * JSON rules, and the tests after it cover timing, decoding, memory and processor time. Input goes
 * in through feed, one call for a whole piece, or through feed_part calls closed by end_piece. The
 * choice matters because text is decoded piece by piece, while a line may run over many pieces.
 */
#include "bench/stream_metric_state.hpp"

#include <time.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv {
namespace {

// The pieces are fed in order, one feed call each, and the other fields are the state expected
// afterwards. An empty optional means that the usage field must never have been set, which is not
// the same as zero.
struct FeedCase {
  const char* name;
  std::vector<std::string> pieces;
  std::uint64_t chunks;
  std::optional<std::uint64_t> prompt, completion, total;
};

// GoogleTest calls this to print a parameter, so a failure shows the case name.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class StreamFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(StreamFeedTest, CountsTextChunksAndUsage) {
  const auto& c = GetParam();
  StreamMetricState state(std::chrono::steady_clock::now());
  std::uint64_t bytes = 0;
  for (const auto& piece : c.pieces) {
    state.feed(piece);
    bytes += piece.size();
  }
  EXPECT_EQ(state.content_chunks, c.chunks);
  // A first-token time must exist exactly when some text was counted, so usage, comments and empty
  // deltas must not set it.
  EXPECT_EQ(state.ttft_ms.has_value(), c.chunks > 0);
  EXPECT_EQ(state.usage_prompt_tokens, c.prompt);
  EXPECT_EQ(state.usage_completion_tokens, c.completion);
  EXPECT_EQ(state.usage_total_tokens, c.total);
  // Bytes are counted as received, including line ends, comments and payloads that are ignored.
  EXPECT_EQ(state.bytes, bytes);
  // The message is evaluated only when the check fails, which is when stream_error holds a value,
  // so the dereference never meets an empty optional.
  EXPECT_FALSE(state.stream_error.has_value()) << *state.stream_error;
}

// Has no line end, so each case chooses its own. Without one the line is not counted, as
// final_line_without_feed shows.
const std::string kContent = R"(data: {"choices":[{"delta":{"content":"a"}}]})";

// A key that is present decides, even when its value is useless: null or empty content hides the
// reasoning text, and a null delta stops the fallback to the choice itself. Usage is merged field
// by field, so in usage_latest_wins the total of 3 survives a later usage object that lacks it.
// Only non-negative integers count there, not 5.0 or 1e2. In repeated_keys_last_wins the single
// chunk comes from the third line, where a real delta follows a null one. Text after the closing
// brace voids the whole payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFeedTest,
    ::testing::Values(
        FeedCase{"content", {kContent + "\n\n"}, 1, {}, {}, {}},
        FeedCase{"reasoning_content",
                 {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n"}, 1, {}, {}, {}},
        FeedCase{"reasoning", {"data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}]}\n"}, 1, {}, {}, {}},
        FeedCase{"null_content_hides_reasoning",
                 {"data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"r\"}}]}\n"},
                 0, {}, {}, {}},
        FeedCase{"empty_content_hides_reasoning",
                 {"data: {\"choices\":[{\"delta\":{\"content\":\"\",\"reasoning\":\"r\"}}]}\n"},
                 0, {}, {}, {}},
        FeedCase{"choice_without_delta", {"data: {\"choices\":[{\"content\":\"x\"}]}\n"}, 1, {}, {}, {}},
        FeedCase{"null_delta", {"data: {\"choices\":[{\"delta\":null,\"content\":\"x\"}]}\n"}, 0, {}, {}, {}},
        FeedCase{"empty_choices", {"data: {\"choices\":[]}\n"}, 0, {}, {}, {}},
        FeedCase{"done_and_empty", {"data: [DONE]\ndata:[DONE]\ndata:\ndata:   \n"}, 0, {}, {}, {}},
        FeedCase{"other_case_prefix", {"DATA: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}, 0, {}, {}, {}},
        FeedCase{"leading_space_and_crlf", {"  \t" + kContent + "\r\n\r\n"}, 1, {}, {}, {}},
        // The event-stream format ends lines with CR LF, LF or CR alone.
        FeedCase{"cr_line_ends", {kContent + "\r\r" + kContent + "\r\r"}, 2, {}, {}, {}},
        FeedCase{"cr_and_lf_in_two_pieces", {kContent + "\r", "\n" + kContent + "\r", "\n"}, 2,
                 {}, {}, {}},
        FeedCase{"cr_ended_usage",
                 {"data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6}}\r"}, 0, 4, 6, {}},
        FeedCase{"comments_and_fields", {": ping\nevent: x\nid: 3\n" + kContent + "\n"}, 1, {}, {}, {}},
        FeedCase{"bad_json_ignored", {"data: {\"choices\":[\n" + kContent + "\n"}, 1, {}, {}, {}},
        FeedCase{"split_across_pieces", {kContent.substr(0, 10), kContent.substr(10), "\n"}, 1, {}, {}, {}},
        FeedCase{"final_line_without_feed", {kContent + "\n" + kContent}, 1, {}, {}, {}},
        FeedCase{"usage_latest_wins",
                 {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n"
                  "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":7}}\n"},
                 0, 5, 7, 3},
        FeedCase{"usage_fraction_negative_ignored",
                 {"data: {\"usage\":{\"prompt_tokens\":5.0,\"completion_tokens\":-1,\"total_tokens\":1e2}}\n"},
                 0, {}, {}, {}},
        FeedCase{"repeated_keys_last_wins",
                 {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"choices\":[]}\n"
                  "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"content\":\"\"}}]}\n"
                  "data: {\"choices\":[{\"delta\":null,\"delta\":{\"reasoning\":\"r\"}}]}\n"
                  "data: {\"usage\":{\"prompt_tokens\":4},\"usage\":5}\n"
                  "data: {\"usage\":{\"completion_tokens\":4,\"completion_tokens\":\"x\"}}\n"},
                 1, {}, {}, {}},
        FeedCase{"only_the_first_choice",
                 {"data: {\"choices\":[{\"delta\":{}},{\"delta\":{\"content\":\"a\"}}]}\n"
                  "data: {\"choices\":[\"a\",{\"content\":\"a\"}]}\n"
                  "data: {\"choices\":[{\"delta\":{\"content\":[\"a\"]},\"content\":\"b\"}]}\n"
                  "data: {\"x\":{\"choices\":[{\"content\":\"a\"}],\"usage\":{\"total_tokens\":1}}}\n"
                  "data: [{\"choices\":[{\"content\":\"a\"}]}]\n"
                  "data: {\"choices\":[{\"content\":\"a\"}]} trailing\n"},
                 0, {}, {}, {}},
        FeedCase{"nested_usage_and_choices",
                 {"data: {\"usage\":{\"prompt_tokens\":3,\"x\":{\"total_tokens\":9}},"
                  "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"tool\":{\"content\":\"\"},"
                  "\"content\":\"z\"}}]}\n"},
                 1, 3, {}, {}},
        FeedCase{"usage_with_text",
                 {kContent + "\n" + kContent + "\n" +
                  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9,\"total_tokens\":14}}\n"},
                 2, 5, 9, 14}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(StreamMetricState, FirstTokenTimeWaitsForNonEmptyText) {
  // A start time 40 ms in the past gives a known lower bound for the first-token time without
  // sleeping.
  StreamMetricState state(std::chrono::steady_clock::now() - std::chrono::milliseconds(40));
  state.feed("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n");
  EXPECT_FALSE(state.ttft_ms.has_value());
  state.feed(kContent + "\n");
  ASSERT_TRUE(state.ttft_ms.has_value());
  EXPECT_GE(*state.ttft_ms, 40.0);
  const double first = *state.ttft_ms;
  state.feed(kContent + "\n");
  // Later text must add to the chunk count but leave the first time as it was.
  EXPECT_EQ(*state.ttft_ms, first);
  EXPECT_EQ(state.content_chunks, 2u);
}

TEST(StreamMetricState, InvalidUtf8IsReplacedNotFatal) {
  StreamMetricState state(std::chrono::steady_clock::now());
  // The byte 0xff can't occur in valid UTF-8. Its replacement is text that is not empty, so the
  // chunk counts, while the byte total still uses the raw length.
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n";
  state.feed(line);
  EXPECT_EQ(state.content_chunks, 1u);
  EXPECT_EQ(state.bytes, line.size());
}

// A line without end, of any length, is read as it comes: the reader holds
// a few bytes of it, never the line.
TEST(StreamMetricState, LongLineIsNotHeld) {
  // Each start puts the reader in a different state before the flood: inside a content string, a
  // comment, another field, a payload that is an array, and a payload that follows an error event
  // line.
  for (const std::string start : {"data: {\"choices\":[{\"delta\":{\"content\":\"", ": ",
                                  "event: ", "data: [\"", "event: error\ndata: {\"x\":\""}) {
    StreamMetricState state(std::chrono::steady_clock::now());
    state.feed(start);
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) state.feed(big);
    // After 64 MiB of input at most 8 KiB may be held. No chunk is counted, because the line has
    // not ended.
    EXPECT_LE(state.held_bytes(), std::size_t{8} << 10) << start;
    EXPECT_EQ(state.content_chunks, 0u);
  }
}

// The processor time this thread has used: unlike the clock on the wall, it
// does not grow while a loaded machine runs something else.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// One long event line sent in small pieces: each byte is looked at once, so
// this takes about a second of processor time (searching from the start on
// every piece scans some 500 GB, minutes at the least).
TEST(StreamMetricState, LongLineInSmallPiecesIsScannedOnce) {
  StreamMetricState state(std::chrono::steady_clock::now());
  const std::string line =
      "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(8u << 20, 'a') + "\"}}]}\n";
  const auto start = thread_cpu_time();
  // The line of about 8 MiB goes in as some 131,000 pieces. substr shortens the last one by
  // itself.
  for (std::size_t at = 0; at < line.size(); at += 64) state.feed(std::string_view(line).substr(at, 64));
  const auto spent = thread_cpu_time() - start;
  EXPECT_EQ(state.content_chunks, 1u);
  EXPECT_EQ(state.bytes, line.size());
  EXPECT_LE(state.held_bytes(), std::size_t{1} << 10);
  // The limit is far above the expected second, so it catches quadratic scanning and not a slow
  // machine. kSlowdown scales it.
  EXPECT_LT(spent, std::chrono::seconds(10) * testing::kSlowdown);
}

// U+3000 (an ideographic space, three bytes) before "data:" is white space
// only when its bytes are decoded together.
TEST(StreamMetricState, CharacterSplitBetweenPartsOfOnePieceIsDecodedWhole) {
  const std::string line = "\xe3\x80\x80" + kContent + "\n";
  // The cuts after one and after two bytes are the only places inside the three-byte character.
  for (std::size_t cut = 1; cut <= 2; ++cut) {
    StreamMetricState parts(std::chrono::steady_clock::now());
    parts.feed_part(line.substr(0, cut));
    parts.feed_part(line.substr(cut));
    // The decoder may carry an unfinished character from one part to the next, and end_piece is
    // what closes the piece.
    parts.end_piece();
    EXPECT_EQ(parts.content_chunks, 1u) << cut;
    EXPECT_EQ(parts.bytes, line.size());

    // Separate pieces are decoded each on its own.
    StreamMetricState pieces(std::chrono::steady_clock::now());
    // Here each half of the character is replaced by itself. The line then no longer starts with
    // white space and "data:", so it is not an event and nothing is counted.
    pieces.feed(line.substr(0, cut));
    pieces.feed(line.substr(cut));
    EXPECT_EQ(pieces.content_chunks, 0u) << cut;
  }
  // A piece that ends inside a character gets its replacement at its end.
  StreamMetricState cut_off(std::chrono::steady_clock::now());
  // Ends with the first two bytes of a three-byte character. The replacement written by end_piece
  // makes the content non-empty, and the feed after it completes the same line.
  cut_off.feed_part("data: {\"choices\":[{\"content\":\"\xe4\xb8");
  cut_off.end_piece();
  cut_off.feed("\"}]}\n");
  EXPECT_EQ(cut_off.content_chunks, 1u);
}

TEST(StreamMetricState, ErrorEventStopsTheReading) {
  StreamMetricState state(std::chrono::steady_clock::now());
  // All three lines arrive in one piece, so reading has to stop in the middle of it. The text
  // before the error keeps its count and its first-token time, and the text after it is dropped.
  state.feed(kContent + "\ndata: {\"error\":{\"message\":\"boom\"}}\n" + kContent + "\n");
  EXPECT_EQ(state.stream_error, "boom");
  EXPECT_EQ(state.content_chunks, 1u);
  EXPECT_TRUE(state.ttft_ms.has_value());
}

// Deep nesting inside a payload is counted, not stored.
TEST(StreamMetricState, DeeplyNestedPayloadStillCounts) {
  StreamMetricState state(std::chrono::steady_clock::now());
  // About a million levels would exhaust the stack of a reader that recursed once per level. The
  // choices key comes after the nesting, so the depth must return exactly to the top level for it
  // to be found.
  const std::size_t depth = 1u << 20;
  state.feed("data: {\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
             ",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n");
  EXPECT_EQ(state.content_chunks, 1u);
}

}  // namespace
}  // namespace kelv
