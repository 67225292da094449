// The HTTP client against real servers on 127.0.0.1 started by the tests.
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

// These are the Linux texts for errno 11 (EAGAIN), which a socket read gives when its receive
// timeout expires, and errno 111 (ECONNREFUSED). The tests compare them in full, number included.
const std::string kReadTimeout = "Resource temporarily unavailable (os error 11)";
const std::string kRefused = "Connection refused (os error 111)";

// Builds a URL whose port has no listener, so a connection is refused at once instead of timing
// out. This holds as long as nothing starts listening there before the request.
std::string closed_url(const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + path;
}

// The handler keeps its own copy of the reply, so it can go on answering after the argument is
// gone.
HttpTestServer serving(HttpReply reply) {
  return HttpTestServer([reply](const HttpRequest&) { return reply; });
}

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpPostJson, SendsTheBodyAsGivenWithItsByteLength) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::json(200, "{\"ok\":1}"); });
  // The odd spacing is deliberate: the client must check the JSON but send the original text.
  // Parsing and writing it out again would drop the spaces and change the length.
  const std::string body = "{ \"text\" : \"h\xc3\xa9llo \xe4\xb8\x96\" }";  // 5 multi-byte bytes
  auto response = http_post_json(server.url("/v1/x?q=1"), body, 2000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_type, "application/json");
  EXPECT_EQ(response->body, "{\"ok\":1}");
  EXPECT_EQ(response->error, "");
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpRequest request = server.requests()[0];
  // The whole head is compared, so a change in the order or number of headers fails here.
  // Content-Length must count bytes: counting characters would announce 22 and cut the last 3
  // bytes off.
  EXPECT_EQ(request.raw_head,
            "POST /v1/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Accept: */*\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(body.size(), 25u);  // 22 characters
  EXPECT_EQ(request.body, body);
}

// One reply and what the client must make of it. Status 0 here stands for a reply that ended
// before a full status line.
struct PostCase {
  const char* name;
  HttpReply reply;
  std::uint16_t status;
  std::string content_type;
  std::string body;
};

TEST(HttpPostJson, ReadsTheWholeAnswer) {
  // A reply without a content type is reported as application/octet-stream. Header names match in
  // any case and values are trimmed. The redirect points at port 1, so following it would lose the
  // 301. When the connection closes inside the status line, the bytes received so far, "HTTP/1.1
  // 2", become the body and the status stays 0.
  const std::vector<PostCase> cases = {
      {"204 without a body", HttpReply::empty(204).without_content_length(), 204,
       "application/octet-stream", ""},
      {"chunked framing removed", HttpReply::chunked(200, {"ab", "cde"}, "text/event-stream"),
       200, "text/event-stream", "abcde"},
      {"mixed-case content type",
       HttpReply::raw("HTTP/1.1 200 OK\r\ncontent-TYPE:  application/json  \r\n\r\n{}"), 200,
       "application/json", "{}"},
      {"redirect not followed",
       HttpReply::text(301, "moved").with_header("Location", "http://127.0.0.1:1/"), 301,
       "text/plain", "moved"},
      {"error status is data", HttpReply::text(500, "boom"), 500, "text/plain", "boom"},
      {"close in the status line", HttpReply::close_mid_status_line(), 0,
       "application/octet-stream", "HTTP/1.1 2"},
      {"close before any reply", HttpReply::close_before_reply(), 0, "application/octet-stream",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server = serving(c.reply);
    auto response = http_post_json(server.url("/p"), "{}", 2000, kHttpWholeBody);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->content_type, c.content_type);
    EXPECT_EQ(response->body, c.body);
    // Even a connection closed early is not reported as an error; the status 0 alone tells it
    // apart.
    EXPECT_EQ(response->error, "");
    // One request per case shows that the client does not retry, not even after a close without a
    // reply.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(HttpPostJson, SilentServerEndsAtTheReadTimeout) {
  HttpTestServer server = serving(HttpReply::silence());
  const auto start = std::chrono::steady_clock::now();
  auto response = http_post_json(server.url("/p"), "{}", 200, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 0);
  EXPECT_EQ(response->error, kReadTimeout);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->content_type, "application/octet-stream");
  // The lower bound is 10 ms under the 200 ms limit to allow for timer rounding. The 10 s bound
  // below is wide so that a loaded machine does not fail the test.
  EXPECT_GE(response->elapsed_ms, 190u);
  EXPECT_LT(since(start), 10s);
}

