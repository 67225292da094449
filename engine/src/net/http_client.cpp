#include "net/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "core/options.hpp"
#include "net/socket_send.hpp"
#include "net/tcp_connect.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";

bool has_unsafe_byte(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Resolves, connects and sets the time-outs; the failure text on error.
ConnectOutcome open_exchange(const ParsedHttpUrl& url, std::uint64_t timeout_ms, const AddressResolver& resolve) {
  ResolveOutcome resolved = resolve(url.host, url.port);
  if (!resolved.error.empty()) return ConnectOutcome{UniqueFd(), resolved.error};
  if (resolved.addresses.empty()) return ConnectOutcome{UniqueFd(), "no address resolved"};
  ConnectOutcome connected = connect_with_timeout(resolved.addresses.front(), timeout_ms);
  if (!connected.fd) return connected;
  std::string error = set_socket_timeouts(connected.fd.get(), timeout_ms);
  if (!error.empty()) return ConnectOutcome{UniqueFd(), error};
  return connected;
}

// True when a Transfer-Encoding value lists the chunked coding.
bool lists_chunked(std::string_view value) {
  for (const auto& coding : split(value, ',')) {
    if (to_lower_ascii(trim_unicode(coding)) == "chunked") return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Follows a reply as it arrives: finds the end of its head within the head's
// bounds, then takes the body by its framing (to a Content-Length, through
// chunked framing, or to the end of the stream) within the body limit, and
// knows when the body is whole.
class ReplyReader {
 public:
  explicit ReplyReader(HttpBodyLimit limit) : limit_(limit) {}

  // Takes bytes that arrived; the failure text when the reply passes a bound
  // or breaks its framing, else "".
  std::string take(std::string_view piece) {
    if (head_done_) return take_body(piece);
    head_.append(piece);
    if (std::string error = scan_head(); !error.empty() || !head_done_) return error;
    const std::string rest = head_.substr(head_end_);  // the start of the body
    head_.resize(head_end_ - 4);
    if (head_.size() > kHttpMaxHeadBytes) return http_head_too_large_text();
    read_framing();
    return take_body(rest);
  }

  // The framing says the body is whole: nothing more needs to be read.
  bool complete() const {
    if (!head_done_) return false;
    if (framing_ == Framing::Chunked) return chunk_state_ == ChunkState::Done;
    return length_ && body_.size() == *length_;
  }

  // At the end of the stream: the failure text when the body ended before its
  // framing says it is whole, else "". After the last chunk, an end inside
  // the trailer loses nothing of the body.
  std::string finish() const {
    if (!head_done_) return "";
    if (framing_ == Framing::Chunked) {
      if (chunk_state_ == ChunkState::Trailer || chunk_state_ == ChunkState::Done) return "";
      return "response body ended inside a chunk";
    }
    if (length_ && body_.size() < *length_) {
      return "response body ended early: got " + std::to_string(body_.size()) + " of " +
             std::to_string(*length_) + " bytes";
    }
    return "";
  }

  bool head_done() const { return head_done_; }
  // The head without its blank line; before the head is done, all bytes read.
  std::string& head() { return head_; }
  std::string& body() { return body_; }

 private:
  // Plain: to the Content-Length when there is one, else to the close.
  enum class Framing { Plain, Chunked };
  enum class ChunkState { SizeLine, Data, DataEnd, Trailer, Done };

  std::string scan_head() {
    for (; scanned_ < head_.size(); ++scanned_) {
      if (head_[scanned_] != '\n') continue;
      if (scanned_ >= 3 && head_.compare(scanned_ - 3, 4, "\r\n\r\n") == 0) {
        head_done_ = true;
        head_end_ = scanned_ + 1;
        return "";
      }
      if (head_line_length(scanned_) > kHttpMaxLineBytes) {
        return http_line_too_long_text("response header line");
      }
      line_start_ = scanned_ + 1;
    }
    if (head_line_length(head_.size()) > kHttpMaxLineBytes) {
      return http_line_too_long_text("response header line");
    }
    if (head_.size() > kHttpMaxHeadBytes) return http_head_too_large_text();
    return "";
  }

  // The length of the head line that ends (or, so far, runs up to) `end`,
  // without a CR before that point.
  std::size_t head_line_length(std::size_t end) const {
    std::size_t length = end - line_start_;
    if (length > 0 && head_[end - 1] == '\r') --length;
    return length;
  }

  // Chunked framing when a Transfer-Encoding header lists it (a
  // Content-Length is then ignored), else the first Content-Length.
  void read_framing() {
    bool length_seen = false;
    for (const auto& line : split_lines(head_)) {
      if (auto codings = header_value(line, "transfer-encoding")) {
        if (lists_chunked(*codings)) framing_ = Framing::Chunked;
      } else if (!length_seen) {
        if (auto value = header_value(line, "content-length")) {
          length_seen = true;
          length_ = parse_content_length(*value);
        }
      }
    }
    if (framing_ == Framing::Chunked) length_.reset();
  }

  std::string take_body(std::string_view piece) {
    if (framing_ == Framing::Chunked) return take_chunked(piece);
    if (length_) {
      // Bytes after the announced length are not part of the body.
      const std::uint64_t left = *length_ - body_.size();
      if (piece.size() > left) piece = piece.substr(0, static_cast<std::size_t>(left));
    }
    return append_body(piece);
  }

  // Adds decoded body bytes within the limit.
  std::string append_body(std::string_view bytes) {
    if (bytes.empty()) return "";
    if (limit_ && bytes.size() > *limit_ - body_.size()) return http_body_too_large_text(*limit_);
    reserve_body(bytes.size());
    body_.append(bytes);
    return "";
  }

  // A large body under a limit gets its room at once (the allocation is
  // touched only as it fills) instead of doubling, which would hold two
  // copies near the limit. A body without a limit grows as it arrives, so
  // an announced length that never comes costs nothing.
  void reserve_body(std::size_t more) {
    constexpr std::size_t kSmallBody = std::size_t{1} << 20;
    if (!limit_ || body_.size() + more <= kSmallBody) return;
    std::size_t want = *limit_;
    if (length_ && *length_ < want) want = static_cast<std::size_t>(*length_);
    if (body_.capacity() < want) body_.reserve(want);
  }

  // Gathers one line of chunked framing from `piece` into line_; true when
  // it is whole, its line end taken and removed. Longer than `max` (without
  // its line end): `too_long` goes to `error`.
  bool take_line(std::string_view& piece, std::size_t max, const std::string& too_long,
                 std::string& error) {
    const std::size_t lf = piece.find('\n');
    const bool whole = lf != std::string_view::npos;
    const std::size_t take = whole ? lf + 1 : piece.size();
    line_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    std::size_t length = line_.size() - (whole ? 1 : 0);
    if (length > 0 && line_[length - 1] == '\r') --length;
    if (length > max) {
      error = too_long;
      return false;
    }
    if (whole) line_.resize(length);
    return whole;
  }

  std::string take_chunked(std::string_view piece) {
    static const std::string kSizeLineTooLong = http_line_too_long_text("chunk size line");
    static const std::string kTrailerLineTooLong = http_line_too_long_text("response trailer line");
    static const std::string kNoLineEnd = "response chunk is not followed by its line end";
    std::string error;
    while (!piece.empty() && chunk_state_ != ChunkState::Done) {
      switch (chunk_state_) {
        case ChunkState::SizeLine: {
          if (!take_line(piece, kHttpMaxLineBytes, kSizeLineTooLong, error)) return error;
          // The size, then maybe ";" and extensions, which are skipped.
          const std::string_view text = std::string_view(line_).substr(0, line_.find(';'));
          const auto size = parse_chunk_size(trim_blanks(text));
          if (!size.ok()) return "response chunk size is not a 64-bit hexadecimal number";
          chunk_left_ = size.value();
          chunk_state_ = chunk_left_ == 0 ? ChunkState::Trailer : ChunkState::Data;
          line_.clear();
          break;
        }
        case ChunkState::Data: {
          const auto take =
              static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, piece.size()));
          if (error = append_body(piece.substr(0, take)); !error.empty()) return error;
          piece.remove_prefix(take);
          chunk_left_ -= take;
          if (chunk_left_ == 0) chunk_state_ = ChunkState::DataEnd;
          break;
        }
        case ChunkState::DataEnd:
          // Only CR LF (or a bare LF) may follow a chunk's data.
          if (!take_line(piece, 0, kNoLineEnd, error)) return error;
          chunk_state_ = ChunkState::SizeLine;
          break;
        case ChunkState::Trailer:
          if (!take_line(piece, kHttpMaxLineBytes, kTrailerLineTooLong, error)) return error;
          if (line_.empty()) chunk_state_ = ChunkState::Done;  // trailer fields are skipped
          line_.clear();
          break;
        case ChunkState::Done:
          break;
      }
    }
    return "";
  }

  HttpBodyLimit limit_;
  std::string head_;
  std::size_t scanned_ = 0;     // head bytes already looked at
  std::size_t line_start_ = 0;  // where the current head line began
  std::size_t head_end_ = 0;    // just after CR LF CR LF
  bool head_done_ = false;
  Framing framing_ = Framing::Plain;
  std::optional<std::uint64_t> length_;
  std::string body_;
  ChunkState chunk_state_ = ChunkState::SizeLine;
  std::uint64_t chunk_left_ = 0;
  std::string line_;  // the framing line being gathered
};

}  // namespace

