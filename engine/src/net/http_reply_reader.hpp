// The one reader of an HTTP/1.1 reply as it arrives, for every client of the
// engine: it finds the end of the head within the head's bounds, takes the
// body by its framing (to a Content-Length, through chunked framing, or to
// the end of the stream) and decides whether the body is whole. A body that
// ends before its Content-Length or its last chunk is a failure, whoever
// reads it. Interim replies (100, 102, 103) before the real one are skipped;
// a 204 or 304 reply has no body, whatever its head announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kelv {

// The status of a head's last "HTTP/" line (a head may repeat its status
// line, and the last one stands); 0 without one.
std::uint16_t http_last_status(std::string_view head);

// Where the decoded body goes when the reader does not hold it: each part as
// it arrives, and the end of each piece of it (a chunk's data, or a body
// without chunks at its end), so that a reader of text can decode a piece as
// if it came whole.
class HttpBodySink {
 public:
  virtual void body_part(std::string_view part) = 0;
  virtual void body_piece_end() = 0;

 protected:
  ~HttpBodySink() = default;
};

class HttpReplyReader {
 public:
  // The body is held, at most `limit` bytes of it; with a sink it goes there
  // instead and the limit counts what was handed on.
  explicit HttpReplyReader(HttpBodyLimit limit, HttpBodySink* sink = nullptr)
      : limit_(limit), sink_(sink) {}

  // Takes bytes that arrived; the failure text when the reply passes a bound
  // or breaks its framing, else "".
  std::string take(std::string_view piece);

  // The framing says the body is whole: nothing more needs to be read.
  bool complete() const;

  // At the end of the stream: the failure text when the body ended before
  // its framing says it is whole ("response body ended inside a chunk",
  // "response body ended early: got N of M bytes"), else "". After the last
  // chunk, an end inside the trailer loses nothing of the body. A body that
  // runs to the end of the stream ends its last piece here.
  std::string finish();

  // The last failure passed one of the reader's bounds (as opposed to a
  // broken framing).
  bool over_bound() const { return over_bound_; }

  bool head_done() const { return head_done_; }
  // The status of the reply read, by the same rule that tells an interim
  // head from the reply: its head's last "HTTP/" line. 0 before its head is
  // done.
  std::uint16_t status() const { return head_done_ ? http_last_status(head_) : 0; }
  // The head without its blank line; before the head is done, all bytes read.
  // With a sink, only the status lines and the Transfer-Encoding,
  // Content-Length and Content-Type lines after the first line are kept.
  std::string& head() { return head_; }
  // The body held (empty with a sink).
  std::string& body() { return body_; }
  // The decoded body bytes taken so far, held or handed on.
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  // Plain: to the Content-Length when there is one, else to the close.
  enum class Framing { Plain, Chunked };
  enum class ChunkState { SizeLine, Data, DataEnd, Trailer, Done };

  std::string scan_head();
  std::size_t head_line_length(std::size_t end) const;
  bool head_line_is_read(std::size_t start, std::size_t lf) const;
  bool head_line_may_be_read(std::size_t start) const;
  void read_framing();
  std::string take_body(std::string_view piece);
  std::string append_body(std::string_view bytes);
  void reserve_body(std::size_t more);
  void end_piece();
  bool take_line(std::string_view& piece, std::size_t max, const std::string& too_long,
                 std::string& error);
  std::string take_chunked(std::string_view piece);
  std::string bound(std::string text);

  HttpBodyLimit limit_;
  HttpBodySink* sink_;
  std::string head_;
  std::string interim_head_;  // the last interim reply's head, until another head
  std::size_t scanned_ = 0;     // head bytes already looked at
  std::size_t line_start_ = 0;  // where the current head line began
  std::size_t line_dropped_ = 0;  // bytes of the current head line not kept
  std::size_t head_end_ = 0;    // just after CR LF CR LF
  std::size_t head_seen_ = 0;   // head bytes of whole lines, kept or not
  bool after_crlf_ = false;     // the last whole line ended with CR LF
  bool head_done_ = false;
  bool over_bound_ = false;
  Framing framing_ = Framing::Plain;
  std::optional<std::uint64_t> length_;
  std::string body_;
  std::uint64_t body_bytes_ = 0;
  bool piece_open_ = false;  // body bytes of the current piece went to the sink
  ChunkState chunk_state_ = ChunkState::SizeLine;
  std::uint64_t chunk_left_ = 0;
  std::string line_;  // the framing line being gathered
};


}  // namespace kelv
