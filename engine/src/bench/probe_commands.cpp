/*
 * Runs two commands that each send one HTTP request and return a JSON text describing the outcome.
 * Both read their options first and take a bounded timeout from timeout_option(). An HTTP error
 * status is reported as data with "ok" false, while a missing required option is an error result.
 * runtime_predict also delivers the reply body, inline or as an artifact.
 */
#include "bench/probe_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "jobs/artifacts.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

// A missing or unreadable option gives the fallback as it stands; a readable one is clamped
// instead of refused. With the limits 50 and 600000, "10" becomes 50 and "700000" becomes 600000.
std::uint64_t timeout_option(const Options& options, std::uint64_t fallback, std::uint64_t low,
                             std::uint64_t high) {
  auto text = arg_value(options, "--timeout-ms");
  if (!text) return fallback;
  auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max());
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

}  // namespace

Result<std::string> runtime_predict(const Options& options) {
  KELV_TRY(const std::string url, require_arg(options, "--url"));
  KELV_TRY(const std::string input, require_arg(options, "--input-json"));
  // Any value other than exactly "artifact" is handled as inline.
  const bool artifact_mode = arg_value(options, "--output-mode").value_or("inline") == "artifact";
  const std::uint64_t timeout_ms = timeout_option(options, 30000, 50, 600000);

  KELV_TRY(const HttpPostResponse response,
           http_post_json(url, input, timeout_ms, kHttpWholeBody));

  Json result = Json::object();
  result["content_type"] = response.content_type;
  result["error"] = response.error;
  result["latency_ms"] = response.elapsed_ms;
  result["ok"] = response.status >= 200 && response.status <= 299;
  // The size is reported in both modes, even when the body itself does not appear in the result.
  result["output_bytes"] = static_cast<std::uint64_t>(response.body.size());
  result["status_code"] = response.status;
  result["url"] = url;

  // Status 0 stores nothing and so needs neither artifact option. Any other status is stored,
  // error replies included.
  if (artifact_mode && response.status != 0) {
    auto root = arg_value(options, "--artifact-root");
    if (!root) {
      return EngineError::make("missing_artifact_root",
                               "--artifact-root is required for artifact output");
    }
    auto job_id = arg_value(options, "--job-id");
    if (!job_id) {
      return EngineError::make("missing_job_id", "--job-id is required for artifact output");
    }
    const std::string file_name = arg_value(options, "--filename")
                                      .value_or(default_output_filename(response.content_type));
    KELV_TRY(Json descriptor, write_artifact_bytes(*root, *job_id, file_name, response.body,
                                                   response.content_type));
    result["artifact"] = std::move(descriptor);
  } else if (contains(to_lower_ascii(response.content_type), "json")) {
    auto body = parse_json_text(response.body, "invalid_reply_json");
    // A body that does not parse is no failure of the command: "body_json" is simply left out.
    if (body.ok()) result["body_json"] = std::move(body).value();
  }
  return json_to_string(result);
}

Result<std::string> runtime_health_check(const Options& options) {
  KELV_TRY(const std::string url, require_arg(options, "--url"));
  const std::uint64_t timeout_ms = timeout_option(options, 1000, 50, 30000);
  // The steady clock is not moved by changes to the system time, so the difference cannot turn
  // negative.
  const auto start = std::chrono::steady_clock::now();
  KELV_TRY(const HttpProbeOutcome probe, http_probe_status(url, timeout_ms));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  Json result = Json::object();
  result["error"] = probe.error;
  result["latency_ms"] = static_cast<std::uint64_t>(latency);
  // Redirects count as healthy here: 302 is ok, whereas runtime_predict stops at 299.
  result["ok"] = probe.status >= 200 && probe.status <= 399;
  result["status_code"] = probe.status;
  result["url"] = url;
  return json_to_string(result);
}

}  // namespace kelv