TEST(HttpPostJson, PartialAnswerBeforeATimeoutIsDropped) {
  // The status line and the first chunk arrive at once, while the second chunk is 60 s away and
  // the limit is 200 ms. The result must not keep the 200 or "first", since a caller could take
  // them for a complete answer.
  HttpTestServer server([](const HttpRequest&) {
    return HttpReply::chunked(200, {"first", "never"}).with_chunk_delay(60s);
  });
  auto response = http_post_json(server.url("/p"), "{}", 200, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 0);
  EXPECT_EQ(response->error, kReadTimeout);
  EXPECT_EQ(response->body, "");
}

// A failed connection still gives an ok() result, with status 0 and the reason in error. A result
// that is not ok() is kept for requests that could not be sent as given.
TEST(HttpPostJson, TransportFailuresAreData) {
  struct Case {
    std::string url;
    std::uint64_t timeout_ms;
    std::string error;
  };
  // Both cases use a closed port. With a limit of 0 the text is about the timeout and not the
  // refusal, so the limit is checked before connecting.
  const std::vector<Case> cases = {
      {closed_url("/p"), 1000, kRefused},
      {closed_url("/p"), 0, "cannot set a 0 duration timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = http_post_json(c.url, "{}", c.timeout_ms, kHttpWholeBody);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 0);
    EXPECT_EQ(response->error, c.error);
    EXPECT_EQ(response->content_type, "application/octet-stream");
    EXPECT_EQ(response->body, "");
  }
}

TEST(HttpPostJson, MalformedRequestsFailBeforeConnecting) {
  HttpTestServer server;
  struct Case {
    std::string url;
    std::string body;
    std::string code;
  };
  // Empty text is not valid JSON, so it is refused like "{". The last URL holds a space and line
  // breaks; written into the request line as they are, they would end the head early and start a
  // second request.
  const std::vector<Case> cases = {
      {server.url("/p"), "{", "invalid_input_json"},
      {server.url("/p"), "", "invalid_input_json"},
      {"https://127.0.0.1/", "{}", "unsupported_url"},
      {server.url("/p HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /second"), "{}", "invalid_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    auto response = http_post_json(c.url, c.body, 1000, kHttpWholeBody);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().code, c.code);
  }
  // The server was listening the whole time, so a count of 0 proves that the checks come before
  // any connection.
  EXPECT_EQ(server.request_count(), 0u);
}

// A server that ignores "Connection: close": the body ends at its length.
TEST(HttpPostJson, StopsAtTheContentLength) {
  HttpTestServer server = serving(HttpReply::json(200, "{\"ok\":1}").keep_open());
  const auto start = std::chrono::steady_clock::now();
  // A read that waited for the end of the connection would last the whole limit.
  auto response = http_post_json(server.url("/p"), "{}", 60000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->error, "");
  EXPECT_EQ(response->body, "{\"ok\":1}");
  // Half of the 60 s limit: finishing below it means that the read ended at the announced length
  // and not at the timeout.
  EXPECT_LT(since(start), 30s);

  // Bytes after the announced length are not part of the body.
  HttpTestServer longer = serving(
      HttpReply::raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}trailing garbage"));
  response = http_post_json(longer.url("/p"), "{}", 3000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, "{}");
}

// The name becomes part of the test's name, so it is limited to letters, digits and underscores,
// unlike the free text in the loop tables.
struct BoundCase {
  const char* name;
  HttpReply reply;
  std::string error;  // empty: within the bounds
  std::size_t body_bytes;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class HttpPostBoundsTest : public ::testing::TestWithParam<BoundCase> {};

// Every read of a reply is bounded (here the body by the benchmark's bound);
// a reply beyond a bound is a transport failure that holds nothing of it.
TEST_P(HttpPostBoundsTest, FailsBeyondABound) {
  const auto& c = GetParam();
  HttpTestServer server = serving(c.reply);
  auto response = http_post_json(server.url("/p"), "{}", 5000, kHttpMaxBodyBytes);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, c.error);
  EXPECT_EQ(response->body.size(), c.body_bytes);
  // A case without an expected error must deliver the 200. Beyond a bound the status is dropped
  // too, although the status line had been read by then.
  EXPECT_EQ(response->status, c.error.empty() ? 200 : 0);
}

// 512 MiB, eight times the body bound of 67108864 bytes, so a flood of this size passes whichever
// bound is being tested.
const std::size_t kHuge = std::size_t{512} << 20;
// Ends after one header and without the blank line, so a case can add more headers or close the
// head itself with "\r\n".
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// The line bound leaves out the line end: "X: " and 65533 letters make exactly 65536 and pass. The
// lines of the head case take 1026 bytes each, far below the line bound, so their total must trip
// the head bound, after about 1022 lines. A flood's size includes its opening text, hence head
// size plus 2 for the blank line plus the body bound in the last case. The 100000000 announced
// bytes are over the bound as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpPostBoundsTest,
    ::testing::Values(
        BoundCase{"header_line", HttpReply::flood(kHead + "X-Big: ", "a", kHuge),
                  "response header line longer than 65536 bytes", 0},
        BoundCase{"header_line_at_the_bound",
                  HttpReply::raw(kHead + "X: " + std::string(65536 - 3, 'a') + "\r\n\r\n{}"), "",
                  2},
        BoundCase{"head", HttpReply::flood(kHead, "X-Pad: " + std::string(1017, 'b') + "\r\n", kHuge),
                  "response head larger than 1048576 bytes", 0},
        BoundCase{"body_until_close", HttpReply::flood(kHead + "\r\n", "[1,2,3,4,5,6,7,8]", kHuge),
                  "response body larger than 67108864 bytes", 0},
        BoundCase{"body_beyond_its_length",
                  HttpReply::flood(kHead + "Content-Length: 100000000\r\n\r\n", "x", kHuge),
                  "response body larger than 67108864 bytes", 0},
        BoundCase{"body_at_the_bound",
                  HttpReply::flood(kHead + "\r\n", "y", kHead.size() + 2 + kHttpMaxBodyBytes), "",
                  kHttpMaxBodyBytes}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The body bound is the caller's: without one, the whole body is held.
TEST(HttpPostJson, WholeBodyGoesBeyondTheBenchmarkBound) {
  // One byte more than the benchmark's bound, 67108865 in all, is the smallest body that shows the
  // difference between the two limits.
  const std::size_t size = kHttpMaxBodyBytes + 1;
  const std::string head = kHead + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  HttpTestServer server = serving(HttpReply::flood(head, "z", head.size() + size));
  auto response = http_post_json(server.url("/p"), "{}", 5000, kHttpWholeBody);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->error, "");
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), size);
  // Checks the content as well as the size: a piece lost and replaced by other bytes would keep
  // the length right.
  EXPECT_EQ(response->body.find_first_not_of('z'), std::string::npos);
}

