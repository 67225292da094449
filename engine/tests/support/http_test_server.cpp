/*
 * Runs a small HTTP server inside the test process that records requests and answers them as a
 * handler says, including replies that are broken, slow or endless. One thread accepts, each
 * connection gets its own thread that serves a single request, and another thread stops the server
 * once its lifetime is over. The mutex guards the handler, the recorded requests and the
 * connection list. Stopping sets a flag, writes one byte to a pipe to wake the polls, and notifies
 * the condition variable to wake the timed waits; stop() then joins the threads before it closes
 * the descriptors.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace kelv::testing {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// Changes ASCII letters only, so header names compare the same under any locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Writes everything; false when the peer went away.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Chunk sizes are written in hexadecimal: 26 bytes become "1a".
std::string hex(std::size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", n);
  return buffer;
}

}  // namespace

// Ignores case and returns the first match. An absent header and an empty one both give "", so use
// has_header to tell them apart.
std::string HttpRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return true;
  }
  return false;
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

HttpReply HttpReply::json(int status, std::string json_text) {
  return text(status, std::move(json_text), "application/json");
}

HttpReply HttpReply::empty(int status) {
  HttpReply reply;
  reply.status = status;
  return reply;
}

HttpReply HttpReply::raw(std::string bytes) {
  HttpReply reply;
  reply.kind = Kind::Raw;
  reply.raw_bytes = std::move(bytes);
  return reply;
}

HttpReply HttpReply::chunked(int status, std::vector<std::string> pieces, std::string content_type) {
  HttpReply reply;
  reply.status = status;
  // Set explicitly so that an empty list of pieces still produces a chunked reply, made of the
  // final chunk alone.
  reply.chunked_body = true;
  reply.chunks = std::move(pieces);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

HttpReply HttpReply::silence() {
  HttpReply reply;
  reply.kind = Kind::Silence;
  return reply;
}

HttpReply HttpReply::close_mid_status_line() {
  HttpReply reply;
  reply.kind = Kind::CloseMidStatusLine;
  return reply;
}

HttpReply HttpReply::close_before_reply() {
  HttpReply reply;
  reply.kind = Kind::CloseBeforeReply;
  return reply;
}

HttpReply HttpReply::flood(std::string prefix, std::string filler, std::size_t total_bytes) {
  HttpReply reply;
  reply.kind = Kind::Flood;
  reply.raw_bytes = std::move(prefix);
  reply.flood_filler = std::move(filler);
  // The total includes the prefix: a 10 byte prefix with a total of 100 leaves 90 bytes of filler.
  reply.flood_bytes = total_bytes;
  return reply;
}

// Appends without replacing, so a Content-Type given here is sent besides the one text() has set.
// Like the other modifiers it works on a temporary and moves it on, which allows chaining after a
// factory call.
HttpReply HttpReply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

HttpReply HttpReply::with_delay(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

HttpReply HttpReply::with_chunk_delay(std::chrono::milliseconds d) && {
  chunk_delay = d;
  return std::move(*this);
}

HttpReply HttpReply::without_content_length() && {
  content_length = false;
  return std::move(*this);
}

HttpReply HttpReply::keep_open() && {
  stay_open = true;
  return std::move(*this);
}

HttpTestServer::HttpTestServer(HttpHandler handler, HttpTestServerOptions options)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // A colon occurs in IPv6 literals but not in IPv4 ones, so it selects the address family.
  const bool v6 = options_.host.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(options_.port);
    if (::inet_pton(AF_INET6, options_.host.c_str(), &addr.sin6_addr) != 1) {
      ::close(listen_fd_);
      throw std::runtime_error("test server: bad host " + options_.host);
    }
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
      ::close(listen_fd_);
      throw std::runtime_error("test server: bad host " + options_.host);
    }
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(listen_fd_, 512) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error("test server: bind/listen on " + options_.host + " failed: " +
                             std::strerror(err));
  }
  // Asks for the bound address because with port 0 the system picks the port; port_ then holds the
  // real one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: pipe failed");
  }
  // Threads start last, when the socket, the port and the pipe they use are in place and no later
  // setup step can throw past a running accept thread.
  accept_thread_ = std::thread([this] { accept_loop(); });
  lifetime_thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, options_.lifetime, [this] { return stopping_.load(); });
    lock.unlock();
    // The exchange lets just one of this thread and stop() see false, so the wake byte is written
    // once. This path joins nothing and closes nothing; that remains for stop().
    if (!stopping_.exchange(true)) {
      std::fprintf(stderr, "http test server on port %u stopped after its lifetime\n",
                   static_cast<unsigned>(port_));
      char byte = 'x';
      [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
      cv_.notify_all();
    }
  });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::base_url() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return std::string("http://") + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
         std::to_string(port_);
}

std::string HttpTestServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// Takes effect for requests that have not yet copied the handler; one already being answered keeps
// the old one.
void HttpTestServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if the limit passes first. Stopping the server wakes this wait but does not end
  // it, since the predicate looks at the number of requests alone.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpTestServer::stop() {
  // Repeated calls, such as an explicit stop followed by the destructor, do the work once, and a
  // concurrent caller waits until it is done. A handler must not call this, because its own thread
  // is among those joined.
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the flag cannot change between a waiter's check and its sleep,
      // which would lose the notification.
      if (!stopping_.exchange(true)) {
        char byte = 'x';
        [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
      }
    }
    cv_.notify_all();
    // The accept thread goes first: once it has ended, no connection can be added after the list
    // is taken below.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (lifetime_thread_.joinable()) lifetime_thread_.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex_);
      // Taken out of the shared list so the joins run without the mutex, which connection threads
      // may still need in order to finish.
      connections.swap(connections_);
    }
    for (auto& c : connections) {
      if (c->thread.joinable()) c->thread.join();
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
  });
}

// True when the server is stopping, false when the full time has passed.
bool HttpTestServer::wait_or_stop(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpTestServer::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock. `done` is the last thing a connection thread sets, so these joins
  // hardly wait.
  for (auto& c : finished) c->thread.join();
}

void HttpTestServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // The one second limit lets finished connections be reaped even when no new client arrives.
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) break;
    reap_finished();
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    // Held from the check until the connection is in the list, so a stop either is seen here or
    // finds the connection there to join.
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // `raw` stays valid because the Connection is destroyed only after its thread has been joined.
    connection->thread = std::thread([this, fd, raw] {
      serve(fd);
      ::close(fd);
      raw->done.store(true);
    });
    connections_.push_back(std::move(connection));
  }
}

void HttpTestServer::serve(int fd) {
  // Reads until `want` bytes are buffered or the head is complete; false on
  // end of stream, error or stop.
  std::string buffer;
  auto read_more = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    for (;;) {
      // Waits without a limit for a silent client; the wake pipe is what releases it. The wake
      // byte is not read anywhere, so the pipe stays readable and wakes every connection that
      // polls it.
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so the buffer can pass the limit by up to one 16384
    // byte read. An incomplete head closes the connection without a reply and is not recorded.
    if (buffer.size() > kMaxHead || !read_more()) return;
  }

  HttpRequest request;
  request.raw_head = buffer.substr(0, head_end + 4);
  {
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1", a is 3 and b is 10, so the target is the 6 characters from 4,
    // "/a?b=1", later split into path "/a" and query "b=1". Without a second space the rest of the
    // line is the target and the version is left as it was.
    std::size_t a = first.find(' ');
    std::size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
    if (a != std::string_view::npos) {
      request.method = std::string(first.substr(0, a));
      request.target = std::string(first.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
      if (b != std::string_view::npos) request.version = std::string(first.substr(b + 1));
    } else {
      request.method = std::string(first);
    }
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // Names keep their case and repeated headers stay separate entries in order of arrival. A
        // line without a colon is skipped.
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     trim(line.substr(colon + 1)));
      }
      pos = end + 2;
    }
  }
  std::size_t body_start = head_end + 4;
  // Stays 0 when Content-Length is missing or is not a number, and the body is then empty.
  std::size_t length = 0;
  if (request.has_header("Content-Length")) {
    try {
      length = static_cast<std::size_t>(std::stoull(request.header("Content-Length")));
    } catch (const std::exception&) {
      length = 0;
    }
  }
  while (buffer.size() < body_start + length) {
    // A body cut short by the client is still recorded and answered, with the bytes that came.
    if (!read_more()) break;
  }
  request.body = buffer.substr(body_start, length);

  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so wait_for_requests can return while the reply is still
    // pending. The handler is copied so that it runs without the lock and may itself call
    // requests() or set_handler().
    requests_.push_back(request);
    handler = handler_;
  }
  request_count_.fetch_add(1);
  cv_.notify_all();

  const std::size_t now = in_flight_.fetch_add(1) + 1;
  std::size_t seen = max_in_flight_.load();
  // Raises the maximum without a lock. A failed exchange reloads `seen`: with now 3 and seen 2,
  // the loop ends once 3 is stored or another thread has stored 3 or more.
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  // Lowers the count on each of the returns below, so a request counts as in flight until its
  // reply is sent or given up.
  struct Leave {
    std::atomic<std::size_t>& counter;
    ~Leave() { counter.fetch_sub(1); }
  } leave{in_flight_};

  HttpReply reply;
  if (handler) {
    try {
      reply = handler(request);
    } catch (const std::exception& e) {
      reply = HttpReply::text(500, std::string("handler threw: ") + e.what());
    }
  } else {
    reply = HttpReply::text(200, "ok");
  }

  // Applies to each kind of reply, even one that only closes. A stop during the delay ends the
  // connection with nothing sent.
  if (reply.delay.count() > 0 && wait_or_stop(reply.delay)) return;

  switch (reply.kind) {
    case HttpReply::Kind::Silence:
      // Holds the connection open without a byte; in practice the wait ends when the server stops.
      wait_or_stop(std::chrono::hours(24 * 365));
      return;
    case HttpReply::Kind::CloseBeforeReply:
      return;
    case HttpReply::Kind::CloseMidStatusLine:
      send_all(fd, "HTTP/1.1 2");
      ::shutdown(fd, SHUT_WR);
      return;
    case HttpReply::Kind::Raw:
      send_all(fd, reply.raw_bytes);
      if (reply.stay_open) {
        wait_or_stop(std::chrono::hours(24 * 365));
        return;
      }
      ::shutdown(fd, SHUT_WR);
      return;
    case HttpReply::Kind::Flood: {
      if (!send_all(fd, reply.raw_bytes)) return;
      std::string block;
      // Repeats the filler up to at least 64 KiB to save small sends. An empty filler leaves the
      // block empty, and then only the prefix goes out.
      while (!reply.flood_filler.empty() && block.size() < (std::size_t{64} << 10)) {
        block += reply.flood_filler;
      }
      for (std::size_t sent = reply.raw_bytes.size(); sent < reply.flood_bytes && !block.empty();) {
        // The last piece is cut to fit: with a 10 byte prefix, a total of 100000 and a block of
        // 65536, the sends are 65536 and then 34454 bytes.
        const std::size_t n = std::min(block.size(), reply.flood_bytes - sent);
        if (stopping_.load() || !send_all(fd, std::string_view(block).substr(0, n))) return;
        sent += n;
      }
      ::shutdown(fd, SHUT_WR);
      return;
    }
    case HttpReply::Kind::Normal:
      break;
  }

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_phrase(reply.status) : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // Chunked framing takes precedence: `body` and `content_length` are then ignored.
  const bool chunked = reply.chunked_body || !reply.chunks.empty();
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (reply.content_length) {
    // When this header is left out, the client can find the end of the body only by the connection
    // closing.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!chunked) {
    send_all(fd, head + reply.body);
    if (reply.stay_open) {
      wait_or_stop(std::chrono::hours(24 * 365));
      return;
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (!send_all(fd, head)) return;
  bool first = true;
  for (const auto& piece : reply.chunks) {
    // Pauses lie between pieces, not before the first: three pieces give two pauses, and an empty
    // piece counts too.
    if (!first && reply.chunk_delay.count() > 0 && wait_or_stop(reply.chunk_delay)) return;
    first = false;
    if (piece.empty()) continue;  // an empty piece would end the body early
    if (!send_all(fd, hex(piece.size()) + "\r\n" + piece + "\r\n")) return;
  }
  // The zero-sized chunk marks the body as complete. A stop or failed send above returns without
  // it, so the client can tell that the body was cut off.
  send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
}

}  // namespace kelv::testing
