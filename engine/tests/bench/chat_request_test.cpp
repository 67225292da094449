/*
 * Checks one benchmark request from its JSON body to its BenchRequestMetric, against real sockets
 * on the local machine. Most tests script a mock server, send a request through
 * run_bench_openai_one and read the record; some call http_post_openai_stream_metric directly,
 * because it returns the error code that the record leaves out. The groups cover token counts,
 * broken framing, status lines, timing, errors sent inside a stream, bounds on what is read, and
 * stopping a request in flight. Timing tests put wide gaps between events and compare with those
 * gaps, so that a slow machine does not change the outcome.
 */
#include "bench/chat_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <ratio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "bench/mock_openai_server.hpp"
#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::MockChatScript;
using testing::MockOpenAiServer;
using testing::MockUsage;
using Mode = MockChatScript::Mode;
using Framing = MockChatScript::Framing;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

BenchOpenAiSpec spec_for(const std::string& url, bool stream = true) {
  BenchOpenAiSpec spec;
  spec.url = url;
  spec.model = "m";
  // Five seconds bound a test whose server misbehaves; tests about waiting set their own limit.
  spec.timeout_ms = 5000;
  spec.stream = stream;
  return spec;
}

// The exact text matters, since it is what goes over the wire: keys sorted, no blanks, and the
// temperature written as 0.0 even when it is integral. "stream_options" asks the server for its
// token counts and is present only when streaming.
TEST(BenchRequestBody, CompactSortedKeys) {
  BenchOpenAiSpec spec = spec_for("http://127.0.0.1:1/");
  EXPECT_EQ(bench_request_body(spec),
            R"({"max_tokens":128,"messages":[{"content":"ping","role":"user"}],"model":"m",)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.0})");
  spec.stream = false;
  spec.temperature = 0.7;
  spec.prompt = "say \"hi\"";
  EXPECT_EQ(bench_request_body(spec),
            R"({"max_tokens":128,"messages":[{"content":"say \"hi\"","role":"user"}],"model":"m",)"
            R"("stream":false,"temperature":0.7})");
  spec.temperature = std::nan("");
  // NaN has no JSON form and is sent as null, which keeps the body parseable.
  EXPECT_NE(bench_request_body(spec).find(R"("temperature":null)"), std::string::npos);
}

TEST(BenchStreamRequest, SendsTheRequestAsWritten) {
  MockOpenAiServer server(MockChatScript{});
  const BenchOpenAiSpec spec = spec_for(server.url());
  const BenchRequestMetric m = run_bench_openai_one(spec);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(server.bodies()[0], bench_request_body(spec));
}

// The expected counts of a successful stream. Whether a first-token time exists is checked apart
// from its value, which depends on the machine.
struct StreamCase {
  const char* name;
  MockChatScript script;
  std::uint64_t prompt, completion, total;
  bool ttft;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// Starts from the mock's default script, so a case states only what differs from it.
MockChatScript streamed(std::function<void(MockChatScript&)> change) {
  MockChatScript s;
  change(s);
  return s;
}

class BenchStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BenchStreamTest, MeasuresTheStream) {
  const auto& c = GetParam();
  MockOpenAiServer server(c.script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.prompt_tokens, c.prompt);
  EXPECT_EQ(m.completion_tokens, c.completion);
  EXPECT_EQ(m.total_tokens, c.total);
  EXPECT_EQ(m.ttft_ms.has_value(), c.ttft);
  EXPECT_GT(m.bytes, 0u);
}

