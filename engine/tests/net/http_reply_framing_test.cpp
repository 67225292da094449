// How the POST finds the end of a reply body: chunked framing decoded, a
// Content-Length honoured, a body cut off before either counted as a
// transport failure, and the body limit counted in decoded bytes. Real
// servers on 127.0.0.1 write the framing byte for byte.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"

namespace kelv {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

// Sends real POSTs with http_post_json to a local server that answers with scripted bytes, then
// checks the error, status, content type and body that come back. Two tables drive parameterized
// tests: one pairs each reply with a limit and either a body or an error text, the other pairs
// replies that complete with their final status. The plain tests at the end cover what a single
// reply followed by a close cannot show: a connection held open, chunks spread over time, one
// reply read under two limits, and a flood.
const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";
// Expected for a close at four points: right after the head, inside a size line, inside chunk
// data, and between chunks before the zero chunk.
const std::string kEndedInChunk = "response body ended inside a chunk";

struct FramingCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string reply;            // written as it is, then the server closes
  // kHttpWholeBody where the limit is not what the case is about; a small HttpBodyLimit where it
  // is.
  HttpBodyLimit limit;
  std::string error;            // empty: the exchange completes
  // Not read when `error` is set: the failure branch compares with an empty body by itself.
  std::string body;             // the body when it completes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FramingCase. Without it a failure message would dump the parameter, and some replies here are
// longer than 65536 bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class HttpReplyFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(HttpReplyFramingTest, BodyByItsFraming) {
  const FramingCase& c = GetParam();
  // The handler keeps a reference to the parameter, which GoogleTest holds for the whole test and
  // so longer than this server lives.
  HttpTestServer server([&c](const HttpRequest&) { return HttpReply::raw(c.reply); });
  auto response = http_post_json(server.url("/p"), "{}", 5000, c.limit);
  // ok() stays true even for a failed transport, which is reported in response->error instead. It
  // is asserted because the lines below dereference the response.
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->content_type, "audio/wav");
    EXPECT_EQ(response->body, c.body);
  } else {
    // A transport failure: nothing of the reply is kept.
    EXPECT_EQ(response->status, 0);
    // The failing replies all announce audio/wav in a complete head, so this default shows that a
    // head already read is dropped along with the body.
    EXPECT_EQ(response->content_type, "application/octet-stream");
    EXPECT_EQ(response->body, "");
  }
}

// Each header passed in must bring its own CR LF, since the one added here is the blank line that
// closes the head. With an empty string the reply has neither a length nor a coding, and its body
// runs to the close.
std::string head_with(const std::string& headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n" + headers + "\r\n";
}

// 2 + 65534 = 65536 bytes without the line end, which is still accepted. The failure table adds
// one more 'e' to reach 65537.
const std::string kLongExtension(65536 - 2, 'e');  // "1;" + this: a line at the bound

