// A scriptable HTTP/1.1 server for tests, running in the test process on a
// loopback address with an ephemeral port.
//
// Use:
//
//   #include "support/http_test_server.hpp"
//   using kelv::testing::HttpTestServer;
//   using kelv::testing::HttpReply;
//   using kelv::testing::HttpRequest;
//
//   HttpTestServer server([](const HttpRequest& req) {
//     if (req.path == "/health") return HttpReply::text(200, "ok");
//     return HttpReply::text(404, "not found");
//   });
//   std::string url = server.url("/health");   // "http://127.0.0.1:<port>/health"
//   ... run the code under test against url ...
//   EXPECT_EQ(server.request_count(), 1u);
//   EXPECT_EQ(server.requests()[0].method, "GET");
//
// One thread accepts; every connection gets its own thread, reads one request
// (head, then a Content-Length body), calls the handler and writes the reply,
// then closes the connection (every reply says "Connection: close").
// The handler may run on several threads at once; it must be thread-safe
// (copying captured values or using atomics is enough for most tests).
//
// Replies (HttpReply):
//   HttpReply::text(status, body, content_type)   status line, headers, body
//   HttpReply::json(status, json_text)             Content-Type application/json
//   HttpReply::empty(status)                       no body, Content-Length: 0
//   HttpReply::raw(bytes)                          the bytes written as they are
//   HttpReply::chunked(status, {pieces}, type)     Transfer-Encoding: chunked
//   HttpReply::silence()                           accept and read, never answer
//                                                  (until the server stops)
//   HttpReply::close_mid_status_line()             writes "HTTP/1.1 2" and closes
//   HttpReply::close_before_reply()                closes without writing
//   HttpReply::flood(prefix, filler, total)        the prefix, then the filler
//                                                  over and over until `total`
//                                                  bytes or the peer goes away
// Modifiers: .with_header(name, value), .with_delay(ms) (waits before
// answering), .with_chunk_delay(ms) (waits before each chunk after the first),
// .without_content_length(), .keep_open() (after a normal or raw reply the
// connection stays open until the server stops, as a server that ignores
// "Connection: close" would).
//
// The server stops in its destructor, on stop(), or by itself after
// `lifetime` (default 300 s) so that a stuck test cannot hang forever.
// Stopping wakes every delayed or silent connection and closes it.
// Counters: request_count() (requests whose head was read), max_in_flight()
// (the highest number of requests being handled at the same time: from the
// end of reading the request to the end of the reply), requests() (copies of
// every request seen, in arrival order).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelv::testing {

struct HttpRequest {
  std::string method;
  std::string target;   // the request target as sent (path with query)
  std::string path;     // target without "?query"
  std::string query;    // text after the first "?" (empty when none)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw_head;  // the head bytes up to and including CR LF CR LF

  // The first header of that name (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpReply {
  enum class Kind { Normal, Raw, Silence, CloseMidStatusLine, CloseBeforeReply, Flood };

  Kind kind = Kind::Normal;
  int status = 200;
  std::string reason;  // empty: a standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // non-empty or `chunked`: chunked framing
  bool chunked_body = false;
  bool content_length = true;  // add Content-Length for a non-chunked body
  std::string raw_bytes;       // Kind::Raw; the prefix of Kind::Flood
  std::string flood_filler;    // Kind::Flood
  std::size_t flood_bytes = 0;  // Kind::Flood: all bytes, the prefix included
  bool stay_open = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds chunk_delay{0};

  static HttpReply text(int status, std::string body = "",
                        std::string content_type = "text/plain");
  static HttpReply json(int status, std::string json_text);
  static HttpReply empty(int status);
  static HttpReply raw(std::string bytes);
  static HttpReply chunked(int status, std::vector<std::string> pieces,
                           std::string content_type = "text/plain");
  static HttpReply silence();
  static HttpReply close_mid_status_line();
  static HttpReply close_before_reply();
  static HttpReply flood(std::string prefix, std::string filler, std::size_t total_bytes);

  HttpReply with_header(std::string name, std::string value) &&;
  HttpReply with_delay(std::chrono::milliseconds d) &&;
  HttpReply with_chunk_delay(std::chrono::milliseconds d) &&;
  HttpReply without_content_length() &&;
  HttpReply keep_open() &&;  // sets stay_open
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpTestServerOptions {
  std::string host = "127.0.0.1";  // a numeric loopback address ("::1" works too)
  std::uint16_t port = 0;          // 0: ephemeral
  std::chrono::milliseconds lifetime{300000};
};

class HttpTestServer {
 public:
  // Without a handler every request gets 200 "ok".
  explicit HttpTestServer(HttpHandler handler = {}, HttpTestServerOptions options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  // "http://127.0.0.1:<port>" (IPv6 hosts in brackets).
  std::string base_url() const;
  // base_url() + path (path should start with "/").
  std::string url(std::string_view path = "/") const;

  // Replaces the handler for requests that arrive from now on.
  void set_handler(HttpHandler handler);

  std::size_t request_count() const { return request_count_.load(); }
  std::size_t max_in_flight() const { return max_in_flight_.load(); }
  std::size_t in_flight() const { return in_flight_.load(); }
  std::vector<HttpRequest> requests() const;
  // Waits until at least `count` requests have been read, at most `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Stops accepting, wakes delayed and silent connections, joins all threads.
  // Safe to call more than once.
  void stop();
  bool stopped() const { return stopping_.load(); }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(int fd);
  // Waits up to `d` or until the server stops; true when it is stopping.
  bool wait_or_stop(std::chrono::milliseconds d);
  void reap_finished();

  HttpTestServerOptions options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  HttpHandler handler_;
  std::vector<HttpRequest> requests_;
  std::list<std::unique_ptr<Connection>> connections_;

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> request_count_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
  std::thread accept_thread_;
  std::thread lifetime_thread_;
  std::once_flag stop_once_;
};

}  // namespace kelv::testing
