/*
 * Serves scripted chat-completions replies over plain loopback sockets, with control over timing,
 * framing and broken or endless output. One thread accepts connections and queues them, and
 * reusable workers take them, read one request each, copy the current script and send the reply
 * its mode asks for. The threads share one State, whose mutex guards the queue, the counters, the
 * script and the stop flag. stop() raises that flag, wakes whatever is waiting, shuts the open
 * sockets and returns once the workers have gone. The lifetime thread calls it when time runs out,
 * and the destructor calls it before it closes the descriptors.
 */
#include "bench/mock_openai_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelv::testing {

using Clock = std::chrono::steady_clock;

// Held by shared_ptr because the workers are detached, so the state lives until the last of them
// drops it. listen_fd and wake are set before any thread starts and are then read without the
// mutex.
struct MockOpenAiServer::State {
  std::mutex mutex;
  // Separate from `mutex`, because the accept thread may need that one to finish while stop() is
  // joining it.
  std::mutex join_mutex;
  // Signals a stop, a new request in flight and a worker's exit. Waiters have different
  // conditions, so it is notified with notify_all.
  std::condition_variable changed;
  std::condition_variable work;  // a connection waits in `accepted`
  MockChatScript script;
  bool keep_bodies = true;
  bool stopping = false;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  // Connections accepted and not yet closed, including those still queued. stop() goes through it
  // to unblock workers stuck in recv or send.
  std::set<int> open_fds;
  std::deque<int> accepted;  // connections waiting for a worker
  std::size_t idle_workers = 0;
  // Counts workers from the decision to start one, before the thread exists, until just before it
  // returns. stop() waits for 0.
  std::size_t active_threads = 0;
  std::size_t requests = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::vector<std::string> bodies;

  // Sleeps until `when` or the stop; true when stopping.
  bool sleep_until(Clock::time_point when) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form returns the flag itself, so a spurious wake-up goes back to sleep and a
    // deadline that has passed returns at once.
    return changed.wait_until(lock, when, [&] { return stopping; });
  }
};

namespace {

using State = MockOpenAiServer::State;

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so `done` marks where to go on. MSG_NOSIGNAL turns a
    // vanished peer into an error return; otherwise SIGPIPE could end the whole process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Reads the head and a Content-Length body; false when the peer went away.
bool read_request(int fd, std::string& body) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Header names are case-insensitive, so the search runs on a lowered copy. The body is cut from
  // the untouched data below.
  const std::string head = lower(data.substr(0, head_end));
  std::size_t length = 0;
  const std::size_t at = head.find("\r\ncontent-length:");
  // The 17 is the length of "\r\ncontent-length:", and strtoul skips the space after it. The
  // leading line break keeps a header such as "X-Content-Length" from matching. Without the
  // header, length stays 0 and the body is whatever arrived along with the head.
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  body = data.substr(head_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A client that closes early ends up here, and so does stop(), whose shutdown makes a blocked
    // recv return.
    if (n <= 0) return false;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string chunk(const std::string& data, bool extension) {
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes of data give "1a". Empty data would give "0", which ends
  // the whole body, so callers must not pass it.
  std::snprintf(size, sizeof size, "%zx", data.size());
  std::string out = size;
  if (extension) out += ";ext=1";
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

std::string text_event(const MockChatScript& script) {
  nlohmann::json delta = nlohmann::json::object();
  delta[script.reasoning ? "reasoning_content" : "content"] = script.token_text;
  nlohmann::json event = {{"id", "chatcmpl-mock"},
                          {"object", "chat.completion.chunk"},
                          {"model", "mock"},
                          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}}})}};
  return event.dump();
}

std::string usage_json(const MockUsage& usage) {
  nlohmann::json u = {{"prompt_tokens", usage.prompt}, {"completion_tokens", usage.completion}};
  // An unset total leaves the member out instead of sending a zero.
  if (usage.total) u["total_tokens"] = *usage.total;
  return u.dump();
}

