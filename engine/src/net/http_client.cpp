/*
 * Speaks HTTP/1.1 over plain sockets: a JSON POST, and a GET that wants just the status. Both
 * parse the URL, connect through open_exchange, send one request text and pull the reply through
 * read_reply, which feeds an HttpReplyReader until the head or the body is done. A bad URL or bad
 * JSON leaves as an EngineError before a connection is opened; later failures come back as status
 * 0 with a text. The small parsers also serve that reader, for status lines, header lines and
 * chunk sizes. wait_for_http_ok repeats the GET until a good status or its time limit.
 */
#include "net/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/deadline.hpp"
#include "core/options.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "net/http_reply_reader.hpp"
#include "net/socket_send.hpp"
#include "net/tcp_connect.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

// Stands in both for a reply without a Content-Type and for a failed exchange; it equals the
// default in HttpPostResponse.
constexpr std::string_view kDefaultContentType = "application/octet-stream";

bool has_unsafe_byte(std::string_view text) {
  for (char c : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and would count
    // as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // The cast drops the fraction, so 1.9 ms gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Resolves, connects and sets the time-outs; the failure text on error.
ConnectOutcome open_exchange(const ParsedHttpUrl& url, std::uint64_t timeout_ms, const AddressResolver& resolve) {
  ResolveOutcome resolved = resolve(url.host, url.port);
  if (!resolved.error.empty()) return ConnectOutcome{UniqueFd(), resolved.error};
  ConnectOutcome connected = connect_any_address(resolved.addresses, timeout_ms);
  // The connect failure text is already in `connected`, so it goes back as it is.
  if (!connected.fd) return connected;
  std::string error = set_socket_timeouts(connected.fd.get(), timeout_ms);
  if (!error.empty()) return ConnectOutcome{UniqueFd(), error};
  return connected;
}

// Where read_reply stops: the probe needs just the head, the POST the whole body.
enum class ReadTo { HeadEnd, BodyEnd };

// Waits until `fd` can be read within what is left of `deadline`; the
// failure text, else "". The end of the time reads as a read time-out does.
std::string wait_readable(int fd, const Deadline& deadline) {
  for (;;) {
    // Checked on each pass, so a poll that timed out or was interrupted ends here once the time is
    // up. EAGAIN is what a recv reports when its socket time-out expires, hence the same text.
    if (deadline.passed()) return os_error_text(EAGAIN);
    pollfd watched{fd, POLLIN, 0};
    // poll takes an int of milliseconds; a longer wait is cut to the largest int and the loop then
    // waits again.
    const auto left = std::min<std::chrono::milliseconds::rep>(
        deadline.remaining().count(), std::numeric_limits<int>::max());
    const int rc = ::poll(&watched, 1, static_cast<int>(left));
    // A hang-up or socket error also makes poll return a positive count; the recv that follows
    // reports it.
    if (rc > 0) return "";
    if (rc < 0 && errno != EINTR) return os_error_text(errno);
  }
}

// Reads the reply on `fd` into `reply` until its head is done or its body
// is whole, or the stream ends; with `deadline`, every read waits only for
// what is left of it. The failure text, else "". Once the head is done, a
// reader of the head alone does not fail by what follows it.
std::string read_reply(int fd, HttpReplyReader& reply, std::span<char> buffer, ReadTo until,
                       const Deadline* deadline) {
  const auto done = [&] {
    return until == ReadTo::HeadEnd ? reply.head_done() : reply.complete();
  };
  while (!done()) {
    // Without a deadline just the socket's own time-out applies, and it starts anew with each
    // recv.
    if (deadline != nullptr) {
      if (std::string error = wait_readable(fd, *deadline); !error.empty()) return error;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    // The peer closed. The reader decides whether that is a proper end or a failure, such as 5
    // bytes of an announced 10.
    if (n == 0) return reply.finish();
    std::string error = reply.take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // One read can bring the end of the head and the start of a bad body, for example a malformed
    // chunk size; the status is known by then, so the probe ignores that error.
    if (!error.empty() && !(until == ReadTo::HeadEnd && reply.head_done())) return error;
  }
  return "";
}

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
  // The name must fill the line up to the colon, so "Content-Type : x" does not match. The length
  // test also spares lower-casing most lines that cannot match.
  if (colon == std::string_view::npos || colon != name.size()) return std::nullopt;
  // Just the line is lower-cased, so callers must pass `name` in lower case.
  if (to_lower_ascii(line.substr(0, colon)) != name) return std::nullopt;
  return trim_unicode(line.substr(colon + 1));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // Refused here, so that "+5" is no length whatever the decimal parser makes of a sign.
  if (value.starts_with('+')) return std::nullopt;
  return parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (text.empty()) {
    return EngineError::make("invalid_chunk_size", "cannot parse integer from empty string");
  }
  // One plus is taken off; in "++5" the second one then fails as a digit.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return EngineError::make("invalid_chunk_size", "invalid digit found in string");
    }
  }
  std::uint64_t value = 0;
  // Overflow is remembered rather than returned at once, so a bad digit later in the text is the
  // error reported.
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
    // Above this bound the shift would push set bits out at the top. Sixteen "f" digits still fit,
    // a seventeenth does not; leading zeros cost nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
    // "1aF" goes 1, 26, 431. After an overflow the value is meaningless, and the check below keeps
    // it from being returned.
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
    // The bound of 65535 makes the narrowing cast below lossless.
    auto port = parse_unsigned_decimal(authority.substr(colon + 1), 65535);
    if (!port) return EngineError::make("invalid_url", "invalid port");
    parsed.port = static_cast<std::uint16_t>(*port);
  } else {
    parsed.host = std::string(authority);
    parsed.port = 80;
  }
  // Both texts are copied unchanged into the request head; the port has become a number and needs
  // no such check.
  if (has_unsafe_byte(parsed.host) || has_unsafe_byte(parsed.path)) {
    return EngineError::make("invalid_url",
                             "url must not contain spaces or control characters");
  }
  return parsed;
}

