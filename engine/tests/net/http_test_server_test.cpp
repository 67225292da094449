// The scripted test server itself, driven by a raw socket client so that its
// framing does not depend on the engine's HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"

namespace kelv::testing {
namespace {

using namespace std::chrono_literals;

// Sends `request` to 127.0.0.1:port and reads until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds for each receive, so that a server which never closes cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Distinct from the empty string, which some tests expect from a server that closes without a
    // reply.
    return "<connect failed>";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the server's close, a negative value an error or the receive time-out. Either way
    // the bytes read so far are returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The query and the mixed-case header name are there for the test of recorded requests.
const std::string kGet = "GET /x?y=1 HTTP/1.1\r\nHost: a\r\nX-Mixed: v\r\n\r\n";

TEST(HttpTestServer, ScriptedRepliesAreFramedAsAsked) {
  struct Case {
    HttpReply reply;
    std::string expected;
  };
  // The empty part in the chunked reply gets no chunk of its own, since a size of 0 would end the
  // body early: the sizes expected are 2, 3 and then the closing 0.
  std::vector<Case> cases = {
      {HttpReply::text(200, "hi"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {HttpReply::empty(204).without_content_length(),
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {HttpReply::chunked(200, {"ab", "", "cde"}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {HttpReply::raw("HTTP/1.0 418 x\r\n\r\nbody"), "HTTP/1.0 418 x\r\n\r\nbody"},
      {HttpReply::close_mid_status_line(), "HTTP/1.1 2"},
      {HttpReply::close_before_reply(), ""},
  };
  for (const auto& c : cases) {
    // The reply is copied into the handler, and each case gets a fresh server on its own port.
    HttpTestServer server([reply = c.reply](const HttpRequest&) { return reply; });
    EXPECT_EQ(exchange(server.port(), kGet), c.expected);
  }
}

TEST(HttpTestServer, RecordsRequestsWithHeadersAndBody) {
  HttpTestServer server;
  // The lower-case header name is looked up as "Content-Length" below, which shows that lookup
  // ignores case.
  std::string post =
      "POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nhello";
  // exchange() returns only once the connection has ended, so the POST is recorded before the GET
  // is sent and the indexes below are fixed.
  EXPECT_NE(exchange(server.port(), post).find("200 OK"), std::string::npos);
  exchange(server.port(), kGet);
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/p");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].header("Content-Length"), "5");
  // The target is kept as sent; path and query are its two sides around the '?'.
  EXPECT_EQ(requests[1].target, "/x?y=1");
  EXPECT_EQ(requests[1].path, "/x");
  EXPECT_EQ(requests[1].query, "y=1");
  EXPECT_EQ(requests[1].header("x-mixed"), "v");
  EXPECT_EQ(requests[1].version, "HTTP/1.1");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpTestServer, CountsConcurrentRequestsInFlight) {
  // Each reply waits until all four requests have arrived (or 10 s pass), so
  // the four are in flight together however slowly the clients start.
  std::atomic<int> arrived{0};
  HttpTestServer server([&arrived](const HttpRequest&) {
    ++arrived;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The count reaches 4 only if the server runs its handlers at the same time. The deadline
    // keeps a server that takes them one by one from blocking forever.
    while (arrived.load() < 4 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return HttpReply::text(200, "slow");
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] { exchange(server.port(), kGet); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(server.request_count(), 4u);
  // The peak is exactly 4: no handler leaves before the fourth arrives, and there is no fifth
  // request.
  EXPECT_EQ(server.max_in_flight(), 4u);
  // A handler leaves the count after its reply went out, so the last one may
  // still be on its way out when the clients have their answers.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (server.in_flight() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.in_flight(), 0u);
}

TEST(HttpTestServer, StopEndsSilentConnections) {
  auto server = std::make_unique<HttpTestServer>(
      [](const HttpRequest&) { return HttpReply::silence(); });
  std::atomic<bool> returned{false};
  // Neither thread locks this string: the client writes it, and the test reads it only after the
  // join. The starting value tells "never assigned" from the empty reply expected.
  std::string got = "unset";
  std::thread client([&] {
    got = exchange(server->port(), kGet);
    returned = true;
  });
  ASSERT_TRUE(server->wait_for_requests(1, 5s));
  // Leaves time for an unwanted reply or close to reach the client before the flag is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  const auto start = std::chrono::steady_clock::now();
  // Has to come before the join, because the client sits in recv until its connection is closed.
  server->stop();
  client.join();
  EXPECT_EQ(got, "");
  // Below the client's own 10 s receive time-out, so that time-out cannot pass for the server's
  // stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpTestServer, StopsByItselfAfterItsLifetime) {
  HttpTestServerOptions options;
  options.lifetime = 200ms;
  HttpTestServer server([](const HttpRequest&) { return HttpReply::silence(); }, options);
  const auto start = std::chrono::steady_clock::now();
  // Blocks until the lifetime runs out and the server drops the silent connection.
  EXPECT_EQ(exchange(server.port(), kGet), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // stop() is not called in this test, so the server must have reached this state by itself.
  EXPECT_TRUE(server.stopped());
}

}  // namespace
}  // namespace kelv::testing