// Sizes are hexadecimal: in chunk_sizes "10" announces the 16 bytes 0 to f and "A" the ten letters
// after them. In framing_bytes_in_the_data the 7 bytes are "0" and three CR LF pairs, so a reader
// that searched for the closing sequence instead of counting would stop too soon. The limit of 8
// is met exactly by 3 + 5 decoded bytes, with extension and trailer left out of the count. A close
// inside the trailer still completes, because the zero chunk has already ended the data.
INSTANTIATE_TEST_SUITE_P(
    Decoded, HttpReplyFramingTest,
    ::testing::Values(
        FramingCase{"chunk_sizes",
                    kChunkedHead + "1\r\na\r\n10\r\n0123456789abcdef\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n",
                    kHttpWholeBody, "", "a0123456789abcdefABCDEFGHIJ"},
        FramingCase{"hex_case_and_leading_zeros",
                    kChunkedHead + "000b\r\nhello world\r\n0B\r\nHELLO WORLD\r\n00\r\n\r\n",
                    kHttpWholeBody, "", "hello worldHELLO WORLD"},
        FramingCase{"extensions",
                    kChunkedHead + "5;name=value\r\nhello\r\n1 ; quoted=\"a;b\"\r\n!\r\n0;last\r\n\r\n",
                    kHttpWholeBody, "", "hello!"},
        FramingCase{"trailer",
                    kChunkedHead + "4\r\nwave\r\n0\r\nX-Checksum: 1234\r\nX-Other: y\r\n\r\n",
                    kHttpWholeBody, "", "wave"},
        FramingCase{"bare_line_feeds", kChunkedHead + "3\nabc\n2\nde\n0\n\n", kHttpWholeBody, "",
                    "abcde"},
        FramingCase{"framing_bytes_in_the_data",
                    kChunkedHead + "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", kHttpWholeBody, "",
                    "0\r\n\r\n\r\n"},
        FramingCase{"coding_list_and_letter_case",
                    head_with("transfer-encoding: gzip, Chunked\r\n") + "2\r\nab\r\n0\r\n\r\n",
                    kHttpWholeBody, "", "ab"},
        FramingCase{"chunked_wins_over_a_length",
                    head_with("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
                        "5\r\nhello\r\n0\r\n\r\n",
                    kHttpWholeBody, "", "hello"},
        FramingCase{"other_coding_kept_as_received",
                    head_with("Transfer-Encoding: identity\r\n") + "2\r\nab\r\n0\r\n\r\n",
                    kHttpWholeBody, "", "2\r\nab\r\n0\r\n\r\n"},
        FramingCase{"bytes_after_the_last_chunk_dropped",
                    kChunkedHead + "2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", kHttpWholeBody, "",
                    "ab"},
        FramingCase{"end_inside_the_trailer", kChunkedHead + "2\r\nab\r\n0\r\nX-Late: 1",
                    kHttpWholeBody, "", "ab"},
        FramingCase{"size_line_at_the_bound",
                    kChunkedHead + "1;" + kLongExtension + "\r\nq\r\n0\r\n\r\n", kHttpWholeBody,
                    "", "q"},
        FramingCase{"decoded_size_at_the_limit",
                    kChunkedHead + "3;x=1\r\nabc\r\n5\r\ndefgh\r\n0\r\nX-T: 1\r\n\r\n",
                    HttpBodyLimit{8}, "", "abcdefgh"},
        FramingCase{"length_at_the_limit", head_with("Content-Length: 8\r\n") + "abcdefgh",
                    HttpBodyLimit{8}, "", "abcdefgh"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Several rows sit one step past an accepted value. "10000000000000000" is 2^64, one more than 64
// bits can hold; size 3 before "abcd" leaves a 'd' where the line end belongs; 3 + 6 decoded bytes
// make 9 against a limit of 8. That limit is tried under all three framings: chunked, by length
// and to the close. The error texts are compared whole, byte counts included, so rewording a
// message in the client means changing it here.
INSTANTIATE_TEST_SUITE_P(
    Failures, HttpReplyFramingTest,
    ::testing::Values(
        FramingCase{"length_not_reached", head_with("Content-Length: 1000\r\n") + "0123456789",
                    kHttpWholeBody, "response body ended early: got 10 of 1000 bytes", ""},
        FramingCase{"length_and_no_body", head_with("Content-Length: 5\r\n"), kHttpWholeBody,
                    "response body ended early: got 0 of 5 bytes", ""},
        FramingCase{"close_before_the_zero_chunk", kChunkedHead + "5\r\nhello\r\n",
                    kHttpWholeBody, kEndedInChunk, ""},
        FramingCase{"close_inside_chunk_data", kChunkedHead + "a\r\nhel", kHttpWholeBody,
                    kEndedInChunk, ""},
        FramingCase{"close_inside_a_size_line", kChunkedHead + "5\r\nhello\r\n0", kHttpWholeBody,
                    kEndedInChunk, ""},
        FramingCase{"close_after_the_head", kChunkedHead, kHttpWholeBody, kEndedInChunk, ""},
        FramingCase{"size_not_hexadecimal", kChunkedHead + "zz\r\nhello\r\n0\r\n\r\n",
                    kHttpWholeBody, "response chunk size is not a 64-bit hexadecimal number", ""},
        FramingCase{"empty_size_line", kChunkedHead + "\r\nhello\r\n0\r\n\r\n", kHttpWholeBody,
                    "response chunk size is not a 64-bit hexadecimal number", ""},
        FramingCase{"size_beyond_64_bits", kChunkedHead + "10000000000000000\r\nx\r\n",
                    kHttpWholeBody, "response chunk size is not a 64-bit hexadecimal number", ""},
        FramingCase{"data_longer_than_its_size", kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n",
                    kHttpWholeBody, "response chunk is not followed by its line end", ""},
        FramingCase{"size_line_too_long",
                    kChunkedHead + "1;" + kLongExtension + "e\r\nq\r\n0\r\n\r\n", kHttpWholeBody,
                    "chunk size line longer than 65536 bytes", ""},
        FramingCase{"trailer_line_too_long",
                    kChunkedHead + "1\r\nq\r\n0\r\nX: " + std::string(65536, 't') + "\r\n\r\n",
                    kHttpWholeBody, "response trailer line longer than 65536 bytes", ""},
        FramingCase{"decoded_size_beyond_the_limit",
                    kChunkedHead + "3;x=1\r\nabc\r\n6\r\ndefghi\r\n0\r\n\r\n", HttpBodyLimit{8},
                    "response body larger than 8 bytes", ""},
        FramingCase{"length_beyond_the_limit", head_with("Content-Length: 9\r\n") + "abcdefghi",
                    HttpBodyLimit{8}, "response body larger than 8 bytes", ""},
        FramingCase{"to_the_close_beyond_the_limit", head_with("") + "abcdefghi",
                    HttpBodyLimit{8}, "response body larger than 8 bytes", ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Interim replies before the real one are skipped, and a 204 or 304 reply
// has no body whatever its head announces: each is whole when the server
// closes.
struct StatusCase {
  // Used as the test's name, under the same rules as FramingCase::name.
  const char* name;
  std::string reply;
  // The status of the final head, not that of an interim one before it.
  std::uint16_t status;
  std::string body;
};

// Prints the case name in place of the raw reply, as for FramingCase.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HttpReplyStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Each row has to complete without an error. An interim head taken for the reply would show up as
// a status of 100 or 103 instead of 200.
TEST_P(HttpReplyStatusTest, WholeReplyAfterItsStatus) {
  const StatusCase& c = GetParam();
  HttpTestServer server([&c](const HttpRequest&) { return HttpReply::raw(c.reply); });
  auto response = http_post_json(server.url("/p"), "{}", 5000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, "");
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->body, c.body);
}

// The 204 row announces 5 bytes and sends none. Under a 200 the same head fails with "got 0 of 5
// bytes", as length_and_no_body shows, so the status has to be looked at before the framing. The
// 304 row does the same for a chunked body that never starts.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpReplyStatusTest,
    ::testing::Values(
        StatusCase{"continue_then_length",
                   "HTTP/1.1 100 Continue\r\n\r\n" + head_with("Content-Length: 2\r\n") + "ab",
                   200, "ab"},
        StatusCase{"early_hints_twice_then_chunked",
                   "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                       kChunkedHead + "2\r\nab\r\n0\r\n\r\n",
                   200, "ab"},
        // A head that repeats its status line is the reply of its last one,
        // for the reader that skips interim heads as for the caller.
        StatusCase{"status_line_repeated",
                   "HTTP/1.1 100 Continue\r\n" + head_with("Content-Length: 2\r\n") + "ab", 200,
                   "ab"},
        StatusCase{"no_content_with_a_length",
                   "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
        StatusCase{"not_modified_chunked",
                   "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304, ""},
        StatusCase{"body_to_the_close", head_with("") + "to the close", 200, "to the close"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A server that ignores "Connection: close": the body ends with its last
// chunk, not when the time-out runs out.
TEST(HttpReplyFraming, StopsAfterTheLastChunk) {
  // The trailer line makes the reader go past the zero chunk to the blank line before it may stop.
  HttpTestServer server([](const HttpRequest&) {
    return HttpReply::raw(kChunkedHead + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n").keep_open();
  });
  // The time-out is far longer than the reply needs, so a reader that waited for the close would
  // visibly stall here.
  auto response = http_post_json(server.url("/p"), "{}", 60000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, "");
  EXPECT_EQ(response->body, "abc");
}

// Chunks that arrive one by one, split wherever the network splits them.
TEST(HttpReplyFraming, ChunksArrivingApart) {
  // The middle part is longer than the 65536 bytes allowed for a size or trailer line, so that
  // bound must not be applied to chunk data.
  HttpTestServer server([](const HttpRequest&) {
    return HttpReply::chunked(200, {"first ", std::string(70000, 'm'), " last"}, "audio/wav")
        .with_chunk_delay(20ms);
  });
  auto response = http_post_json(server.url("/p"), "{}", 30000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, "");
  EXPECT_EQ(response->body, "first " + std::string(70000, 'm') + " last");
}

// Chunked framing far larger than the body it carries: the limit counts the
// decoded bytes only, and a body beyond it fails as the bytes arrive.
TEST(HttpReplyFraming, LimitCountsDecodedBytes) {
  std::string framed = kChunkedHead;
  // Each turn adds 211 bytes of framing and data for one decoded byte: 206 for the size and its
  // extension, 2 for the line end, then "x" and its line end. The whole is about 211000 bytes for
  // a body of 1000.
  for (int i = 0; i < 1000; ++i) framed += "1;pad=" + std::string(200, 'p') + "\r\nx\r\n";
  framed += "0\r\n\r\n";
  // One server answers both requests below with the same bytes. `framed` is captured by reference
  // and is declared first, so it outlives the server.
  HttpTestServer server([&framed](const HttpRequest&) { return HttpReply::raw(framed); });
  auto at = http_post_json(server.url("/p"), "{}", 5000, HttpBodyLimit{1000});
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->error, "");
  EXPECT_EQ(at->body, std::string(1000, 'x'));
  // One less than the decoded size, so only the last "x" goes over.
  auto beyond = http_post_json(server.url("/p"), "{}", 5000, HttpBodyLimit{999});
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->error, "response body larger than 999 bytes");

  // An endless chunked body under the benchmark's bound.
  HttpTestServer endless([](const HttpRequest&) {
    // The size line is hexadecimal and must agree with the 0x4000 (16384) bytes of data, or the
    // exchange would fail on framing before it reached the limit. 4096 such chunks make exactly
    // 67108864 bytes, so the next one goes over, well within the 512 MiB given here.
    return HttpReply::flood(kChunkedHead, "4000\r\n" + std::string(0x4000, 'w') + "\r\n",
                            std::size_t{512} << 20);
  });
  auto bounded = http_post_json(endless.url("/p"), "{}", 5000, kHttpMaxBodyBytes);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->status, 0);
  // The number is kHttpMaxBodyBytes written out, so a change of that constant has to be repeated
  // here.
  EXPECT_EQ(bounded->error, "response body larger than 67108864 bytes");
}

}  // namespace
}  // namespace kelv