// The server's usage wins over counting: the default script sends 3 texts but reports 5 and 7, and
// the total 12 is their sum. A total that the server gives is kept, 9 here and not 1 + 2. Without
// usage each non-empty text counts as one completion token and the prompt stays 0. The role event
// adds nothing, so that case still gives 3. A reply that is no event stream succeeds with zeros
// and without a first-token time.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStreamTest,
    ::testing::Values(
        StreamCase{"usage_wins_over_chunks", streamed([](auto&) {}), 5, 7, 12, true},
        StreamCase{"usage_with_total",
                   streamed([](auto& s) { s.usage = MockUsage{1, 2, 9}; }), 1, 2, 9, true},
        StreamCase{"no_usage_counts_chunks", streamed([](auto& s) { s.usage.reset(); }), 0, 3, 3, true},
        StreamCase{"role_delta_first",
                   streamed([](auto& s) { s.role_delta_first = true; s.usage.reset(); }), 0, 3, 3, true},
        StreamCase{"reasoning_deltas",
                   streamed([](auto& s) { s.reasoning = true; s.usage.reset(); }), 0, 3, 3, true},
        StreamCase{"split_events_and_extensions",
                   streamed([](auto& s) {
                     s.split_event = true;
                     s.chunk_extensions = true;
                     s.usage.reset();
                   }),
                   0, 3, 3, true},
        StreamCase{"no_done", streamed([](auto& s) { s.done = false; s.usage.reset(); }), 0, 3, 3, true},
        StreamCase{"not_an_event_stream",
                   streamed([](auto& s) {
                     s.mode = Mode::Raw;
                     s.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";
                   }),
                   0, 0, 0, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The role event comes first and carries no text, so it must not start the first-token clock. Four
// texts have three gaps of 500 ms, which puts the end at 60 + 1500 ms or later.
TEST(BenchStreamRequest, TimesTheFirstNonEmptyTextAndTheEnd) {
  MockChatScript script;
  script.role_delta_first = true;
  script.first_token_delay = std::chrono::milliseconds(60);
  // Far apart, so that the first text and the next one cannot be confused
  // however late a loaded machine wakes the client.
  script.chunk_gap = std::chrono::milliseconds(500);
  script.tokens = 4;
  script.usage.reset();
  MockOpenAiServer server(script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_TRUE(m.ttft_ms.has_value());
  EXPECT_GE(*m.ttft_ms, 60.0);
  EXPECT_LT(*m.ttft_ms, 60.0 + 500.0) << "timed at a later text";
  EXPECT_GE(m.e2e_ms, 60.0 + 3 * 500.0);
  EXPECT_LE(*m.ttft_ms, m.e2e_ms);
  ASSERT_TRUE(m.tpot_ms.has_value());
  // The time after the first token is divided by all four counted tokens and not by the three gaps
  // between them.
  EXPECT_DOUBLE_EQ(*m.tpot_ms, (m.e2e_ms - *m.ttft_ms) / 4.0);
}

struct FailureCase {
  const char* name;
  MockChatScript script;
  std::uint16_t status;
  const char* error;  // exact, or a prefix when it ends with "*"
  bool measured;      // e2e and bytes kept (an answered error status)
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// Sends these bytes as the whole reply, which lets a case break framing or headers in ways the
// structured modes cannot.
MockChatScript raw(std::string bytes) {
  MockChatScript s;
  s.mode = Mode::Raw;
  s.raw = std::move(bytes);
  return s;
}

// The size line matters to BadSizeLine alone; the other modes leave it at its default.
MockChatScript mode(Mode m, std::string size_line = "zz") {
  MockChatScript s;
  s.mode = m;
  s.size_line = std::move(size_line);
  return s;
}

MockChatScript error_json(int status) {
  MockChatScript s;
  s.mode = Mode::ErrorJson;
  s.status = status;
  return s;
}

// Pairs a broken or refused reply with the record it must leave.
class BenchStreamFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BenchStreamFailureTest, GivesItsRecord) {
  const auto& c = GetParam();
  MockOpenAiServer server(c.script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.status, c.status);
  const std::string expected = c.error;
  if (!expected.empty() && expected.back() == '*') {
    EXPECT_EQ(m.error.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1))
        << m.error;
  } else {
    EXPECT_EQ(m.error, expected);
  }
  // These stay empty even when a text arrived before the failure, as in "cut_between_chunks": a
  // broken request must not feed the averages.
  EXPECT_FALSE(m.ttft_ms.has_value());
  EXPECT_FALSE(m.tpot_ms.has_value());
  // A request that failed in transport keeps no partial numbers. One that ended with an error
  // status may keep its latency and bytes, so those are not compared here.
  if (!c.measured) {
    EXPECT_EQ(m.e2e_ms, 0.0);
    EXPECT_EQ(m.bytes, 0u);
    EXPECT_EQ(m.completion_tokens, 0u);
  }
}

// Includes the blank line, so what a case appends starts at the first chunk's size line.
const char* kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const char* kCutInsideChunk = "response body ended inside a chunk";
const char* kBadChunkSize = "response chunk size is not a 64-bit hexadecimal number";

// Statuses and transport failures part here. A head that never completes gives "http status 0",
// even when its status line said 200. Once the body has begun, a cut or a bad size fails the
// request and drops the status. Ten to the sixteenth in hexadecimal is 2^64, one more than fits,
// while sixteen f's fit and fail only because the bytes do not come. In "short_length" the one
// event is 47 bytes long, as the message says.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStreamFailureTest,
    ::testing::Values(
        FailureCase{"status_404_json", error_json(404), 404, "http status 404", true},
        FailureCase{"status_500_json", error_json(500), 500, "http status 500", true},
        FailureCase{"close_before_reply", mode(Mode::CloseBeforeReply), 0, "http status 0", true},
        FailureCase{"cut_inside_chunk", mode(Mode::CutInsideChunk), 0, kCutInsideChunk, false},
        FailureCase{"size_zz", mode(Mode::BadSizeLine, "zz"), 0, kBadChunkSize, false},
        FailureCase{"size_negative", mode(Mode::BadSizeLine, "-1a"), 0, kBadChunkSize, false},
        FailureCase{"size_no_digits", mode(Mode::BadSizeLine, ";x"), 0, kBadChunkSize, false},
        FailureCase{"size_seventeen_digits", mode(Mode::BadSizeLine, "10000000000000000"), 0,
                    kBadChunkSize, false},
        // A chunk is not held to be read: one larger than what follows is cut.
        FailureCase{"size_huge", mode(Mode::BadSizeLine, "ffffffffffffffff"), 0, kCutInsideChunk,
                    false},
        FailureCase{"status_line_arrived_then_cut",
                    raw(std::string(kChunkedHead) + "10\r\nabc"), 0, kCutInsideChunk, false},
        // A server killed mid-generation: the stream ends between two chunks,
        // before its last one.
        FailureCase{"cut_between_chunks",
                    raw(std::string(kChunkedHead) + "2f\r\ndata: {\"choices\":[{\"delta\":{\"content\":"
                                                    "\"a\"}}]}\n\n\r\n"),
                    0, kCutInsideChunk, false},
        FailureCase{"cut_between_chunks_before_the_first", raw(std::string(kChunkedHead)), 0,
                    kCutInsideChunk, false},
        FailureCase{"short_length",
                    raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
                        "1000\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"),
                    0, "response body ended early: got 47 of 1000 bytes", false},
        FailureCase{"cut_inside_the_head",
                    raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"), 0,
                    "http status 0", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct ChunkSizeCase {
  const char* name;
  // The text of the first chunk's size line, without its line end.
  const char* size_line;
};

void PrintTo(const ChunkSizeCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ChunkSizeTest : public ::testing::TestWithParam<ChunkSizeCase> {};

// Each size line announces the 26 bytes of one text event.
TEST_P(ChunkSizeTest, AnnouncesTwentySixBytes) {
  // The missing line feed makes the chunk border fall inside a line, so the next chunk's text
  // joins on. Together they are no valid JSON, which is why no token is counted at the end.
  const std::string event = "data: {\"choices\":[{\"x\":1}]";  // 26 bytes, no line feed
  ASSERT_EQ(event.size(), 26u);
  const std::string text = "data: {\"choices\":[{\"content\":\"a\"}]}\n";
  char size[16];
  // The second chunk's size is written in hexadecimal from its real length, 36 bytes or "24", so
  // the text can change without a second edit.
  std::snprintf(size, sizeof size, "%zx", text.size());
  MockOpenAiServer server(raw(std::string(kChunkedHead) + GetParam().size_line + "\r\n" + event +
                              "\r\n" + size + "\r\n" + text + "\r\n0\r\nTrailer: x\r\n\r\n"));
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  ASSERT_TRUE(m.ok) << m.error;
  // 26 + 36 bytes: size lines, line ends and the trailer are framing and do not count. If the
  // first size were misread, the second size line would be looked for in the wrong place and the
  // request would fail.
  EXPECT_EQ(m.bytes, 26u + text.size());
  // The first chunk's text and the second's form one line.
  EXPECT_EQ(m.completion_tokens, 0u);
}

// These spellings all mean 26: digits of either case, a leading plus, an extension after a
// semicolon and blanks around the number.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkSizeTest,
                         ::testing::Values(ChunkSizeCase{"upper", "1A"}, ChunkSizeCase{"lower", "1a"},
                                           ChunkSizeCase{"plus", "+1a"},
                                           ChunkSizeCase{"extension", "1a;name=value"},
                                           ChunkSizeCase{"blank_around", "  1a  "}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Two rules in one reply. The empty line before the first size line is skipped, and the zero chunk
// ends the body although something shaped like another chunk follows. Reading on would count the
// second "a" and give 2 tokens.
TEST(BenchStreamRequest, ZeroChunkEndsTheBodyBeforeTrailers) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", text.size());
  MockOpenAiServer server(raw(std::string(kChunkedHead) + "\r\n" + size + "\r\n" + text +
                              "\r\n0\r\n" + size + "\r\n" + text + "\r\n"));
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.completion_tokens, 1u);
}

// The interim 100 is followed by the real status line without a blank line between them, so taking
// the first status line would give 100. The number may carry a plus.
TEST(BenchStreamRequest, StatusFromTheLastStatusLine) {
  MockOpenAiServer server(raw("HTTP/1.1 100 Continue\r\nHTTP/1.1 +201 Created\r\nX: y\r\n\r\n"));
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.status, 201);
}

struct StatusLineCase {
  const char* name;
  const char* line;
  std::uint16_t status;
};

void PrintTo(const StatusLineCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class BenchStatusLineTest : public ::testing::TestWithParam<StatusLineCase> {};

// Only the status is compared; whether the record succeeds follows from it and is covered
// elsewhere.
TEST_P(BenchStatusLineTest, ReadsTheSecondWord) {
  MockOpenAiServer server(raw(std::string(GetParam().line) + "\r\nX: y\r\n\r\n"));
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_EQ(m.status, GetParam().status) << m.error;
}

// The status is a 16-bit number: leading zeros and a plus are accepted, 65536 is one more than
// fits and reads as 0. A missing or partly numeric word reads as 0 as well, and not as the digits
// before the bad character.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStatusLineTest,
    ::testing::Values(StatusLineCase{"leading_zeros", "HTTP/1.1 000200 OK", 200},
                      StatusLineCase{"plus", "HTTP/1.1 +204 No Content", 204},
                      StatusLineCase{"too_large", "HTTP/1.1 65536 X", 0},
                      StatusLineCase{"no_second_word", "HTTP/1.1", 0},
                      StatusLineCase{"not_a_number", "HTTP/1.1 2x0 X", 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The server accepts and says nothing, so the 200 ms limit ends the read of the head. The system
// reports an expired receive time-out as error 11, the same code as for a read that would block,
// hence the wording of the message.
TEST(BenchStreamRequest, HangingServerTimesOutAsReadHeaderFailure) {
  MockOpenAiServer server(mode(Mode::Hang));
  BenchOpenAiSpec spec = spec_for(server.url());
  auto measured = http_post_openai_stream_metric(spec.url, bench_request_body(spec), 200);
  ASSERT_FALSE(measured.ok());
  EXPECT_EQ(measured.error().code, "read_header_failed");
  EXPECT_EQ(measured.error().message, "Resource temporarily unavailable (os error 11)");
}

// The code is visible only in the direct call; a record keeps the message alone. The loop shows
// that the streamed and the plain path report the same text for the same failure.
TEST(BenchStreamRequest, TransportAndUrlFailures) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/v1/chat/completions";
  auto measured = http_post_openai_stream_metric(refused, "{}", 1000);
  ASSERT_FALSE(measured.ok());
  EXPECT_EQ(measured.error().code, "connect_failed");
  EXPECT_EQ(measured.error().message, "Connection refused (os error 111)");

  for (bool stream : {true, false}) {
    BenchRequestMetric m = run_bench_openai_one(spec_for("https://127.0.0.1/", stream));
    EXPECT_EQ(m.error, "only http:// URLs are supported");
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.e2e_ms, 0.0);
    m = run_bench_openai_one(spec_for(refused, stream));
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.error, "Connection refused (os error 111)");
  }
}

TEST(BenchPlainRequest, ReadsUsageAndErrors) {
  MockChatScript sum;
  // Without a total from the server, the sum 5 + 7 = 12 is used, as in a stream.
  sum.usage = MockUsage{5, 7, std::nullopt};
  MockOpenAiServer server(sum);
  BenchRequestMetric m = run_bench_openai_one(spec_for(server.url(), false));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.prompt_tokens, 5u);
  EXPECT_EQ(m.completion_tokens, 7u);
  EXPECT_EQ(m.total_tokens, 12u);
  // A reply read as a whole has no moment of a first token.
  EXPECT_FALSE(m.ttft_ms.has_value());
  EXPECT_FALSE(server.bodies()[0].find("stream_options") != std::string::npos);

  // The same server serves the following requests, each with the script set just before it.
  server.set_script(error_json(500));
  m = run_bench_openai_one(spec_for(server.url(), false));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.status, 500);
  // An error object is shown as its JSON text. The 404 inside comes from the mock's body and is
  // independent of the status 500 that the record keeps.
  EXPECT_EQ(m.error, R"({"code":404,"message":"no such model"})");

  MockChatScript text_error = raw(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n{\"error\":\"x\"}");
  server.set_script(text_error);
  m = run_bench_openai_one(spec_for(server.url(), false));
  EXPECT_FALSE(m.ok);
  // The body is JSON in form but declared as plain text, so its error member is not read; its 13
  // bytes are still counted.
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.bytes, 13u);

  server.set_script(raw("HTTP/1.1 400 Bad\r\nContent-Type: application/json\r\n\r\n{\"error\":\"bad\"}"));
  m = run_bench_openai_one(spec_for(server.url(), false));
  // A string error keeps its JSON quotes here, unlike one reported inside a stream, which is shown
  // bare.
  EXPECT_EQ(m.error, "\"bad\"");
}

