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

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "core/json_text.hpp"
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

// Unsigned hexadecimal, digits in either case, one optional leading "+".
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

Result<void> write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("write_failed", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

BenchRequestMetric failed_metric(std::string message) {
  BenchRequestMetric metric;
  metric.error = std::move(message);
  return metric;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::optional<std::uint64_t> reply_count(const nlohmann::json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

BenchRequestMetric run_plain(const BenchOpenAiSpec& spec, const std::string& body) {
  auto posted = http_post_json(spec.url, body, spec.timeout_ms);
  if (!posted.ok()) return failed_metric(posted.error().message);
  const HttpPostResponse& response = posted.value();
  BenchRequestMetric metric;
  metric.e2e_ms = static_cast<double>(response.elapsed_ms);
  metric.status = response.status;
  metric.ok = response.status >= 200 && response.status <= 299;
  metric.bytes = static_cast<std::uint64_t>(response.body.size());
  metric.error = response.error;
  if (!contains(to_lower_ascii(response.content_type), "json")) return metric;
  // The frame's reader refuses absurd nesting, which copying or writing the
  // value would otherwise follow one stack frame per level.
  auto parsed = parse_json_text(response.body, "invalid_reply_json");
  if (!parsed.ok()) return metric;
  const nlohmann::json reply = std::move(parsed).value();
  const nlohmann::json usage =
      reply.is_object() && reply.contains("usage") ? reply["usage"] : nlohmann::json();
  metric.prompt_tokens = reply_count(usage, "prompt_tokens").value_or(0);
  metric.completion_tokens = reply_count(usage, "completion_tokens").value_or(0);
  metric.total_tokens = reply_count(usage, "total_tokens")
                            .value_or(metric.prompt_tokens + metric.completion_tokens);
  if (response.status != 200 && reply.is_object() && reply.contains("error")) {
    metric.error = json_dump(reply["error"]);
  }
  return metric;
}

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

int BenchReader::read_line(std::string& line) {
  for (;;) {
    if (pos_ < len_) {
      const char* start = buffer_ + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (lf != nullptr) {
        const auto take = static_cast<std::size_t>(lf - start) + 1;
        line.append(start, take);
        pos_ += take;
        return 0;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    const int n = fill();
    if (n < 0) return -n;
    if (n == 0) return 0;
  }
}

int BenchReader::read_exact(char* out, std::size_t size) {
  const std::size_t buffered = std::min(size, len_ - pos_);
  std::memcpy(out, buffer_ + pos_, buffered);
  pos_ += buffered;
  std::size_t done = buffered;
  while (done < size) {
    const std::size_t want = size - done;
    if (want < sizeof buffer_) {
      // Small remainders go through the buffer so that what follows is kept.
      const int n = fill();
      if (n < 0) return -n;
      if (n == 0) return -1;
      const std::size_t take = std::min(want, len_);
      std::memcpy(out + done, buffer_, take);
      pos_ = take;
      done += take;
      continue;
    }
    const ssize_t n = ::recv(fd_, out + done, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int BenchReader::read_to_end(std::string& out) {
  out.append(buffer_ + pos_, len_ - pos_);
  pos_ = len_;
  for (;;) {
    const int n = fill();
    if (n < 0) return -n;
    if (n == 0) return 0;
    out.append(buffer_, len_);
    pos_ = len_;
  }
}

Result<void> read_chunked_sse(BenchReader& reader, StreamMetricState& state) {
  std::string line;
  std::string chunk;
  for (;;) {
    line.clear();
    if (const int rc = reader.read_line(line); rc != 0) {
      return os_failure("read_chunk_size_failed", rc);
    }
    if (line.empty()) return Ok{};  // end of stream
    const std::string size_line = trim_text(line);
    if (size_line.empty()) continue;
    const std::string_view digits = std::string_view(size_line).substr(0, size_line.find(';'));
    KELV_TRY(const std::uint64_t size, parse_chunk_size(digits));
    if (size == 0) return Ok{};
    if (size > kBenchMaxBufferBytes) {
      return EngineError::make("read_chunk_failed",
                               "chunk of " + std::to_string(size) + " bytes exceeds the limit of " +
                                   std::to_string(kBenchMaxBufferBytes) + " bytes");
    }
    chunk.resize(static_cast<std::size_t>(size));
    if (const int rc = reader.read_exact(chunk.data(), chunk.size()); rc != 0) {
      if (rc < 0) return EngineError::make("read_chunk_failed", "stream ended inside a chunk");
      return os_failure("read_chunk_failed", rc);
    }
    char crlf[2];
    (void)reader.read_exact(crlf, sizeof crlf);
    state.feed(chunk);
    if (state.overflowed) {
      return EngineError::make("read_chunk_failed",
                               "event line longer than " + std::to_string(kBenchMaxBufferBytes) +
                                   " bytes");
    }
  }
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
  KELV_TRY(const ParsedHttpUrl target, parse_http_url(url));
  const auto start = Clock::now();

  ResolveOutcome resolved = resolve_tcp_addresses(target.host, target.port);
  if (!resolved.error.empty()) return EngineError::make("resolve_failed", resolved.error);
  if (resolved.addresses.empty()) return EngineError::make("resolve_failed", "no address resolved");
  ConnectOutcome connected = connect_with_timeout(resolved.addresses.front(), timeout_ms);
  if (!connected.error.empty()) return EngineError::make("connect_failed", connected.error);
  UniqueFd fd = std::move(connected.fd);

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
  KELV_CHECK(write_all_bytes(fd.get(), request));

  BenchReader reader(fd.get());
  std::uint16_t status = 0;
  bool chunked = false;
  std::string line;
  for (;;) {
    line.clear();
    if (const int rc = reader.read_line(line); rc != 0) return os_failure("read_header_failed", rc);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) break;  // blank line or end of stream
    if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
      status = status_of_line(line);
    } else if (is_chunked_header(line)) {
      chunked = true;
    }
  }

  StreamMetricState state(start);
  if (chunked) {
    KELV_CHECK(read_chunked_sse(reader, state));
  } else {
    std::string whole;
    if (const int rc = reader.read_to_end(whole); rc != 0) return os_failure("read_body_failed", rc);
    state.feed(whole);
    if (state.overflowed) {
      return EngineError::make("read_chunk_failed",
                               "event line longer than " + std::to_string(kBenchMaxBufferBytes) +
                                   " bytes");
    }
  }

  BenchRequestMetric metric;
  metric.e2e_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  metric.status = status;
  metric.ok = status >= 200 && status <= 299;
  if (!metric.ok) metric.error = "http status " + std::to_string(status);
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

BenchRequestMetric run_bench_openai_one(const BenchOpenAiSpec& spec) {
  const std::string body = bench_request_body(spec);
  if (!spec.stream) return run_plain(spec, body);
  auto measured = http_post_openai_stream_metric(spec.url, body, spec.timeout_ms);
  if (!measured.ok()) return failed_metric(measured.error().message);
  return std::move(measured).value();
}

}  // namespace kelv