std::string http_line_too_long_text(std::string_view what) {
  return std::string(what) + " longer than " + std::to_string(kHttpMaxLineBytes) + " bytes";
}

std::string http_head_too_large_text() {
  return "response head larger than " + std::to_string(kHttpMaxHeadBytes) + " bytes";
}

std::string http_body_too_large_text(std::size_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon != name.size()) return std::nullopt;
  if (to_lower_ascii(line.substr(0, colon)) != name) return std::nullopt;
  return trim_unicode(line.substr(colon + 1));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) return std::nullopt;
  return parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (text.empty()) {
    return EngineError::make("invalid_chunk_size", "cannot parse integer from empty string");
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return EngineError::make("invalid_chunk_size", "invalid digit found in string");
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return EngineError::make("invalid_chunk_size", "invalid digit found in string");
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
    value = (value << 4) | digit;
  }
  if (overflow) {
    return EngineError::make("invalid_chunk_size", "number too large to fit in target type");
  }
  return value;
}

Result<ParsedHttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!starts_with(url, scheme)) {
    return EngineError::make("unsupported_url", "only http:// URLs are supported");
  }
  std::string_view rest = url.substr(scheme.size());
  ParsedHttpUrl parsed;
  std::string_view authority = rest;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    parsed.path = "/";
  } else {
    authority = rest.substr(0, slash);
    parsed.path = std::string(rest.substr(slash));
  }
  if (authority.empty()) return EngineError::make("invalid_url", "missing host");
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    parsed.host = std::string(authority.substr(0, colon));
    auto port = parse_unsigned_decimal(authority.substr(colon + 1), 65535);
    if (!port) return EngineError::make("invalid_url", "invalid port");
    parsed.port = static_cast<std::uint16_t>(*port);
  } else {
    parsed.host = std::string(authority);
    parsed.port = 80;
  }
  if (has_unsafe_byte(parsed.host) || has_unsafe_byte(parsed.path)) {
    return EngineError::make("invalid_url",
                             "url must not contain spaces or control characters");
  }
  return parsed;
}