// A reply nested far deeper than any real one is read for its counts without
// building it (writing or copying the value would recurse once per level);
// its error member, which would have to be built, is not shown.
TEST(BenchPlainRequest, AbsurdlyNestedReplyIsReadWithoutBuildingIt) {
  // Deep enough that one stack frame per level would exhaust a usual thread stack.
  const std::size_t depth = 200000;
  const std::string body = "{\"usage\":{\"prompt_tokens\":5},\"error\":" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
  MockOpenAiServer server(raw("HTTP/1.1 500 X\r\nContent-Type: application/json\r\n\r\n" + body));
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url(), false));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.status, 500);
  // The empty text shows that the error member was skipped, and the prompt tokens below show that
  // the rest of the reply was read all the same.
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.prompt_tokens, 5u);
  EXPECT_EQ(m.bytes, body.size());
}

// Covers the ways a body can end: by its last chunk, by its length or by the close of the
// connection.
struct TimingCase {
  const char* name;
  Framing framing;
  bool keep_open;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// Each case runs the same script, so the expected times are the same whatever the framing.
class BenchStreamTimingTest : public ::testing::TestWithParam<TimingCase> {};

// The first token is timed when it arrives, whatever ends the body, and a
// body with a known end is complete there even when the server keeps the
// connection open.
TEST_P(BenchStreamTimingTest, TimesTheFirstTokenAsItArrives) {
  const auto& c = GetParam();
  MockChatScript script;
  script.framing = c.framing;
  script.keep_open = c.keep_open;
  script.first_token_delay = std::chrono::milliseconds(100);
  // Far apart, so that the first token and the next one cannot be confused
  // however late a loaded machine wakes the client.
  script.chunk_gap = std::chrono::milliseconds(500);
  script.tokens = 3;
  MockOpenAiServer server(script);
  BenchOpenAiSpec spec = spec_for(server.url());
  // Longer than the 8 s checked below, so a client that waited for the close of a kept-open
  // connection would run into this limit and fail the test.
  spec.timeout_ms = 10000;
  const BenchRequestMetric m = run_bench_openai_one(spec);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.status, 200);
  ASSERT_TRUE(m.ttft_ms.has_value());
  EXPECT_GE(*m.ttft_ms, 100.0);
  EXPECT_LT(*m.ttft_ms, 100.0 + 500.0) << "timed at a later token";
  // Three tokens have two gaps between them, which puts the end at 100 + 1000 ms at the earliest.
  EXPECT_GE(m.e2e_ms, 100.0 + 2 * 500.0);
  EXPECT_LT(m.e2e_ms, 8000.0);  // well before the 10 s read time-out
  EXPECT_EQ(m.completion_tokens, 7u);   // the usage event arrived
}

