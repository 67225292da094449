#include "launchers/sglang_node_launcher.hpp"

#include <utility>

#include "deployments/container_helpers.hpp"
#include "deployments/server_command_lines.hpp"
#include "net/http_client.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"

namespace kelv {

namespace {

constexpr const char* kSglangNodeComponent = "sglang_node";
constexpr std::uint64_t kSglangNodeDefaultTimeoutSecs = 600;
constexpr std::uint64_t kSglangNodeMaxTimeoutSecs = 3600;

std::optional<std::string> absolute_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim_unicode(*text);
  if (trimmed.empty() || !starts_with(trimmed, "/")) return std::nullopt;
  return trimmed;
}

std::string last_path_piece(const std::string& path) {
  std::string last;
  for (const auto& piece : split(path, '/')) {
    if (!piece.empty()) last = piece;
  }
  return last.empty() ? "draft" : last;
}

}  // namespace

Result<SglangNodeSpec> sglang_node_spec(const Options& options) {
  KELV_TRY(const Json input, parse_optional_input_json_arg(options));
  SglangNodeSpec spec;

  KELV_TRY(spec.launch_overrides, read_launch_overrides(options, input));

  KELV_TRY(NodeContainerBasics basics, resolve_node_container_basics(options, input));
  spec.name = std::move(basics.name);
  spec.image = std::move(basics.image);
  spec.model_path = std::move(basics.model_path);
  // The draft model is a second volume: docker ends each of its paths at
  // the first ":" just as for the model itself.
  if (auto draft = sglang_draft_model_mount(spec.launch_overrides)) {
    KELV_CHECK(check_model_host_path(draft->host_path));
    if (draft->container_path.find(':') != std::string::npos) {
      return EngineError::make("invalid_model_path",
                               "draft model container path must not contain \":\": " + draft->container_path);
    }
  }

  KELV_TRY(auto devices, option_or_input_gpu_devices(options, input));
  if (!devices) return missing_option("--gpu-devices");
  spec.gpu_devices = std::move(*devices);

  if (auto api_port = arg_u16(options, "--api-port")) {
    spec.port = *api_port;
  } else {
    spec.port = option_or_input_u16(options, "--port", input, {"api_port", "host_port", "container_port", "port"})
                    .value_or(30000);
  }
  spec.timeout_secs = clamp_timeout_secs(
      option_or_input_u64(options, "--timeout-secs", input, {"timeout_secs"}),
      kSglangNodeDefaultTimeoutSecs, kSglangNodeMaxTimeoutSecs);
  spec.replace = arg_flag(options, "--replace");
  spec.dry_run = arg_flag(options, "--dry-run");
  return spec;
}

std::optional<DraftModelMount> sglang_draft_model_mount(const Json& launch_overrides) {
  if (!launch_overrides.is_object()) return std::nullopt;
  auto host = absolute_trimmed(input_text(launch_overrides, {"draft_model_host_path"}));
  if (!host) return std::nullopt;
  DraftModelMount mount;
  mount.host_path = *host;
  auto target = absolute_trimmed(
      input_text(launch_overrides, {"draft_model_container_path", "speculative_draft_model_path"}));
  mount.container_path = target ? *target : "/draft/" + last_path_piece(*host);
  return mount;
}

std::vector<std::string> build_sglang_node_docker_args(const SglangNodeSpec& spec,
                                                       const std::vector<std::string>& command) {
  const std::string port = std::to_string(spec.port);
  std::vector<std::string> args = {
      "docker", "run", "-d", "--name", spec.name, "--restart", "unless-stopped", "--ipc", "host",
      "--gpus", docker_gpus_device_word(spec.gpu_devices), "-p", port + ":" + port,
      "-v", spec.model_path + ":/model:ro",
  };
  if (auto draft = sglang_draft_model_mount(spec.launch_overrides)) {
    args.insert(args.end(), {"-v", draft->host_path + ":" + draft->container_path + ":ro"});
  }
  args.insert(args.end(), {"--label", "kelvm.managed=true", "--label", "kelvm.runtime=sglang", spec.image});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<std::string> sglang_start_node(const Options& options) {
  KELV_TRY(const SglangNodeSpec spec, sglang_node_spec(options));
  KELV_CHECK(check_container_words(spec.name, spec.image));
  const std::uint64_t tp = spec.gpu_devices.empty() ? 1 : spec.gpu_devices.size();
  const auto command = sglang_command_parts(
      "/model", spec.port, tp, spec.launch_overrides.is_object() ? &spec.launch_overrides : nullptr);
  const auto docker_args = build_sglang_node_docker_args(spec, command);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(spec.port);
  const std::string health = endpoint + "/health";
  KELV_CHECK(check_start_plan(docker_args, health));

  Json result = launcher_result(kSglangNodeComponent, spec.name, spec.dry_run, docker_args);
  result["endpoint_url"] = endpoint;
  result["health_url"] = health;
  result["sglang_command"] = shell_join(command);
  if (spec.dry_run) return launcher_result_text(result);

  KELV_CHECK(replace_and_start_container(spec.name, spec.replace, docker_args));
  result["status"] = readiness_status(wait_for_http_ok(health, spec.timeout_secs));
  result["dry_run"] = false;
  return launcher_result_text(result);
}

}  // namespace kelv
