// The engine's small HTTP/1.1 client over plain TCP: one connection per
// request, "Connection: close", no TLS, redirects or proxies; a chunked
// reply body is decoded. Failing to reach or read a server, or a reply
// cut off before its end, is data (status 0 and the failure text); only a
// malformed request is an EngineError.
//
// Every function is thread-safe: nothing is shared or cached between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/tcp_connect.hpp"

namespace kelv {

class HttpBodySink;  // net/http_reply_reader.hpp

// What one reply may make a client hold: a head line (or a chunk-size or
// trailer line) of at most kHttpMaxLineBytes without its line end and a head
// of at most kHttpMaxHeadBytes, counted as the bytes arrive. A reply that goes
// beyond ends the exchange as a failure.
inline constexpr std::size_t kHttpMaxLineBytes = std::size_t{64} << 10;
inline constexpr std::size_t kHttpMaxHeadBytes = std::size_t{1} << 20;
// The body bound of the benchmark's reads, whose replies nobody vouches for.
inline constexpr std::size_t kHttpMaxBodyBytes = std::size_t{64} << 20;

// How much of a reply body a POST may hold, counted in decoded bytes as they
// arrive; nothing for the whole body however large it is (running out of
// memory is then the limit). A body beyond its limit fails the exchange.
using HttpBodyLimit = std::optional<std::size_t>;
inline constexpr HttpBodyLimit kHttpWholeBody = std::nullopt;

// The failure texts of those bounds.
std::string http_line_too_long_text(std::string_view what);  // "response header line", ...
std::string http_head_too_large_text();
std::string http_body_too_large_text(std::size_t limit = kHttpMaxBodyBytes);

struct ParsedHttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path;  // starts with "/", query and fragment kept as written

  bool operator==(const ParsedHttpUrl&) const = default;
};

// "http://host[:port][/path]". Errors: `unsupported_url` for another scheme,
// `invalid_url` for a missing host, a bad port, or a host or path holding a
// space, a control character or DEL (those could end a request line or add
// header lines).
Result<ParsedHttpUrl> parse_http_url(std::string_view url);

struct HttpPostResponse {
  std::uint16_t status = 0;  // 0 when no status could be read
  std::string content_type = "application/octet-stream";
  std::string body;          // the body: chunked framing removed, else as received
  std::uint64_t elapsed_ms = 0;
  std::string error;         // empty when the exchange completed
};

struct HttpProbeOutcome {
  std::uint16_t status = 0;
  std::string error;
};

struct HttpResponseParts {
  std::string head;  // lossy UTF-8, without the blank line
  std::string body;
};

// POSTs the JSON text `body` (sent as given) and reads the reply until the
// server closes, or to the end of its body when a Content-Length or chunked
// framing marks that end. With "Transfer-Encoding: chunked" the body is
// decoded (chunk extensions and trailers skipped); any other body is kept as
// received, cut at its Content-Length. A body that ends before its
// Content-Length or its last chunk is a transport failure. At most
// `body_limit` bytes of body are held. Errors only `invalid_input_json` and
// the URL errors.
Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit);
// The same with the host's addresses from `resolve`, tried in turn within
// the one connect bound.
Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                        const AddressResolver& resolve);

// The same with the body handed to `sink` as it arrives instead of held (the
// response's body stays empty), at most `body_limit` bytes of it.
Result<HttpPostResponse> http_post_json(std::string_view url, std::string_view body,
                                        std::uint64_t timeout_ms, HttpBodyLimit body_limit,
                                        HttpBodySink& sink);

// The response of a transport failure measured from `start`.
HttpPostResponse http_post_error(std::chrono::steady_clock::time_point start, std::string text);

// Head and body split at the first CR LF CR LF; without one, all is body.
HttpResponseParts split_http_response(std::string_view bytes);

// The status of the first line of a head ("HTTP/1.1 200 OK" gives 200), 0 when
// it does not parse.
std::uint16_t parse_status_line(std::string_view head);
// The first Content-Type header of a head, or "application/octet-stream".
std::string head_content_type(std::string_view head);
// The value of a header line when its name is `name` in any letter case:
// the text after the first ":", trimmed; nothing for another header.
std::optional<std::string> header_value(std::string_view line, std::string_view name);
// A Content-Length value: decimal digits, nothing else; nothing when it is not one.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// A chunk size: hexadecimal digits in either case, one optional leading "+",
// within 64 bits. Error `invalid_chunk_size` naming what is wrong (empty, a
// digit, too large).
Result<std::uint64_t> parse_chunk_size(std::string_view text);

// One GET that reads the reply's head and never waits for its body: its
// status is that of the first reply that is not an interim one (100, 102,
// 103), the head's reads bounded together by `timeout_ms`. Errors only for
// the URL.
Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms);
// The same with the host's addresses from `resolve`, tried in turn.
Result<HttpProbeOutcome> http_probe_status(std::string_view url, std::uint64_t timeout_ms,
                                           const AddressResolver& resolve);

// How wait_for_http_ok paces itself; tests pass shorter values.
struct HttpWaitPacing {
  std::uint64_t probe_timeout_ms = 1000;
  std::chrono::milliseconds pause{2000};
};

// True as soon as a probe answers 200 to 399, false when `limit` is up
// (0 returns false without probing). Never an error.
bool wait_for_http_ok(std::string_view url, std::chrono::milliseconds limit,
                      const HttpWaitPacing& pacing);
bool wait_for_http_ok(std::string_view url, std::uint64_t timeout_secs);

}  // namespace kelv
