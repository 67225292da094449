#include "bench/chat_request.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ratio>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "core/json_text.hpp"
#include "net/socket_send.hpp"
#include "net/tcp_connect.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

using Clock = std::chrono::steady_clock;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White space trimmed at both ends; Unicode white space only where a
// non-ASCII byte stands at an end.
std::string trim_text(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return trim_unicode(utf8_lossy(text));
  }
  return std::string(text);
}

EngineError os_failure(const char* code, int error_number) {
  return EngineError::make(code, os_error_text(error_number));
}

// The status of an "HTTP/..." line: its second word as an unsigned 16-bit
// decimal number (leading zeros allowed), else 0.
std::uint16_t status_of_line(std::string_view line) { return parse_status_line(line); }

bool is_chunked_header(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (to_lower_ascii(line.substr(0, colon)) != "transfer-encoding") return false;
  return contains(to_lower_ascii(line.substr(colon + 1)), "chunked");
}

timeval to_timeval(std::uint64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

Result<void> check_body_size(const BenchReader& reader, std::uint64_t body_start) {
  if (reader.consumed() - body_start > kHttpMaxBodyBytes) {
    return EngineError::make("response_too_large", http_body_too_large_text());
  }
  return Ok{};
}

Result<void> check_event_line(const StreamMetricState& state) {
  if (!state.overflowed) return Ok{};
  return EngineError::make("read_chunk_failed", "event line longer than " +
                                                    std::to_string(state.max_line_bytes) +
                                                    " bytes");
}

// Hands bytes that just arrived to the parser, within the body's bounds.
Result<void> feed_arrived(const BenchReader& reader, std::uint64_t body_start,
                          StreamMetricState& state, std::string_view part) {
  KELV_CHECK(check_body_size(reader, body_start));
  state.feed_part(part);
  return check_event_line(state);
}

// A body without chunked framing: up to its Content-Length, else to the end
// of the stream, fed to the state as it arrives.
Result<void> read_plain_body(BenchReader& reader, StreamMetricState& state,
                             std::optional<std::uint64_t> length) {
  const std::uint64_t body_start = reader.consumed();
  for (std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
       left > 0;) {
    std::string_view part;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(left, std::numeric_limits<std::size_t>::max()));
    if (const int rc = reader.read_some(part, want); rc != 0) {
      return os_failure("read_body_failed", rc);
    }
    if (part.empty()) break;  // end of stream
    left -= part.size();
    KELV_CHECK(feed_arrived(reader, body_start, state, part));
    if (state.stream_error) return Ok{};
  }
  state.end_piece();
  return check_event_line(state);
}

constexpr const char* kStoppedText = "the stage was stopped before this request ended";

BenchRequestMetric failed_metric(std::string message) {
  BenchRequestMetric metric;
  metric.error = std::move(message);
  return metric;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

BenchRequestMetric run_plain(const BenchOpenAiSpec& spec, const std::string& body,
                             const BenchRequestContext& context) {
  if (context.stop != nullptr && context.stop->stopped()) return failed_metric(kStoppedText);
  // The body is held whole: at most the request's share of its stage.
  auto posted = http_post_json(spec.url, body, spec.timeout_ms,
                               std::min(context.held_bytes, kHttpMaxBodyBytes));
  if (!posted.ok()) return failed_metric(posted.error().message);
  const HttpPostResponse& response = posted.value();
  BenchRequestMetric metric;
  metric.e2e_ms = static_cast<double>(response.elapsed_ms);
  metric.status = response.status;
  metric.ok = response.status >= 200 && response.status <= 299;
  metric.bytes = static_cast<std::uint64_t>(response.body.size());
  metric.error = response.error;
  if (!contains(to_lower_ascii(response.content_type), "json")) return metric;
  // Read without building the value, which would cost many times the body.
  const BenchJsonFacts reply = scan_bench_json(response.body);
  if (!reply.parsed) return metric;
  if (reply.usage_object) {
    metric.prompt_tokens = reply.usage[0].value_or(0);
    metric.completion_tokens = reply.usage[1].value_or(0);
    metric.total_tokens =
        reply.usage[2].value_or(metric.prompt_tokens + metric.completion_tokens);
  }
  if (response.status != 200 && reply.error_key) {
    if (auto error = bench_error_text(response.body, BenchErrorShow::Compact)) {
      metric.error = std::move(*error);
    }
  }
  return metric;
}

// A record's error text is kept whole in the stage's errors sample, so each
// is cut to a bound (at a character's start).
void bound_error_text(std::string& error) {
  if (error.size() <= kBenchMaxErrorBytes) return;
  std::size_t cut = kBenchMaxErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
  error.resize(cut);
}

// Registers the request's socket with its stage's stop for as long as it is
// open.
class StopEntry {
 public:
  StopEntry(BenchStop* stop, int fd) : stop_(stop), fd_(fd) {
    entered_ = stop_ == nullptr || stop_->enter(fd_);
  }
  StopEntry(const StopEntry&) = delete;
  StopEntry& operator=(const StopEntry&) = delete;
  ~StopEntry() {
    if (stop_ != nullptr && entered_) stop_->leave(fd_);
  }
  bool entered() const { return entered_; }

 private:
  BenchStop* stop_;
  int fd_;
  bool entered_ = false;
};

}  // namespace

