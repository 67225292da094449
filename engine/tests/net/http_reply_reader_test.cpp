// The reply reader with its body handed on, as the benchmark reads a reply:
// of the head it keeps only the lines it reads, and a line it does not read
// is let go as soon as its name shows it, before its end, while the line and
// head bounds still count every byte.
#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/http_reply_reader.hpp"

namespace kelv {
namespace {

class BodyRecorder final : public HttpBodySink {
 public:
  void body_part(std::string_view part) override { body.append(part); }
  void body_piece_end() override {}

  std::string body;
};

struct HandedOnHeadCase {
  const char* name;
  std::string reply;       // taken `piece` bytes at a time, then the end of the stream
  std::size_t piece;
  std::string error;       // the first failure of take() or finish(); "" for none
  std::string head;        // the head kept, when there is no failure
  std::string body;
  std::size_t most_held;   // the head never holds more (0: not checked)
};

void PrintTo(const HandedOnHeadCase& c, std::ostream* os) { *os << c.name; }

class HandedOnHeadTest : public ::testing::TestWithParam<HandedOnHeadCase> {};

TEST_P(HandedOnHeadTest, KeepsOnlyTheLinesItReads) {
  const HandedOnHeadCase& c = GetParam();
  BodyRecorder recorder;
  HttpReplyReader reply(kHttpMaxBodyBytes, &recorder);
  std::string error;
  std::size_t held = 0;
  for (std::size_t at = 0; at < c.reply.size() && error.empty(); at += c.piece) {
    error = reply.take(std::string_view(c.reply).substr(at, c.piece));
    if (!reply.head_done()) held = std::max(held, reply.head().size());
  }
  if (error.empty()) error = reply.finish();
  EXPECT_EQ(error, c.error);
  if (c.most_held != 0) {
    EXPECT_LE(held, c.most_held);
  }
  if (c.error.empty()) {
    ASSERT_TRUE(reply.head_done());
    EXPECT_EQ(reply.head(), c.head);
    EXPECT_EQ(recorder.body, c.body);
  }
}

const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";
const std::string kLongLine = "X-Long: " + std::string(60000, 'x') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedOnHeadTest,
    ::testing::Values(
        // The benchmark's reads: 8 KiB at a time.
        HandedOnHeadCase{"long_unread_line", kStatusLine + kLongLine +
                             "Content-Length: 2\r\nContent-Type: text/event-stream\r\n\r\nab",
                         8192, "",
                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/event-stream",
                         "ab", 2 * 8192},
        HandedOnHeadCase{"unread_line_without_end",
                         kStatusLine + "X-Long: " + std::string(70000, 'x'), 8192,
                         http_line_too_long_text("response header line"), "", "", 2 * 8192},
        // Every byte of a let-go line still counts toward the head's bound.
        HandedOnHeadCase{"unread_lines_past_the_head_bound",
                         [] {
                           std::string reply = kStatusLine;
                           for (int i = 0; i < 18; ++i) reply += kLongLine;
                           return reply + "\r\n";
                         }(),
                         8192, http_head_too_large_text(), "", "", 2 * 8192},
        // A byte at a time: the names show themselves one letter after another,
        // and the CR LF of a let-go line is still found.
        HandedOnHeadCase{"byte_by_byte",
                         kStatusLine + "X-Other: " + std::string(40, 'o') +
                             "\r\nTransfer-Encoding: chunked\r\nX-Last: z\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                         1, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "ab", 64},
        HandedOnHeadCase{"cr_ends_a_piece", kStatusLine + "X-Long: " + std::string(8192 - 26, 'x') +
                                                "\r\nContent-Length: 1\r\n\r\nz",
                         8192, "", "HTTP/1.1 200 OK\r\nContent-Length: 1", "z", 2 * 8192},
        // A line that is read is kept whole, however long.
        HandedOnHeadCase{"long_read_line",
                         kStatusLine + "Content-Type: " + std::string(30000, 't') + "\r\n\r\nb",
                         8192, "", "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(30000, 't'),
                         "b", 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