// There is no kept-open case for Framing::Close, because without chunks or a length only the close
// can end the body.
INSTANTIATE_TEST_SUITE_P(Cases, BenchStreamTimingTest,
                         ::testing::Values(TimingCase{"chunked", Framing::Chunked, false},
                                           TimingCase{"chunked_kept_open", Framing::Chunked, true},
                                           TimingCase{"content_length", Framing::Length, false},
                                           TimingCase{"content_length_kept_open", Framing::Length,
                                                      true},
                                           TimingCase{"until_close", Framing::Close, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The limit is 3 s and the reply must be done within 1 s: a client that read until the close would
// end at the limit instead.
TEST(BenchPlainRequest, ReplyWithContentLengthEndsThereOnAConnectionKeptOpen) {
  MockChatScript script;
  script.keep_open = true;
  MockOpenAiServer server(script);
  BenchOpenAiSpec spec = spec_for(server.url(), false);
  spec.timeout_ms = 3000;
  const BenchRequestMetric m = run_bench_openai_one(spec);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.completion_tokens, 7u);
  EXPECT_LT(m.e2e_ms, 1000.0);
}

struct StreamErrorCase {
  const char* name;
  // Written where the mock puts an event's data. Cases that need an event name first finish a
  // harmless "-" event with a blank line and then write their own event and data lines.
  std::string late_event;
  const char* error;  // empty: the record stays ok
};

void PrintTo(const StreamErrorCase& c, std::ostream* os) { *os << c.name; }

class BenchStreamErrorEventTest : public ::testing::TestWithParam<StreamErrorCase> {};

// Servers report a generation that fails mid-stream as an event with an
// "error" member inside a 200 reply.
TEST_P(BenchStreamErrorEventTest, FailsTheRecordWithTheErrorsMessage) {
  const auto& c = GetParam();
  MockChatScript script;
  script.first_token_delay = std::chrono::milliseconds(20);
  // Two texts against 7 reported tokens make the two outcomes distinct: 2 means that reading
  // stopped at the error, 7 that it went on to the usage event.
  script.tokens = 2;
  script.late_event = c.late_event;
  MockOpenAiServer server(script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.ok, std::string(c.error).empty());
  EXPECT_EQ(m.error, c.error);
  ASSERT_TRUE(m.ttft_ms.has_value());  // the tokens before the error still count
  EXPECT_GE(*m.ttft_ms, 20.0);
  EXPECT_GE(m.e2e_ms, 20.0);
  EXPECT_GT(m.bytes, 0u);
  // Nothing after the error is read: its usage event is not counted.
  EXPECT_EQ(m.completion_tokens, std::string(c.error).empty() ? 7u : 2u);
}

// Text is chosen from the most specific source: the error's message, a string error itself, else
// the error's JSON. A null error and one nested deeper are none. With the event name "error" the
// data itself is shown, in the order it was sent, unless it holds an error member. The name must
// match exactly, so "errors" is harmless, but the blank after the colon may be missing and a
// carriage return may end the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStreamErrorEventTest,
    ::testing::Values(
        StreamErrorCase{"object_with_message",
                        R"({"error":{"message":"CUDA out of memory","type":"server_error"}})",
                        "CUDA out of memory"},
        StreamErrorCase{"string", R"({"error":"generation aborted"})", "generation aborted"},
        StreamErrorCase{"object_without_message", R"({"error":{"code":503}})", R"({"code":503})"},
        StreamErrorCase{"null_is_no_error", R"({"error":null,"choices":[]})", ""},
        StreamErrorCase{"nested_error_is_no_error", R"({"x":{"error":"e"},"choices":[]})", ""},
        // An event named "error" failed the generation whatever its data holds
        // (the payload before it is a plain string event of no consequence).
        StreamErrorCase{"error_event_without_error_member",
                        "\"-\"\n\nevent: error\ndata: {\"message\":\"overloaded\",\"code\":529}",
                        R"({"message":"overloaded","code":529})"},
        StreamErrorCase{"error_event_with_error_member",
                        "\"-\"\n\nevent:error\r\ndata: {\"error\":{\"message\":\"boom\"}}", "boom"},
        StreamErrorCase{"error_event_of_plain_text", "\"-\"\n\nevent: error\ndata: upstream died ",
                        "upstream died"},
        StreamErrorCase{"other_event_name_is_no_error",
                        "\"-\"\n\nevent: errors\ndata: {\"choices\":[]}", ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The error is the first event, so the text behind it must not be read: it would set a first-token
// time and count a token for a request that had already failed.
TEST(BenchStreamRequest, ErrorBeforeAnyTokenLeavesNoFirstTokenTime) {
  MockChatScript script;
  script.events = {R"({"error":{"message":"no capacity"}})",
                   R"({"choices":[{"delta":{"content":"late"}}]})"};
  MockOpenAiServer server(script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.error, "no capacity");
  EXPECT_FALSE(m.ttft_ms.has_value());
  EXPECT_EQ(m.completion_tokens, 0u);
}

// Statuses on both sides of the success range, sent with an otherwise normal stream.
struct StatusStreamCase {
  const char* name;
  int status;
};

void PrintTo(const StatusStreamCase& c, std::ostream* os) { *os << c.name; }

class BenchStreamStatusTest : public ::testing::TestWithParam<StatusStreamCase> {};

// A streamed reply with an error status keeps what was measured of it.
TEST_P(BenchStreamStatusTest, KeepsLatencyBytesAndTokens) {
  // The stream is complete and has usage, so the record fails through its status alone and still
  // has numbers to keep.
  MockChatScript script;
  script.status = GetParam().status;
  script.first_token_delay = std::chrono::milliseconds(20);
  MockOpenAiServer server(script);
  const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url()));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.status, GetParam().status);
  EXPECT_EQ(m.error, "http status " + std::to_string(GetParam().status));
  EXPECT_GE(m.e2e_ms, 20.0);
  EXPECT_GT(m.bytes, 0u);
  EXPECT_EQ(m.prompt_tokens, 5u);
  EXPECT_EQ(m.completion_tokens, 7u);
  EXPECT_EQ(m.total_tokens, 12u);
}

// A redirect is an error status here and is not followed. 199 lies just below the range that
// counts as success.
INSTANTIATE_TEST_SUITE_P(Cases, BenchStreamStatusTest,
                         ::testing::Values(StatusStreamCase{"not_found", 404},
                                           StatusStreamCase{"redirect", 302},
                                           StatusStreamCase{"below_200", 199},
                                           StatusStreamCase{"server_error", 500}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Inputs and result of the record's arithmetic alone. An empty tpot means that no time per token
// can be given.
struct RecordCase {
  const char* name;
  std::optional<double> ttft;
  double e2e;
  std::uint64_t chunks;
  std::optional<double> tpot;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class BenchStreamRecordTest : public ::testing::TestWithParam<RecordCase> {};

// Calls bench_stream_record on a state filled by hand, since exact or contradictory times cannot
// be had from a real server.
TEST_P(BenchStreamRecordTest, TimePerTokenOnlyAfterTheFirstToken) {
  const auto& c = GetParam();
  StreamMetricState state(std::chrono::steady_clock::now());
  state.ttft_ms = c.ttft;
  state.content_chunks = c.chunks;
  const BenchRequestMetric m = bench_stream_record(state, 200, c.e2e);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.e2e_ms, c.e2e);
  EXPECT_EQ(m.ttft_ms, c.ttft);
  ASSERT_EQ(m.tpot_ms.has_value(), c.tpot.has_value());
  if (c.tpot) {
    EXPECT_DOUBLE_EQ(*m.tpot_ms, *c.tpot);
  }
}

// The first case gives (250 - 50.4) / 8 = 24.95. In the others no value is better than a zero or
// negative one, or a division by zero: the latency must lie above the first-token time and at
// least one token must have been counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStreamRecordTest,
    ::testing::Values(RecordCase{"after_the_first_token", 50.4, 250.0, 8, 24.95},
                      RecordCase{"latency_equal_to_ttft", 100.0, 100.0, 3, std::nullopt},
                      RecordCase{"latency_below_ttft", 100.4, 100.0, 3, std::nullopt},
                      RecordCase{"no_tokens", 50.0, 250.0, 0, std::nullopt},
                      RecordCase{"no_first_token", std::nullopt, 250.0, 0, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Whether a socket of this network namespace has sent its SYN to this IPv4
// port and waits for an answer.
bool connect_waits_on(std::uint16_t port) {
  // If the table cannot be opened, every read fails and the answer is false; the caller then waits
  // until its own limit.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char port_hex[8];
  // The table shows ports as four upper-case hexadecimal digits after a colon, in host order. The
  // colon in the pattern keeps digits of the address from matching.
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The first four columns are the slot, the local address, the remote address and the state.
    // The remote one is compared, because the connecting side is the one that waits.
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.ends_with(port_hex)) return true;  // SYN_SENT
  }
  return false;
}

// A listener with room for one waiting connection, filled: a connect made
// then waits for the kernel's retry of its SYN (a second) once the filler is
// taken. The clock of a request must include that wait.
TEST(BenchStreamRequest, ClockStartsBeforeTheConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets the system choose a free one, which getsockname reads back after the
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Linux lets one connection more than the backlog wait, so a backlog of 0 leaves room for
  // exactly the filler.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The kernel completes this connect by itself, without an accept. It has to happen before the
  // request starts, or the request would take the free place and not wait. The assertions up to
  // here come before the thread exists, since returning while it runs unjoined would end the
  // program.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const std::uint16_t port = ntohs(address.sin_port);
  std::thread server([&] {
    // Only a connect made while the queue is full waits: take the filler
    // once the request's SYN has met it, however late the request starts.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The limit keeps the thread from hanging if the SYN is never seen; the filler is then taken
    // anyway and the check on the wait below decides.
    while (!connect_waits_on(port) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(::accept(listener, nullptr, nullptr));  // the filler
    // Accepting the filler made room, so this returns the request's connection once its SYN has
    // been sent again.
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    // No length is given, so the close that follows is what ends the body.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  // An independent clock around the whole call, used only to prove that the connect really waited.
  const auto start = std::chrono::steady_clock::now();
  auto measured = http_post_openai_stream_metric(url, "{}", 5000);
  const auto connect_wait = std::chrono::duration<double, std::milli>(
      std::chrono::steady_clock::now() - start).count();
  // Joined before any assertion that can return early, because the thread uses local variables by
  // reference.
  server.join();
  ::close(filler);
  ::close(listener);
  ASSERT_TRUE(measured.ok()) << measured.error().message;
  ASSERT_TRUE(measured->ttft_ms.has_value());
  ASSERT_GT(connect_wait, 500.0) << "the connect did not wait; the check proves nothing";
  // The SYN's retry comes a second after the first one; a clock started on
  // the connection would show a few milliseconds.
  EXPECT_GT(*measured->ttft_ms, 500.0);
  EXPECT_GT(measured->e2e_ms, 500.0);
}

// A reply and the error it must end with; the cases differ in which part of the reply grows
// without end.
struct BoundCase {
  const char* name;
  HttpReply reply;
  const char* code;  // empty: the reply is within its bounds
  std::string message;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// Eight times the body's bound of 64 MiB, so the flood lasts longer than any bound tested here.
const std::size_t kHuge = std::size_t{512} << 20;
// Leaves the head open: a case adds further headers or the blank line itself.
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
// One event with one text, so a reply that is read to its end counts exactly one token.
const std::string kEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";

// Frames the data as one chunk, with its size in hexadecimal. The buffer has room for 13 digits
// beside the line end and the terminator, far more than these cases need.
std::string chunk_of(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class BenchStreamBoundsTest : public ::testing::TestWithParam<BoundCase> {};

// Every read of a reply is bounded; a reply beyond a bound ends its request.
TEST_P(BenchStreamBoundsTest, EndsTheRequestAtTheBound) {
  const auto& c = GetParam();
  HttpTestServer server([&](const HttpRequest&) { return c.reply; });
  auto measured =
      http_post_openai_stream_metric(server.url("/v1/chat/completions"), "{}", 5000);
  // The case at the bound must succeed in full, with its token counted; otherwise a bound that is
  // one byte too strict would go unnoticed.
  if (std::string(c.code).empty()) {
    ASSERT_TRUE(measured.ok()) << measured.error().message;
    EXPECT_TRUE(measured->ok);
    EXPECT_EQ(measured->completion_tokens, 1u);
    return;
  }
  ASSERT_FALSE(measured.ok());
  EXPECT_EQ(measured.error().code, c.code);
  EXPECT_EQ(measured.error().message, c.message);
}

// Lines that start with a colon are comments in an event stream and give no event. Each is 45
// bytes long, so 89 of them make 4005 bytes. They let a body grow without a long line and without
// tokens, leaving the bound on the whole body as the only one to reach.
const std::string kComments = [] {
  std::string lines;
  while (lines.size() < 4000) lines += ": keep-alive padding padding padding padding\n";
  return lines;
}();

// The header line at the bound is "X: " plus 65533 letters, 65536 bytes without its line end, and
// passes. In "head" each line is short, so only the 1 MiB bound on all headers together can stop
// it. A body's bound holds however the body is framed and even when the server declares more: the
// last case announces 80 MiB and is still stopped at 64 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchStreamBoundsTest,
    ::testing::Values(
        BoundCase{"header_line", HttpReply::flood(kStreamHead + "X-Big: ", "a", kHuge),
                  "response_too_large", "response header line longer than 65536 bytes"},
        BoundCase{"header_line_at_the_bound",
                  HttpReply::raw(kStreamHead + "X: " + std::string(65536 - 3, 'a') + "\r\n\r\n" +
                                 kEvent),
                  "", ""},
        BoundCase{"head", HttpReply::flood(kStreamHead, "X-Pad: " + std::string(1017, 'b') + "\r\n",
                                           kHuge),
                  "response_too_large", "response head larger than 1048576 bytes"},
        BoundCase{"chunk_size_line",
                  HttpReply::flood(kStreamHead + "Transfer-Encoding: chunked\r\n\r\n", "f", kHuge),
                  "response_too_large", "chunk size line longer than 65536 bytes"},
        BoundCase{"chunked_body",
                  HttpReply::flood(kStreamHead + "Transfer-Encoding: chunked\r\n\r\n" +
                                       chunk_of(kEvent),
                                   chunk_of(kComments), kHuge),
                  "response_too_large", "response body larger than 67108864 bytes"},
        BoundCase{"body_until_close",
                  HttpReply::flood(kStreamHead + "\r\n" + kEvent, kComments, kHuge),
                  "response_too_large", "response body larger than 67108864 bytes"},
        // A line is not held to be read: only the body's bound ends it.
        BoundCase{"body_of_one_line", HttpReply::flood(kStreamHead + "\r\n", "x", kHuge),
                  "response_too_large", "response body larger than 67108864 bytes"},
        BoundCase{"data_line_of_one_value",
                  HttpReply::flood(kStreamHead + "\r\ndata: {\"x\":\"", "x", kHuge),
                  "response_too_large", "response body larger than 67108864 bytes"},
        BoundCase{"body_beyond_its_length",
                  HttpReply::flood(kStreamHead + "Content-Length: " +
                                       std::to_string(std::size_t{80} << 20) + "\r\n\r\n" + kEvent,
                                   kComments, kHuge),
                  "response_too_large", "response body larger than 67108864 bytes"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv

namespace kelv {
namespace {

using testing::MockChatScript;
using testing::MockOpenAiServer;

// A text of its own tells a stopped request from one that timed out or was refused.
constexpr const char* kStopped = "the stage was stopped before this request ended";

// A request in flight when its stage stops ends at once, while its server
// still holds the reply; the server answers normally only after its own
// limit, which is what a request that the stop failed to reach would see.
TEST(BenchRequestStop, EndsARequestInFlight) {
  MockChatScript script;
  script.mode = MockChatScript::Mode::Hang;
  // Shorter than the request's own 60 s, so if the stop had no effect the server's answer would
  // end the request, and the record would not carry the expected text.
  script.hang_limit = std::chrono::seconds(20);
  MockOpenAiServer server(script);
  BenchOpenAiSpec spec = spec_for(server.url());
  spec.timeout_ms = 60000;
  BenchStop stop;
  // Written by the request's thread and read only after the join, so it needs no lock.
  BenchRequestMetric m;
  std::thread request([&] { m = run_bench_openai_one(spec, {&stop}); });
  while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has waited until the server counted the request, so the stop meets one in
  // flight and not one that has yet to connect.
  stop.stop();
  request.join();
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.error, kStopped);
}

// Once its stage stopped, no request connects, streamed or not.
TEST(BenchRequestStop, NoRequestStartsOnceStopped) {
  // The server would answer normally, so the failures can only come from the stop, and its count
  // of 0 shows that no request reached it.
  MockOpenAiServer server(MockChatScript{});
  BenchStop stop;
  stop.stop();
  for (const bool stream : {true, false}) {
    const BenchRequestMetric m =
        run_bench_openai_one(spec_for(server.url(), stream), {&stop});
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.error, kStopped);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Records are kept for the stage's errors sample: each error text is cut to
// its bound at a character's start, whatever the server reported.
TEST(BenchRequestRecord, ErrorTextIsBounded) {
  // The first character takes three bytes in UTF-8, and the text is over four times the bound, so
  // it has to be cut in both modes.
  const std::string message = "错" + std::string(kBenchMaxErrorBytes * 4, 'e');
  for (const bool stream : {true, false}) {
    MockChatScript script;
    if (stream) {
      script.late_event = "{\"error\":{\"message\":\"" + message + "\"}}";
    } else {
      script.mode = MockChatScript::Mode::ErrorJson;
      script.status = 500;
      script.error_body = "{\"error\":\"" + message + "\"}";
    }
    MockOpenAiServer server(script);
    const BenchRequestMetric m = run_bench_openai_one(spec_for(server.url(), stream));
    EXPECT_FALSE(m.ok);
    ASSERT_LE(m.error.size(), kBenchMaxErrorBytes);
    // Cutting at a character's start gives up three bytes at most, since a UTF-8 character has no
    // more than four. A shorter text would mean that more was lost than the bound requires.
    EXPECT_GE(m.error.size(), kBenchMaxErrorBytes - 3);
    // The streamed message is shown bare, so the first character fills bytes 0 to 2. The plain
    // reply's string error is shown as JSON with its opening quote, which makes it four bytes.
    EXPECT_EQ(m.error.substr(0, stream ? 3 : 4), stream ? "错" : "\"错");
  }
}

}  // namespace
}  // namespace kelv
