#include "jobs/job_commands.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "core/json_text.hpp"
#include "jobs/artifacts.hpp"

namespace kelv {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::uint64_t kMinTimeoutMs = 50;
constexpr std::uint64_t kMaxTimeoutMs = 600000;

}  // namespace

std::uint64_t job_run_timeout_ms(const Options& options) {
  const std::uint64_t value = arg_u64(options, "--timeout-ms").value_or(kDefaultTimeoutMs);
  return std::clamp(value, kMinTimeoutMs, kMaxTimeoutMs);
}

Result<std::string> job_run(const Options& options) {
  KELV_TRY(const std::string job_id, require_arg(options, "--job-id"));
  KELV_TRY(const std::string engine_type, require_arg(options, "--engine-type"));
  KELV_TRY(const std::string runtime, require_arg(options, "--runtime"));
  KELV_TRY(const std::string url, require_arg(options, "--url"));
  KELV_TRY(const std::string input_json, require_arg(options, "--input-json"));
  KELV_TRY(const std::string artifact_root, require_arg(options, "--artifact-root"));
  const std::uint64_t timeout_ms = job_run_timeout_ms(options);

  if (runtime != "standard_http") {
    nlohmann::json result = nlohmann::json::object();
    result["engine_type"] = engine_type;
    result["error"] = {{"code", "unsupported_runtime"},
                       {"message", "job run currently supports standard_http"}};
    result["job_id"] = job_id;
    result["runtime"] = runtime;
    result["status"] = "failed";
    return json_to_string(result);
  }

  KELV_TRY(const HttpPostResponse response,
           http_post_json(url, input_json, timeout_ms, kHttpWholeBody));

  nlohmann::json result = nlohmann::json::object();
  if (response.status != 0) {
    const std::string file_name = default_output_filename(response.content_type);
    KELV_TRY(nlohmann::json record, write_artifact_bytes(artifact_root, job_id, file_name,
                                                         response.body, response.content_type));
    result["artifact"] = std::move(record);
  }
  const bool succeeded = response.status >= 200 && response.status <= 299;
  result["content_type"] = response.content_type;
  result["engine_type"] = engine_type;
  result["error"] = response.error;
  result["http_status_code"] = response.status;
  result["job_id"] = job_id;
  result["latency_ms"] = response.elapsed_ms;
  result["output_bytes"] = static_cast<std::uint64_t>(response.body.size());
  result["runtime"] = runtime;
  result["status"] = succeeded ? "succeeded" : "failed";
  return json_to_string(result);
}

Result<std::string> job_cancel(const Options& options) {
  nlohmann::json result = nlohmann::json::object();
  result["cancelled"] = false;
  result["job_id"] = arg_value(options, "--job-id").value_or("");
  result["reason"] = "external_job_tracking_not_implemented";
  return json_to_string(result);
}

}  // namespace kelv