TEST(HttpPostJson, InvalidJsonNamesWhereTheReaderStopped) {
  // Nothing needs to listen on port 1, because the body is refused before a connection is tried.
  auto response = http_post_json("http://127.0.0.1:1/", "{", 1000, kHttpWholeBody);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message.find("line 1"), std::string::npos)
      << response.error().message;
}

TEST(HttpPostJson, ManyThreadsAtOnceShareNothing) {
  // Each request is answered only once a second one has arrived (or after
  // 30 s): requests sent one at a time would never be in flight together.
  std::atomic<int> arrived{0};
  // The handler sends the request body back, so a thread can tell whether it got its own answer.
  // It captures the counter by reference, which works because the counter is declared before the
  // server and so outlives it.
  HttpTestServer server([&arrived](const HttpRequest& request) {
    ++arrived;
    for (int i = 0; i < 3000 && arrived.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    return HttpReply::json(200, request.body);
  });
  constexpr int kThreads = 64;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop index is captured by value, since it changes while the threads run; the rest is
    // shared by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      const std::string body = "{\"n\":" + std::to_string(i) + "}";
      auto response = http_post_json(server.url("/p"), body, 60000, kHttpWholeBody);
      // The threads only count their successes and the main thread checks the total after the
      // joins. Bodies differ by thread, so an answer delivered to the wrong one is not counted.
      if (response.ok() && response->status == 200 && response->body == body) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads));
  // Confirms that the requests really overlapped; without it the test could pass on a client that
  // sends them one after another.
  EXPECT_GT(server.max_in_flight(), 1u);
}