int BenchReader::fill() {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return static_cast<int>(n);
  }
}

int BenchReader::read_line(std::string& line, std::size_t max_bytes) {
  for (;;) {
    if (pos_ < len_) {
      const char* start = buffer_ + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take =
          lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      consumed_ += take;
      if (lf != nullptr) return 0;
    }
    if (line.size() > max_bytes) return kLineTooLong;
    const int n = fill();
    if (n < 0) return -n;
    if (n == 0) return 0;
  }
}

int BenchReader::read_exact(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::string_view part;
    if (const int rc = read_some(part, size - done); rc != 0) return rc;
    if (part.empty()) return -1;
    std::memcpy(out + done, part.data(), part.size());
    done += part.size();
  }
  return 0;
}

int BenchReader::read_some(std::string_view& out, std::size_t max_bytes) {
  if (pos_ == len_) {
    const int n = fill();
    if (n < 0) return -n;
    if (n == 0) {
      out = {};
      return 0;
    }
  }
  const std::size_t take = std::min(max_bytes, len_ - pos_);
  out = std::string_view(buffer_ + pos_, take);
  pos_ += take;
  consumed_ += take;
  return 0;
}

Result<void> read_chunked_sse(BenchReader& reader, StreamMetricState& state) {
  const std::uint64_t body_start = reader.consumed();
  std::string line;
  for (;;) {
    line.clear();
    const int rc = reader.read_line(line, kHttpMaxLineBytes + 2);
    if (rc == BenchReader::kLineTooLong) {
      return EngineError::make("response_too_large", http_line_too_long_text("chunk size line"));
    }
    if (rc != 0) return os_failure("read_chunk_size_failed", rc);
    if (line.empty()) return Ok{};  // end of stream
    KELV_CHECK(check_body_size(reader, body_start));
    const std::string size_line = trim_text(line);
    if (size_line.empty()) continue;
    if (size_line.size() > kHttpMaxLineBytes) {
      return EngineError::make("response_too_large", http_line_too_long_text("chunk size line"));
    }
    const std::string_view digits = std::string_view(size_line).substr(0, size_line.find(';'));
    KELV_TRY(const std::uint64_t size, parse_chunk_size(digits));
    if (size == 0) return Ok{};
    if (size > kBenchMaxBufferBytes) {
      return EngineError::make("read_chunk_failed",
                               "chunk of " + std::to_string(size) + " bytes exceeds the limit of " +
                                   std::to_string(kBenchMaxBufferBytes) + " bytes");
    }
    // The chunk's data goes to the parser as it arrives.
    for (std::uint64_t left = size; left > 0;) {
      std::string_view part;
      if (const int read = reader.read_some(part, static_cast<std::size_t>(left)); read != 0) {
        return os_failure("read_chunk_failed", read);
      }
      if (part.empty()) return EngineError::make("read_chunk_failed", "stream ended inside a chunk");
      left -= part.size();
      KELV_CHECK(feed_arrived(reader, body_start, state, part));
      if (state.stream_error) return Ok{};
    }
    state.end_piece();
    KELV_CHECK(check_event_line(state));
    if (state.stream_error) return Ok{};
    char crlf[2];
    (void)reader.read_exact(crlf, sizeof crlf);
  }
}

BenchRequestMetric bench_stream_record(const StreamMetricState& state, std::uint16_t status,
                                       double e2e_ms) {
  BenchRequestMetric metric;
  metric.e2e_ms = e2e_ms;
  metric.status = status;
  metric.ok = status >= 200 && status <= 299;
  if (!metric.ok) {
    metric.error = "http status " + std::to_string(status);
  } else if (state.stream_error) {
    metric.ok = false;
    metric.error = *state.stream_error;
  }
  metric.prompt_tokens = state.usage_prompt_tokens.value_or(0);
  metric.completion_tokens = state.usage_completion_tokens.value_or(state.content_chunks);
  metric.total_tokens = state.usage_total_tokens.value_or(
      saturating_add(metric.prompt_tokens, metric.completion_tokens));
  metric.ttft_ms = state.ttft_ms;
  if (metric.ttft_ms && metric.completion_tokens != 0 && metric.e2e_ms > *metric.ttft_ms) {
    metric.tpot_ms =
        (metric.e2e_ms - *metric.ttft_ms) / static_cast<double>(metric.completion_tokens);
  }
  metric.bytes = state.bytes;
  return metric;
}