// Leaves the body empty, so what arrived before the failure is not in the response.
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
  // The head is made valid UTF-8, while the body stays byte for byte; the 4 skips the separator
  // itself.
  return HttpResponseParts{utf8_lossy(bytes.substr(0, p)), std::string(bytes.substr(p + 4))};
}

std::uint16_t parse_status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Steps over the first word to the second. In "HTTP/1.1 200 OK" the status starts at index 9 and
  // ends before index 12.
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;  // the first word
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  // A line of one word, or an empty one, has no status.
  if (end == i) return 0;
  auto status = parse_unsigned_decimal(line.substr(i, end - i), 65535);
  // Numbers above 65535 fail to parse and give 0; the range of real HTTP statuses is not checked,
  // so 999 comes back as 999.
  return status ? static_cast<std::uint16_t>(*status) : 0;
}

std::string head_content_type(std::string_view head) {
  for (const auto& line : split_lines(head)) {
    // The first such header wins, even with an empty value: "Content-Type:" gives an empty text,
    // not the default.
    if (auto value = header_value(line, "content-type")) return std::move(*value);
  }
  return std::string(kDefaultContentType);
}

namespace {

// The POST; the body is held unless it goes to `sink`.
Result<HttpPostResponse> post_json(std::string_view url, std::string_view body,
                                   std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                   const AddressResolver& resolve, HttpBodySink* sink);

}  // namespace

Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit) {
  return http_post_json(url, body, timeout_ms, body_limit, resolve_tcp_addresses);
}

Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                        const AddressResolver& resolve) {
  // A null sink makes the reader hold the body for the response.
  return post_json(url, body, timeout_ms, body_limit, resolve, nullptr);
}

Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                        HttpBodySink& sink) {
  return post_json(url, body, timeout_ms, body_limit, resolve_tcp_addresses, &sink);
}

namespace {

Result<HttpPostResponse> post_json(std::string_view url, std::string_view body,
                                   std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                   const AddressResolver& resolve, HttpBodySink* sink) {
  // The parse is just a check, its result unused: the server gets the caller's bytes, with their
  // spacing and key order. Bad JSON is reported ahead of a bad URL.
  KELV_CHECK(parse_json_text(body, "invalid_input_json"));
  KELV_TRY(ParsedHttpUrl parsed, parse_http_url(url));
  // Started before the host is resolved, so elapsed_ms covers resolving, connecting, sending and
  // reading.
  const auto start = std::chrono::steady_clock::now();

  ConnectOutcome connected = open_exchange(parsed, timeout_ms, resolve);
  if (!connected.fd) return http_post_error(start, std::move(connected.error));
  const int fd = connected.fd.get();

  std::string request;
  // The fixed text below is 108 bytes and a 64-bit length has at most 20 digits, so 160 leaves
  // room to build the request without growing.
  request.reserve(160 + parsed.path.size() + parsed.host.size() + body.size());
  request += "POST " + parsed.path + " HTTP/1.1\r\n";
  request += "Host: " + parsed.host + "\r\n";
  request += "Content-Type: application/json\r\n";
  request += "Accept: */*\r\n";
  // Asks the server to close after replying, which is what ends a body with neither a length nor
  // chunked framing.
  request += "Connection: close\r\n";
  // Counts bytes, not characters; the second line end is the blank line that closes the head.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  if (const int error = send_all_bytes(fd, request); error != 0) {
    return http_post_error(start, os_error_text(error));
  }