TEST(HttpProbeStatus, SendsAMinimalGet) {
  HttpTestServer server;
  auto outcome = http_probe_status(server.url("/health?x=1"), 1000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->error, "");
  // The probe may return before the server has finished with the request, so the test waits for
  // its record before reading the first entry.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // Unlike the POST, the probe sends no Accept, Content-Type or Content-Length header.
  EXPECT_EQ(server.requests()[0].raw_head,
            "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpProbeStatus, ReadsOnlyTheStartOfTheAnswer) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::uint16_t status;
    std::string error;
  };
  // Status 0 with an empty error means that the connection ended without a readable status, and
  // with the timeout text that time ran out. The cut status line gives 2 here, while
  // http_post_json reports 0 for the same reply. In "status line repeated" no blank line ends the
  // interim reply, and the second status line is still taken as the answer.
  const std::vector<Case> cases = {
      {"404", HttpReply::text(404, "no"), 404, ""},
      {"302", HttpReply::empty(302), 302, ""},
      // "HTTP/1.1 2": the word read is 2, which no caller counts as up.
      {"close in the status code", HttpReply::close_mid_status_line(), 2, ""},
      {"close before any reply", HttpReply::close_before_reply(), 0, ""},
      {"not http", HttpReply::raw("hello there\r\n"), 0, ""},
      {"silence", HttpReply::silence(), 0, kReadTimeout},
      // Interim replies are not the answer; the reply after them is.
      {"100 then 200",
       HttpReply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       200, ""},
      {"102 and 103 then 404",
       HttpReply::raw("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"),
       404, ""},
      {"status line repeated", HttpReply::raw("HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK\r\n\r\n"),
       200, ""},
      // The interim head alone fills more than one read.
      {"long 100 then 204",
       HttpReply::raw("HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(2000, 'p') +
                      "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"),
       204, ""},
      // Nothing follows an interim reply: it stands as the answer.
      {"100 then close", HttpReply::raw("HTTP/1.1 100 Continue\r\n\r\n"), 100, ""},
      // A head that never ends is not an answer: the probe's time runs out.
      {"head without end", HttpReply::raw("HTTP/1.1 200 OK\r\n").keep_open(), 0, kReadTimeout},
      // The body never ends; the probe must not wait for it.
      {"endless body",
       HttpReply::chunked(200, std::vector<std::string>(50, std::string(600, 'x')))
           .with_chunk_delay(1s),
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server = serving(c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = http_probe_status(server.url("/health"), 2000);
    // Even a reply that is not HTTP gives an ok() outcome, so callers must look at the status and
    // not just at ok().
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->error, c.error);
    EXPECT_LT(since(start), 20s);  // the endless body takes 50 s
  }
}

TEST(HttpProbeStatus, ClosedPortAndBadUrls) {
  auto refused = http_probe_status(closed_url(), 500);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 0);
  EXPECT_EQ(refused->error, kRefused);

  // The zero limit is reported instead of the refusal, as for the POST, since no connection is
  // tried.
  auto zero = http_probe_status(closed_url(), 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->error, "cannot set a 0 duration timeout");

  // Another scheme has its own code, while a port that is not a number and line breaks after the
  // path share invalid_url. These are failed results, not outcomes with an error text.
  EXPECT_EQ(http_probe_status("https://127.0.0.1/", 500).error().code, "unsupported_url");
  EXPECT_EQ(http_probe_status("http://127.0.0.1:x/", 500).error().code, "invalid_url");
  EXPECT_EQ(http_probe_status("http://127.0.0.1/\r\n", 500).error().code, "invalid_url");
}