// Marks the end of a request's time in flight; called just before its last
// bytes leave, so that a client that has read them never sees it still counted.
struct InFlight {
  State& state;
  bool done = false;
  void finish() {
    // The flag makes a second call harmless: the senders call finish() themselves, and the
    // destructor calls it again.
    if (done) return;
    done = true;
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.in_flight;
  }
  // Covers the paths that return early, such as a failed send or a stop during a delay, which
  // would otherwise leave the count too high.
  ~InFlight() { finish(); }
};

// Holds a finished connection open until the server stops.
void keep_open(State& state, const MockChatScript& script) {
  // The 24 hours are only a cap; a stop ends the sleep at once.
  if (script.keep_open) state.sleep_until(Clock::now() + std::chrono::hours(24));
}

void serve_stream(State& state, int fd, const MockChatScript& script, Clock::time_point t0,
                  InFlight& flight) {
  using Framing = MockChatScript::Framing;
  auto event = [](const std::string& payload) { return "data: " + payload + "\n\n"; };
  // The body in three parts: what leaves at once, one text event per token
  // (each sent on its own at its time), and the tail.
  std::string first;
  std::string tail;
  const std::string text = event(text_event(script));
  int tokens = 0;
  // A scripted event list replaces the whole body: no role delta, tokens, late event, usage or
  // [DONE] is added. `tokens` stays 0, so the reply leaves in a single send.
  if (!script.events.empty()) {
    for (const auto& payload : script.events) first += event(payload);
  } else {
    if (script.role_delta_first) {
      first += event(
          R"({"id":"chatcmpl-mock","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
    }
    tokens = script.tokens;
    if (script.late_event) tail += event(*script.late_event);
    if (script.usage) {
      tail += event(R"({"id":"chatcmpl-mock","choices":[],"usage":)" + usage_json(*script.usage) +
                    "}");
    }
    if (script.done) tail += event("[DONE]");
  }

  std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " +
                     reason_of(script.status) + "\r\nContent-Type: " + script.content_type + "\r\n";
  if (script.framing == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (script.framing == Framing::Length) {
    // `framed` leaves the data unchanged unless the framing is chunked, so these sizes match what
    // is sent. With 100 bytes first, 3 tokens of 90 and a tail of 50, the length is 420.
    const std::size_t length =
        first.size() + static_cast<std::size_t>(tokens) * text.size() + tail.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  // Chunked: one chunk per event (two when split_event).
  auto framed = [&](const std::string& data) {
    if (script.framing != Framing::Chunked || data.empty()) return data;
    std::string out;
    for (std::size_t at = 0; at < data.size();) {
      // Relies on the data ending in a blank line, which `event` guarantees. For "data: a\n\ndata:
      // b\n\n" the cuts fall at 9 and 18, giving one chunk per event.
      const std::size_t end = data.find("\n\n", at) + 2;
      const std::string one = data.substr(at, end - at);
      if (!script.split_event) {
        out += chunk(one, script.chunk_extensions);
      } else {
        // Cuts inside the event, so a client has to join chunks before it looks for lines: the 9
        // bytes of "data: a\n\n" become "data" and ": a\n\n".
        const std::size_t half = one.size() / 2;
        out += chunk(one.substr(0, half), script.chunk_extensions) +
               chunk(one.substr(half), script.chunk_extensions);
      }
      at = end;
    }
    return out;
  };

  std::string end = framed(tail);
  // The zero-size chunk travels in the same send as the tail, so finish() can come before both.
  if (script.framing == Framing::Chunked) end += "0\r\n\r\n";
  if (tokens == 0) {
    flight.finish();
    if (send_all(fd, head + framed(first) + end)) keep_open(state, script);
    return;
  }
  if (!send_all(fd, head + framed(first))) return;
  const std::string framed_text = framed(text);
  for (int i = 0; i < tokens; ++i) {
    // Due times count from t0, not from the previous send, so delays do not add up. With a first
    // delay of 100 ms and a gap of 20 ms, token 3 is due at 160 ms; a token already late goes out
    // at once.
    const auto when = t0 + script.first_token_delay + i * script.chunk_gap;
    if (Clock::now() < when && state.sleep_until(when)) return;
    if (!send_all(fd, framed_text)) return;
  }
  // Only the tail is left, so the request leaves the count now. A client that has read the end and
  // sends its next request is then not counted twice.
  flight.finish();
  if (send_all(fd, end)) keep_open(state, script);
}

void serve_plain(State& state, int fd, const MockChatScript& script, Clock::time_point t0,
                 InFlight& flight) {
  const auto when = t0 + script.first_token_delay;
  // The whole reply waits for the first-token delay only; chunk_gap plays no part without
  // streaming.
  if (Clock::now() < when && state.sleep_until(when)) return;
  std::string content;
  for (int i = 0; i < script.tokens; ++i) content += script.token_text;
  nlohmann::json reply = {
      {"id", "chatcmpl-mock"},
      {"object", "chat.completion"},
      {"choices", nlohmann::json::array(
                      {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  std::string body = reply.dump();
  if (script.usage) {
    // Drops the closing brace so that the usage can be added as the last member: {"a":1} becomes
    // {"a":1,"usage":{...}}.
    body.pop_back();
    body += ",\"usage\":" + usage_json(*script.usage) + "}";
  }
  flight.finish();
  if (!send_all(fd, "HTTP/1.1 " + std::to_string(script.status) + " " + reason_of(script.status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
    return;
  }
  keep_open(state, script);
}

// Sends blocks of `unit` until the client goes away or the server stops.
void send_forever(State& state, int fd, const std::string& unit) {
  // Repeats whole units up to at least 64 KiB, so one send carries many and no unit is cut where
  // blocks meet. A 4096-byte chunk takes 4104 bytes with its framing, so 16 of them make 65664.
  // `unit` must not be empty, or this loop would not end.
  std::string block;
  while (block.size() < (std::size_t{64} << 10)) block += unit;
  for (;;) {
    {
      // Checked between blocks. A send that is blocked on a slow client is released by the
      // shutdown in stop().
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping) return;
    }
    if (!send_all(fd, block)) return;
  }
}

// Each kind leaves a different part without an end, so a client's limits can be tried one at a
// time: the event list, one line, one chunk, one header, the header block or an unframed body.
void serve_endless(State& state, int fd, MockChatScript::Endless endless) {
  using Endless = MockChatScript::Endless;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n";
  const std::string text =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n";
  switch (endless) {
    case Endless::Events:
      if (send_all(fd, head)) send_forever(state, fd, chunk(text, false));
      break;
    case Endless::Line:
      if (send_all(fd, head + chunk("data: {\"x\":\"", false))) {
        // Every chunk is complete and well formed; only the line inside never reaches its newline.
        send_forever(state, fd, chunk(std::string(4096, 'x'), false));
      }
      break;
    case Endless::Chunk:
      // Announces a single chunk of hex 3c00000, or 62914560 bytes (60 MiB), and fills it without
      // the line break that would close it.
      if (send_all(fd, head + "3c00000\r\ndata: {\"x\":\"")) {
        send_forever(state, fd, std::string(4096, 'x'));
      }
      break;
    case Endless::HeaderLine:
      if (send_all(fd, "HTTP/1.1 200 OK\r\nX-Long: ")) send_forever(state, fd, "x");
      break;
    case Endless::Headers:
      if (send_all(fd, "HTTP/1.1 200 OK\r\n")) send_forever(state, fd, "X-More: xxxxxxxx\r\n");
      break;
    case Endless::PlainBody:
      if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                       "close\r\n\r\n{\"choices\":[")) {
        send_forever(state, fd, "[],");
      }
      break;
  }
}

void serve_connection(State& state, int fd) {
  std::string body;
  if (!read_request(fd, body)) return;
  // Taken once the request has been read in full, so the scripted delays do not include the
  // client's upload time.
  const auto t0 = Clock::now();
  MockChatScript script;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A copy, so set_script during a reply affects later requests and not this one.
    script = state.script;
    ++state.requests;
    ++state.in_flight;
    if (state.in_flight > state.max_in_flight) state.max_in_flight = state.in_flight;
    if (state.keep_bodies) state.bodies.push_back(body);
  }
  // Lets requests held just below look at the new peak.
  state.changed.notify_all();
  if (script.hold_until_in_flight > 0) {
    std::unique_lock<std::mutex> lock(state.mutex);
    // Tests the peak and not the current count, so the gate stays open once it has been reached.
    // With a value of 3, two requests wait and the third raises the peak to 3 and releases them
    // all. After 5 seconds the reply goes ahead anyway.
    state.changed.wait_until(lock, t0 + std::chrono::seconds(5), [&] {
      return state.stopping || state.max_in_flight >= script.hold_until_in_flight;
    });
  }
  bool stream = false;
  // With exceptions turned off, a malformed body gives a value that is not an object, so it gets
  // the plain reply like a request without "stream".
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_object() && request.contains("stream") && request["stream"].is_boolean()) {
    stream = request["stream"].get<bool>();
  }
  // Takes over the in_flight increment made above. A return added between the two would leave the
  // count raised for good.
  InFlight flight{state};
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n";
  switch (script.mode) {
    case MockChatScript::Mode::Auto:
      if (stream) {
        serve_stream(state, fd, script, t0, flight);
      } else {
        serve_plain(state, fd, script, t0, flight);
      }
      break;
    case MockChatScript::Mode::ErrorJson:
      flight.finish();
      send_all(fd, "HTTP/1.1 " + std::to_string(script.status) + " " + reason_of(script.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(script.error_body.size()) + "\r\nConnection: close\r\n\r\n" +
                       script.error_body);
      break;
    case MockChatScript::Mode::CloseBeforeReply:
      // Nothing is sent; the worker closes the socket when this function returns.
      break;
    case MockChatScript::Mode::CutInsideChunk:
      flight.finish();
      // The size line promises hex 40, or 64 bytes, but 27 follow before the connection closes.
      send_all(fd, chunked_head + "40\r\ndata: {\"choices\":[{\"delta\":");
      break;
    case MockChatScript::Mode::BadSizeLine:
      flight.finish();
      // The event is 14 bytes long, so only a size_line of value hex e would describe it
      // correctly.
      send_all(fd, chunked_head + script.size_line + "\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
      break;
    case MockChatScript::Mode::Hang: {
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (script.hang_limit.count() > 0) {
          // True means a stop, and no reply is sent. After the limit the normal reply follows,
          // still timed from t0, so tokens that came due during the hang leave at once.
          if (state.changed.wait_until(lock, t0 + script.hang_limit,
                                       [&] { return state.stopping; })) {
            break;
          }
        } else {
          state.changed.wait(lock, [&] { return state.stopping; });
          break;
        }
      }
      if (stream) {
        serve_stream(state, fd, script, t0, flight);
      } else {
        serve_plain(state, fd, script, t0, flight);
      }
      break;
    }
    case MockChatScript::Mode::Endless:
      // The reply has no end, so the request leaves the count before it begins.
      flight.finish();
      serve_endless(state, fd, script.endless);
      break;
    case MockChatScript::Mode::Raw:
      flight.finish();
      send_all(fd, script.raw);
      break;
  }
}

// Workers stay for the next connection, so that a connection waits for a
// wake-up, not for a new thread.
void worker_loop(const std::shared_ptr<State>& state) {
  for (;;) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      // Counted under the same lock as the wait, so accept_loop sees a true number when it decides
      // whether to start another worker.
      ++state->idle_workers;
      state->work.wait(lock, [&] { return state->stopping || !state->accepted.empty(); });
      --state->idle_workers;
      // An empty queue after the wait means a stop. The count drops and the notice goes out under
      // the lock, since stop() may return as soon as it sees 0.
      if (state->accepted.empty()) {
        --state->active_threads;
        state->changed.notify_all();
        return;
      }
      fd = state->accepted.front();
      state->accepted.pop_front();
    }
    serve_connection(*state, fd);
    // Erasing and closing share one lock with the sweep in stop(). Otherwise the descriptor number
    // could be closed and reused, and stop() would shut down an unrelated one.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open_fds.erase(fd);
    ::close(fd);
  }
}

void accept_loop(const std::shared_ptr<State>& state) {
  for (;;) {
    // The second entry is the pipe that stop() writes to; without it this thread would sleep in
    // poll until the next connection.
    pollfd fds[2] = {{state->listen_fd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, so small events leave at their scripted time instead of being
    // gathered.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool spawn = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // A connection accepted while stop() ran would miss its sweep and leave a worker blocked, so
      // it is closed here.
      if (state->stopping) {
        ::close(fd);
        return;
      }
      state->open_fds.insert(fd);
      state->accepted.push_back(fd);
      // Compares with the whole queue, because a woken worker still counts as idle until it gets
      // the mutex. With one idle worker, the first connection starts no thread; a second that
      // arrives before the worker wakes makes the queue 2, and one is started.
      if (state->idle_workers < state->accepted.size()) {
        spawn = true;
        ++state->active_threads;
      }
    }
    state->work.notify_one();
    if (!spawn) continue;
    try {
      std::thread([state] { worker_loop(state); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->active_threads;  // an existing worker takes the connection later
    }
  }
}

}  // namespace

MockOpenAiServer::MockOpenAiServer(MockChatScript script, std::chrono::milliseconds lifetime,
                                   std::uint16_t port, bool keep_bodies)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->keep_bodies = keep_bodies;
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(state_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listen_fd, 1024) != 0) {
    throw std::runtime_error(std::string("mock server bind/listen failed: ") + std::strerror(errno));
  }
  // Reads back the real port, which matters when `port` is 0 and the kernel picked one.
  socklen_t length = sizeof address;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([state = state_] { accept_loop(state); });
  // Captures `this`, unlike the accept thread, so the destructor must join it before the members
  // go. A true result means somebody else has already stopped the server.
  lifetime_thread_ = std::thread([this, lifetime] {
    if (state_->sleep_until(Clock::now() + lifetime)) return;
    stop();
  });
}

MockOpenAiServer::~MockOpenAiServer() {
  // stop() joins the accept thread, which polls these descriptors, so they are closed only
  // afterwards. The lifetime thread is joined here and not in stop(), because it calls stop()
  // itself and cannot join itself.
  stop();
  if (lifetime_thread_.joinable()) lifetime_thread_.join();
  ::close(state_->listen_fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

// May be called repeatedly and from several threads; every call returns only when the workers have
// gone. A worker must not call it, as it would wait for its own exit.
void MockOpenAiServer::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stopping) {
      state_->stopping = true;
      // The byte is never read, so the pipe stays readable and the accept thread sees it even if
      // it is busy at this moment.
      const char byte = 1;
      (void)!::write(state_->wake[1], &byte, 1);
      // Shutdown rather than close: it unblocks recv and send, while the worker that owns the
      // descriptor still closes it.
      for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
      // No worker has taken these, so nobody else would close them.
      for (int fd : state_->accepted) {
        state_->open_fds.erase(fd);
        ::close(fd);
      }
      state_->accepted.clear();
    }
  }
  state_->changed.notify_all();
  state_->work.notify_all();
  {
    // Only one caller joins; the others wait for the connections below.
    std::lock_guard<std::mutex> guard(state_->join_mutex);
    // Once this thread has ended, no new worker can start, so the count awaited below can only
    // fall.
    if (accept_thread_.joinable()) accept_thread_.join();
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->active_threads == 0; });
}

// Only waits: the stop has to come from the lifetime thread or from another caller of stop().
void MockOpenAiServer::wait_stopped() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stopping && state_->active_threads == 0; });
}

std::string MockOpenAiServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The path is there for the client's sake; read_request ignores the request line, so any path gets
// the same reply.
std::string MockOpenAiServer::url() const { return base_url() + "/v1/chat/completions"; }

void MockOpenAiServer::set_script(MockChatScript script) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script = std::move(script);
}

// Counts requests read in full, so a connection that closes before that is left out.
std::size_t MockOpenAiServer::request_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::size_t MockOpenAiServer::max_in_flight() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->max_in_flight;
}

void MockOpenAiServer::reset_counters() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requests = 0;
  // Starts from the requests still running, not from 0: with two in flight, the new peak is at
  // least 2.
  state_->max_in_flight = state_->in_flight;
  state_->bodies.clear();
}

// Returns a copy made under the lock, in the order the requests were recorded. It is empty when
// the server was built without keep_bodies.
std::vector<std::string> MockOpenAiServer::bodies() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->bodies;
}

}  // namespace kelv::testing