std::string bench_request_body(const BenchOpenAiSpec& spec) {
  nlohmann::json body = nlohmann::json::object();
  body["max_tokens"] = spec.max_tokens;
  body["messages"] = nlohmann::json::array(
      {nlohmann::json::object({{"content", spec.prompt}, {"role", "user"}})});
  body["model"] = spec.model;
  body["stream"] = spec.stream;
  if (spec.stream) body["stream_options"] = nlohmann::json::object({{"include_usage", true}});
  body["temperature"] = bench_float(spec.temperature);
  return json_dump(body);
}

Result<BenchRequestMetric> http_post_openai_stream_metric(std::string_view url,
                                                          std::string_view body,
                                                          std::uint64_t timeout_ms) {
  return http_post_openai_stream_metric(url, body, timeout_ms, BenchRequestContext{});
}

Result<BenchRequestMetric> http_post_openai_stream_metric(std::string_view url,
                                                          std::string_view body,
                                                          std::uint64_t timeout_ms,
                                                          const BenchRequestContext& context) {
  if (context.stop != nullptr && context.stop->stopped()) {
    return EngineError::make("request_stopped", kStoppedText);
  }
  KELV_TRY(const ParsedHttpUrl target, parse_http_url(url));
  const auto start = Clock::now();

  ResolveOutcome resolved = resolve_tcp_addresses(target.host, target.port);
  if (!resolved.error.empty()) return EngineError::make("resolve_failed", resolved.error);
  if (resolved.addresses.empty()) return EngineError::make("resolve_failed", "no address resolved");
  ConnectOutcome connected = connect_with_timeout(resolved.addresses.front(), timeout_ms);
  if (!connected.error.empty()) return EngineError::make("connect_failed", connected.error);
  UniqueFd fd = std::move(connected.fd);
  const StopEntry stop_entry(context.stop, fd.get());
  if (!stop_entry.entered()) return EngineError::make("request_stopped", kStoppedText);

  const timeval tv = to_timeval(timeout_ms);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return os_failure("read_timeout_failed", errno);
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return os_failure("write_timeout_failed", errno);
  }

  std::string request;
  request.reserve(256 + body.size());
  request += "POST ";
  request += target.path;
  request += " HTTP/1.1\r\nHost: ";
  request += target.host;
  request +=
      "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nConnection: "
      "close\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  if (const int error = send_all_bytes(fd.get(), request); error != 0) {
    return os_failure("write_failed", error);
  }

  BenchReader reader(fd.get());
  std::uint16_t status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool length_seen = false;
  std::string line;
  for (;;) {
    line.clear();
    const int rc = reader.read_line(line, kHttpMaxLineBytes + 2);
    if (rc == BenchReader::kLineTooLong) {
      return EngineError::make("response_too_large",
                               http_line_too_long_text("response header line"));
    }
    if (rc != 0) return os_failure("read_header_failed", rc);
    if (reader.consumed() > kHttpMaxHeadBytes) {
      return EngineError::make("response_too_large", http_head_too_large_text());
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() > kHttpMaxLineBytes) {
      return EngineError::make("response_too_large",
                               http_line_too_long_text("response header line"));
    }
    if (line.empty()) break;  // blank line or end of stream
    if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
      status = status_of_line(line);
    } else if (is_chunked_header(line)) {
      chunked = true;
    } else if (!length_seen) {
      if (auto value = header_value(line, "content-length")) {
        length_seen = true;
        content_length = parse_content_length(*value);
      }
    }
  }

  StreamMetricState state(start);
  state.max_line_bytes = std::min(context.held_bytes, kBenchMaxBufferBytes);
  if (chunked) {
    KELV_CHECK(read_chunked_sse(reader, state));
  } else {
    KELV_CHECK(read_plain_body(reader, state, content_length));
  }
  // Fractional milliseconds from the same start as the first-token time, so
  // the first token never seems to arrive after the end.
  const double e2e_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return bench_stream_record(state, status, e2e_ms);
}

BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec) {
  return run_bench_openai_one(spec, BenchRequestContext{});
}

BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec,
                                        const BenchRequestContext& context) {
  const std::string body = bench_request_body(spec);
  BenchRequestMetric metric;
  if (!spec.stream) {
    metric = run_plain(spec, body, context);
  } else if (auto measured = http_post_openai_stream_metric(spec.url, body, spec.timeout_ms,
                                                            context);
             measured.ok()) {
    metric = std::move(measured).value();
  } else {
    metric = failed_metric(measured.error().message);
  }
  // A request whose stage was stopped while it ran failed by the stop, not
  // by the server (the shut-down socket reads as an end of stream).
  if (!metric.ok && context.stop != nullptr && context.stop->stopped()) {
    metric = failed_metric(kStoppedText);
  }
  bound_error_text(metric.error);
  return metric;
}

}  // namespace kelv