struct AddressListCase {
  const char* name;
  std::vector<std::string> addresses;  // only 127.0.0.1 listens
};

void PrintTo(const AddressListCase& c, std::ostream* os) { *os << c.name; }

class HttpAddressListTest : public ::testing::TestWithParam<AddressListCase> {};

// Every address of a name is tried in turn, as curl does: a server bound to
// 127.0.0.1 is reached whether ::1 (Debian's localhost order) or another
// refusing address comes first.
TEST_P(HttpAddressListTest, ReachesTheAddressThatListens) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  // The name is not looked up on the network: the fixed address list passed to both calls takes
  // the place of the resolver, and the port comes from the URL.
  const std::string url = "http://some.name:" + std::to_string(server.port()) + "/x";
  const auto addresses = testing::fixed_addresses(GetParam().addresses);
  // The probe goes first and the POST second; the check of the Host header below relies on this
  // order when it reads the second recorded request.
  auto probe = http_probe_status(url, 2000, addresses);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->status, 200) << probe->error;
  auto post = http_post_json(url, "{}", 2000, kHttpWholeBody, addresses);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 200) << post->error;
  EXPECT_EQ(post->body, "{}");
  // The Host header keeps the name of the URL.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].raw_head.find("\r\nHost: some.name\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAddressListTest,
    ::testing::Values(AddressListCase{"ipv6_first", {"::1", "127.0.0.1"}},
                      AddressListCase{"refused_first", {"127.0.0.2", "127.0.0.1"}},
                      AddressListCase{"listening_first", {"127.0.0.1", "127.0.0.2"}},
                      AddressListCase{"two_refused_first", {"::1", "127.0.0.2", "127.0.0.1"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// When no address connects the last failure is told; an empty list or a
// failing resolver says so.
TEST(HttpAddressList, NoAddressConnects) {
  HttpTestServer server;  // 127.0.0.1 only
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto refusing = testing::fixed_addresses({"::1", "127.0.0.2"});
  auto probe = http_probe_status(url, 2000, refusing);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->status, 0);
  EXPECT_EQ(probe->error, kRefused);
  auto post = http_post_json(url, "{}", 2000, kHttpWholeBody, refusing);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 0);
  EXPECT_EQ(post->error, kRefused);
  EXPECT_EQ(server.request_count(), 0u);

  // An empty list without an error text gets the client's own message, while a resolver's text, as
  // in the next case, is passed on unchanged.
  auto none = http_probe_status(url, 2000, testing::fixed_addresses({}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->error, "no address resolved");
  auto failing = [](std::string_view, std::uint16_t) {
    return ResolveOutcome{{}, "failed to lookup address information: Name or service not known"};
  };
  auto unresolved = http_post_json(url, "{}", 2000, kHttpWholeBody, failing);
  ASSERT_TRUE(unresolved.ok());
  EXPECT_EQ(unresolved->error, "failed to lookup address information: Name or service not known");
}

TEST(HttpAddressList, ConnectTimeOutText) {
  testing::FullBacklogListener listener;
  // Whether the queue can be filled depends on the system, so the test is skipped where a
  // connection might still be accepted.
  if (!listener.full()) GTEST_SKIP() << "the listen queue did not fill here";
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  // A full queue leaves the connection attempt unanswered, neither accepted nor refused, so the
  // 200 ms limit ends it. The text differs from the read timeout's, which tells the two phases
  // apart.
  auto probe = http_probe_status(url, 200);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->status, 0);
  EXPECT_EQ(probe->error, "connection timed out");
  auto post = http_post_json(url, "{}", 200, kHttpWholeBody);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->error, "connection timed out");
  EXPECT_LT(since(start), 10s);
}

