// A scripted OpenAI-compatible chat-completions server on 127.0.0.1 for the
// benchmark's tests and bench scripts. It runs in the calling process (one
// thread per connection), so its timing and the client's share one clock.
//
//   MockChatScript script;
//   script.first_token_delay = 100ms; script.chunk_gap = 20ms; script.tokens = 10;
//   MockOpenAiServer server(script);
//   run the client against server.url() ("http://127.0.0.1:<port>/v1/chat/completions")
//   server.request_count(), server.max_in_flight(), server.bodies()
//
// A request whose JSON body says "stream": true gets an event stream (chunked,
// one chunk per event unless split_event; or, by `framing`, a body with a
// Content-Length or one that ends when the connection closes), otherwise one
// JSON reply with a Content-Length. The other modes script faults. The server stops in its
// destructor, on stop(), or by itself after `lifetime`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelv::testing {

struct MockUsage {
  std::uint64_t prompt = 5;
  std::uint64_t completion = 7;
  std::optional<std::uint64_t> total;  // absent: the key is left out
};

struct MockChatScript {
  enum class Framing {
    Chunked,  // Transfer-Encoding: chunked
    Length,   // Content-Length, the events still sent at their times
    Close,    // neither: the body ends when the connection closes
  };

  enum class Mode {
    Auto,              // streamed or plain, as the request asks
    ErrorJson,         // `status` with the JSON `error_body` and a Content-Length
    CloseBeforeReply,  // reads the request, closes without a byte
    CutInsideChunk,    // announces a chunk, sends part of it, closes
    BadSizeLine,       // `size_line` where the first chunk size belongs
    Hang,              // reads the request, never answers (until stop)
    Raw,               // writes `raw` as it is and closes
    Endless,           // `endless`: a reply that never ends
  };

  Mode mode = Mode::Auto;
  int status = 200;
  std::chrono::milliseconds first_token_delay{0};  // from the request to the first text
  std::chrono::milliseconds chunk_gap{0};          // between text events
  int tokens = 3;
  std::string token_text = "hi";
  bool role_delta_first = false;  // an event whose delta has an empty content, sent at once
  bool reasoning = false;         // text as "reasoning_content" instead of "content"
  bool split_event = false;       // every event written as two chunks
  bool chunk_extensions = false;  // size lines carry ";ext=1"
  std::optional<MockUsage> usage = MockUsage{};  // in an event after the text
  bool done = true;                              // "data: [DONE]" at the end
  std::vector<std::string> events;  // when set: exactly these data payloads
  std::string size_line = "zz";     // BadSizeLine
  std::string error_body = R"({"error":{"message":"no such model","code":404}})";
  std::string raw;  // Raw
  std::string content_type = "text/event-stream";
  Framing framing = Framing::Chunked;
  // A data payload sent after the text events, before the usage (an error a
  // server reports mid-stream, for example).
  std::optional<std::string> late_event;
  // After a reply with a known end the connection stays open until the
  // server stops, as a server that ignores "Connection: close" would.
  bool keep_open = false;
  // When set, a request waits (at most 5 s) until this many have once been in
  // flight together before its reply starts: shows how many a client runs at once.
  std::size_t hold_until_in_flight = 0;
  // Hang: when set, the request is answered as Auto would after this long
  // (what a client sees when it fails to give up on a hanging request).
  std::chrono::milliseconds hang_limit{0};
  // Endless: what the reply sends without end, until the client goes away.
  enum class Endless {
    Events,      // valid text events, chunked
    Line,        // one event line that never ends, chunked
    Chunk,       // one chunk announced as 60 MiB, its data a line without end
    HeaderLine,  // a header line that never ends
    Headers,     // header lines without end
    PlainBody,   // a JSON reply (no stream) with neither length nor end
  };
  Endless endless = Endless::Events;
};

class MockOpenAiServer {
 public:
  explicit MockOpenAiServer(MockChatScript script,
                            std::chrono::milliseconds lifetime = std::chrono::seconds(300),
                            std::uint16_t port = 0, bool keep_bodies = true);
  ~MockOpenAiServer();
  MockOpenAiServer(const MockOpenAiServer&) = delete;
  MockOpenAiServer& operator=(const MockOpenAiServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // the chat-completions URL
  std::string base_url() const;

  void set_script(MockChatScript script);

  std::size_t request_count() const;
  std::size_t max_in_flight() const;
  void reset_counters();
  std::vector<std::string> bodies() const;  // request bodies in arrival order

  void stop();
  // Blocks until the server has stopped (by stop() or its lifetime).
  void wait_stopped();

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::thread lifetime_thread_;
};

}  // namespace kelv::testing