HttpPostResponse http_post_error(std::chrono::steady_clock::time_point start, std::string text) {
  HttpPostResponse response;
  response.status = 0;
  response.content_type = std::string(kDefaultContentType);
  response.elapsed_ms = millis_since(start);
  response.error = std::move(text);
  return response;
}

HttpResponseParts split_http_response(std::string_view bytes) {
  const std::size_t p = bytes.find("\r\n\r\n");
  if (p == std::string_view::npos) return HttpResponseParts{"", std::string(bytes)};
  return HttpResponseParts{utf8_lossy(bytes.substr(0, p)), std::string(bytes.substr(p + 4))};
}

std::uint16_t parse_status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;  // the first word
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  if (end == i) return 0;
  auto status = parse_unsigned_decimal(line.substr(i, end - i), 65535);
  return status ? static_cast<std::uint16_t>(*status) : 0;
}

std::string head_content_type(std::string_view head) {
  for (const auto& line : split_lines(head)) {
    if (auto value = header_value(line, "content-type")) return std::move(*value);
  }
  return std::string(kDefaultContentType);
}

Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit) {
  return http_post_json(url, body, timeout_ms, body_limit, resolve_tcp_addresses);
}

Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                        const AddressResolver& resolve) {
  KELV_CHECK(parse_json_text(body, "invalid_input_json"));
  KELV_TRY(ParsedHttpUrl parsed, parse_http_url(url));
  const auto start = std::chrono::steady_clock::now();

  ConnectOutcome connected = open_exchange(parsed, timeout_ms, resolve);
  if (!connected.fd) return http_post_error(start, std::move(connected.error));
  const int fd = connected.fd.get();

  std::string request;
  request.reserve(160 + parsed.path.size() + parsed.host.size() + body.size());
  request += "POST " + parsed.path + " HTTP/1.1\r\n";
  request += "Host: " + parsed.host + "\r\n";
  request += "Content-Type: application/json\r\n";
  request += "Accept: */*\r\n";
  request += "Connection: close\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  if (const int error = send_all_bytes(fd, request); error != 0) {
    return http_post_error(start, os_error_text(error));
  }

  ReplyReader reply(body_limit);
  char buffer[16384];
  while (!reply.complete()) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return http_post_error(start, os_error_text(errno));
    }
    if (n == 0) {
      if (std::string error = reply.finish(); !error.empty()) {
        return http_post_error(start, std::move(error));
      }
      break;
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (std::string error = reply.take(piece); !error.empty()) {
      return http_post_error(start, std::move(error));
    }
  }
  connected.fd.reset();

  HttpPostResponse response;
  if (!reply.head_done()) {
    response.body = std::move(reply.head());  // no blank line: all of it is body
  } else {
    const std::string head = utf8_lossy(reply.head());
    response.status = parse_status_line(head);
    response.content_type = head_content_type(head);
    response.body = std::move(reply.body());
  }
  response.elapsed_ms = millis_since(start);
  return response;
}

Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms) {
  return http_probe_status(url, timeout_ms, resolve_tcp_addresses);
}

Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms,
                                           const AddressResolver& resolve) {
  KELV_TRY(ParsedHttpUrl parsed, parse_http_url(url));
  ConnectOutcome connected = open_exchange(parsed, timeout_ms, resolve);
  if (!connected.fd) return HttpProbeOutcome{0, std::move(connected.error)};
  const int fd = connected.fd.get();

  const std::string request = "GET " + parsed.path + " HTTP/1.1\r\nHost: " + parsed.host +
                              "\r\nConnection: close\r\n\r\n";
  if (const int error = send_all_bytes(fd, request); error != 0) {
    return HttpProbeOutcome{0, os_error_text(error)};
  }
  char buffer[512];
  ssize_t n;
  do {
    n = ::recv(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return HttpProbeOutcome{0, os_error_text(errno)};
  const std::string text = utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
  return HttpProbeOutcome{parse_status_line(text), ""};
}

bool wait_for_http_ok(std::string_view url, std::chrono::milliseconds limit,
                      const HttpWaitPacing& pacing) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = http_probe_status(url, pacing.probe_timeout_ms);
    if (probe.ok() && probe->status >= 200 && probe->status <= 399) return true;
    std::this_thread::sleep_for(pacing.pause);
  }
  return false;
}

bool wait_for_http_ok(std::string_view url, std::uint64_t timeout_secs) {
  // Keep the deadline arithmetic far from overflow for absurd inputs.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  const std::uint64_t secs = timeout_secs > kMaxSecs ? kMaxSecs : timeout_secs;
  return wait_for_http_ok(url, std::chrono::seconds(secs), HttpWaitPacing{});
}

}  // namespace kelv