  HttpReplyReader reply(body_limit, sink);
  char buffer[16384];
  // No deadline is given, so a long reply that keeps arriving may take more than timeout_ms in
  // total.
  if (std::string error = read_reply(fd, reply, buffer, ReadTo::BodyEnd, nullptr);
      !error.empty()) {
    // With a sink, the parts handed over before the failure are not taken back; the caller learns
    // of it from the error text.
    return http_post_error(start, std::move(error));
  }
  connected.fd.reset();

  HttpPostResponse response;
  // The stream ended before a whole head. The status stays 0 but the error is empty, which tells
  // this case from a transport failure.
  if (!reply.head_done()) {
    response.body = std::move(reply.head());  // no blank line: all of it is body
  } else {
    response.status = reply.status();
    // The lossy copy serves just to find the content type; the body is moved out unaltered.
    response.content_type = head_content_type(utf8_lossy(reply.head()));
    response.body = std::move(reply.body());
  }
  response.elapsed_ms = millis_since(start);
  return response;
}

}  // namespace

Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms) {
  return http_probe_status(url, timeout_ms, resolve_tcp_addresses);
}

Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms,
                                           const AddressResolver& resolve) {
  KELV_TRY(ParsedHttpUrl parsed, parse_http_url(url));
  ConnectOutcome connected = open_exchange(parsed, timeout_ms, resolve);
  // An unreachable server is an outcome, not an EngineError, so a caller can simply probe again.
  if (!connected.fd) return HttpProbeOutcome{0, std::move(connected.error)};
  const int fd = connected.fd.get();

  const std::string request = "GET " + parsed.path + " HTTP/1.1\r\nHost: " + parsed.host +
                              "\r\nConnection: close\r\n\r\n";
  if (const int error = send_all_bytes(fd, request); error != 0) {
    return HttpProbeOutcome{0, os_error_text(error)};
  }
  // The head is read by the shared reader's rules (an interim 100 Continue
  // or 103 Early Hints is not the answer), within one read time-out for all
  // of it; the body is never waited for. A stream that ends inside the head
  // answers by what came.
  HttpReplyReader reply(kHttpWholeBody);
  char buffer[512];
  // Starts after connecting and sending, so the probe as a whole can last longer than timeout_ms.
  const Deadline deadline{std::chrono::milliseconds(timeout_ms)};
  if (std::string error = read_reply(fd, reply, buffer, ReadTo::HeadEnd, &deadline);
      !error.empty()) {
    return HttpProbeOutcome{0, std::move(error)};
  }
  if (reply.head_done()) return HttpProbeOutcome{reply.status(), ""};
  // "HTTP/1.1 200 OK" without its blank line still gives 200; a stream that closed without a byte
  // gives 0 and no error text.
  return HttpProbeOutcome{parse_status_line(utf8_lossy(reply.head())), ""};
}

bool wait_for_http_ok(std::string_view url, std::chrono::milliseconds limit,
                      const HttpWaitPacing& pacing) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is tested between probes and cuts neither a probe nor a pause short. With a 3 s
  // limit, a 2 s pause and probes refused at once, probes run at 0 s and 2 s and the return comes
  // at about 4 s.
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = http_probe_status(url, pacing.probe_timeout_ms);
    // Redirects count as up. A URL that does not parse is treated like a failed probe, so it too
    // uses up the limit before giving false.
    if (probe.ok() && probe->status >= 200 && probe->status <= 399) return true;
    std::this_thread::sleep_for(pacing.pause);
  }
  return false;
}

bool wait_for_http_ok(std::string_view url, std::uint64_t timeout_secs) {
  // Keep the deadline arithmetic far from overflow for absurd inputs.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  // A hundred years is about 3.15e18 ns, well below the 9.22e18 that a signed 64-bit nanosecond
  // clock can hold.
  const std::uint64_t secs = timeout_secs > kMaxSecs ? kMaxSecs : timeout_secs;
  return wait_for_http_ok(url, std::chrono::seconds(secs), HttpWaitPacing{});
}

}  // namespace kelv