struct WaitCase {
  const char* name;
  HttpReply reply;
  bool expected;
};

// An answer of 200 to 399 ends the wait at the first probe. Any other answer
// (or none in a probe's time) is no answer: the wait probes again until its
// limit. The limit leaves room for many more probes than the second one the
// server must count (a probe gives up after 100 ms and the next follows
// 20 ms later), so a loaded machine still fits it in; the cases wait side by
// side, so the test lasts one limit.
TEST(WaitForHttpOk, CountsOnlyStatuses200To399) {
  // The first value limits one probe in milliseconds and the second is the pause between probes.
  const HttpWaitPacing pacing{100, 20ms};
  // Being static, the limit can be used in the lambda below without a capture.
  static constexpr auto kLimit = 4000ms;
  const std::vector<WaitCase> cases = {
      {"200", HttpReply::text(200, "ok"), true},
      {"302", HttpReply::empty(302), true},
      {"404", HttpReply::text(404, "no"), false},
      {"close in the status code", HttpReply::close_mid_status_line(), false},
      {"silence", HttpReply::silence(), false},
  };
  // Declared before the futures, so destroyed after them. A future from std::async waits for its
  // task on destruction, so a wait still running when the test ends early does not lose its
  // server. The pointers keep each server in place while the vector grows.
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<std::future<bool>> waits;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<HttpTestServer>([reply = c.reply](const HttpRequest&) {
      return reply;
    }));
    // The URL is taken here, on the test's thread. Reading servers.back() inside the task would
    // race with the next push_back.
    waits.push_back(std::async(std::launch::async, [url = servers.back()->url("/health"), &pacing] {
      return wait_for_http_ok(url, kLimit, pacing);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(waits[i].get(), cases[i].expected);
    if (cases[i].expected) {
      // Exactly one request shows that the wait returned on the first good answer and did not
      // probe again.
      EXPECT_EQ(servers[i]->request_count(), 1u);
    } else {
      EXPECT_GE(servers[i]->request_count(), 2u) << "kept probing until the limit";
    }
  }
}

TEST(WaitForHttpOk, BecomesTrueWhenTheServerComesUp) {
  std::atomic<int> seen{0};
  HttpTestServer server([&seen](const HttpRequest&) {
    // The first two probes get 503 and the third gets 200, so the wait must go on after a refusal
    // and stop at three requests.
    return ++seen < 3 ? HttpReply::text(503, "starting") : HttpReply::text(200, "ok");
  });
  EXPECT_TRUE(wait_for_http_ok(server.url("/health"), 10000ms, HttpWaitPacing{500, 20ms}));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(WaitForHttpOk, ZeroTimeAndUnreachableTargets) {
  HttpTestServer server;
  const auto start = std::chrono::steady_clock::now();
  // A limit of zero returns false without a single probe, although the server would have answered.
  // The explicit type selects the overload that takes a plain number instead of a duration.
  EXPECT_FALSE(wait_for_http_ok(server.url("/"), std::uint64_t{0}));
  EXPECT_LT(since(start), 1s);
  EXPECT_EQ(server.request_count(), 0u);

  // A closed port and an unsupported scheme both end in false, so a caller cannot tell a server
  // that is down from a URL that can never work.
  EXPECT_FALSE(wait_for_http_ok(closed_url(), 300ms, HttpWaitPacing{200, 50ms}));
  EXPECT_FALSE(wait_for_http_ok("https://127.0.0.1/", 200ms, HttpWaitPacing{200, 50ms}));
  // The same server answers as soon as there is time to ask, so the false above came from the zero
  // limit alone.
  EXPECT_TRUE(wait_for_http_ok(server.url("/"), std::uint64_t{5}));
}

}  // namespace
}  // namespace kelv
