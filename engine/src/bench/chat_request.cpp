#include "bench/chat_request.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/http_reply_reader.hpp"
#include "bench/reply_json_scan.hpp"
#include "core/json_text.hpp"
#include "net/socket_send.hpp"
#include "net/tcp_connect.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

using Clock = std::chrono::steady_clock;

EngineError os_failure(const char* code, int error_number) {
  return EngineError::make(code, os_error_text(error_number));
}

// Hands the decoded body of a streamed reply to its event parser: each part
// as it arrives, and the end of each chunk's data (or of a body without
// chunks), so that a piece is decoded as UTF-8 as if it came whole.
class StreamSink final : public HttpBodySink {
 public:
  explicit StreamSink(StreamMetricState& state) : state_(state) {}
  void body_part(std::string_view part) override { state_.feed_part(part); }
  void body_piece_end() override { state_.end_piece(); }

 private:
  StreamMetricState& state_;
};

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

// A plain reply's body goes to its JSON scan as it arrives: nothing of it is
// held, whatever its length.
class PlainBodySink final : public HttpBodySink {
 public:
  void body_part(std::string_view part) override {
    bytes_ += part.size();
    scan_.feed(part);
  }
  void body_piece_end() override {}
  BenchJsonScan& scan() { return scan_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  BenchJsonScan scan_;
  std::uint64_t bytes_ = 0;
};

BenchRequestMetric run_plain(const BenchOpenAiSpec& spec, const std::string& body,
                             const BenchRequestContext& context) {
  if (context.stop != nullptr && context.stop->stopped()) return failed_metric(kStoppedText);
  PlainBodySink sink;
  auto posted = http_post_json(spec.url, body, spec.timeout_ms, kHttpMaxBodyBytes, sink);
  if (!posted.ok()) return failed_metric(posted.error().message);
  const HttpPostResponse& response = posted.value();
  BenchRequestMetric metric;
  metric.e2e_ms = static_cast<double>(response.elapsed_ms);
  metric.status = response.status;
  metric.ok = response.status >= 200 && response.status <= 299;
  metric.bytes = sink.bytes();
  metric.error = response.error;
  if (!response.error.empty()) return metric;
  if (!contains(to_lower_ascii(response.content_type), "json")) return metric;
  const BenchJsonFacts reply = sink.scan().finish();
  if (!reply.parsed) return metric;
  if (reply.usage_object) {
    metric.prompt_tokens = reply.usage[0].value_or(0);
    metric.completion_tokens = reply.usage[1].value_or(0);
    metric.total_tokens =
        reply.usage[2].value_or(metric.prompt_tokens + metric.completion_tokens);
  }
  if (response.status != 200 && reply.error_key) {
    if (auto error = sink.scan().error_text(BenchErrorShow::Compact)) metric.error = std::move(*error);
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
  ConnectOutcome connected = connect_any_address(resolved.addresses, timeout_ms);
  if (!connected.error.empty()) return EngineError::make("connect_failed", connected.error);
  UniqueFd fd = std::move(connected.fd);
  const StopEntry stop_entry(context.stop, fd.get());
  if (!stop_entry.entered()) return EngineError::make("request_stopped", kStoppedText);

  if (std::string error = set_socket_timeouts(fd.get(), timeout_ms); !error.empty()) {
    return EngineError::make("socket_timeout_failed", error);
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

  // The body goes to the event parser as it arrives; the reply reader alone
  // decides whether it is whole, so a stream cut off before its last chunk
  // or its Content-Length fails as it does for every other client.
  StreamMetricState state(start);
  StreamSink sink(state);
  HttpReplyReader reply(kHttpMaxBodyBytes, &sink);
  // As small as the worker's share of a stage's memory allows: 256 workers
  // each touch their own.
  char buffer[8192];
  while (!reply.complete() && !state.stream_error) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(reply.head_done() ? "read_body_failed" : "read_header_failed", errno);
    }
    if (n == 0) {
      if (std::string error = reply.finish(); !error.empty()) {
        return EngineError::make("read_body_failed", error);
      }
      break;
    }
    if (std::string error = reply.take(std::string_view(buffer, static_cast<std::size_t>(n)));
        !error.empty()) {
      return EngineError::make(reply.over_bound() ? "response_too_large" : "read_body_failed",
                               error);
    }
  }
  // A reply cut off inside its head has no status.
  const std::uint16_t status = reply.status();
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
