/*
 * Composes the shell checks and the `docker run` words for a single-container replica, and masks
 * secrets in the text that comes back; nothing is executed here. The docker words are laid down in
 * a fixed order of options, image and server words, since docker reads whatever follows the image
 * as the container's command. The masking rebuilds each environment word just as the docker words
 * spell it, so the two must change together.
 */
#include "replicas/remote_replica_node_commands.hpp"

#include <cstddef>
#include <optional>

#include "core/json_lookup.hpp"
#include "core/json_text.hpp"
#include "core/shell_quote.hpp"
#include "deployments/launch_overrides.hpp"
#include "deployments/server_command_lines.hpp"
#include "launchers/docker_gpu_request.hpp"
#include "launchers/launcher_frame.hpp"
#include "launchers/secret_redaction.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

// The model's path inside the container: the mount puts the host directory here, and the server
// words name this path, not the host's.
constexpr const char* kModelMountTarget = "/model";

bool is_model_server(const std::string& runtime) {
  return runtime == "vllm" || runtime == "sglang";
}

std::vector<std::string> vllm_words(const RemoteReplicaDeploySpec& spec) {
  std::vector<std::string> words = {"--model", kModelMountTarget, "--port",
                                    std::to_string(spec.container_port)};
  const Json& overrides = spec.launch_overrides;
  std::optional<std::uint64_t> size;
  if (overrides.is_object()) {
    push_vllm_default_chat_template_kwargs(words, member(overrides, "default_enable_thinking"));
    push_launch_override_flags(words, overrides, is_vllm_non_cli_launch_key);
    // A tensor_parallel_size in the overrides wins over the GPU count: four devices give 4, or 2
    // when the override says 2.
    size = json_whole_number(overrides, "tensor_parallel_size");
  }
  words.emplace_back("--tensor-parallel-size");
  words.push_back(std::to_string(size.value_or(spec.gpu_devices.size())));
  return words;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, so the loop would never end.
  if (from.empty()) return;
  // The search resumes after the inserted text. Replacing "K=*" by "K=***" would otherwise match
  // its own result again and grow without end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string remote_model_path_check_script(const std::string& model_path) {
  const std::string quoted = shell_quote(model_path);
  return "test -d " + quoted + " && test -r " + quoted;
}

std::string remote_port_check_script(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "if command -v ss >/dev/null 2>&1; then if ss -ltn | awk '{print $4}' | grep -Eq "
         "'(^|[:.])" +
         p +
         "$'; then exit 1; fi; elif command -v netstat >/dev/null 2>&1; then if netstat -ltn | awk "
         "'{print $4}' | grep -Eq '(^|[:.])" +
         p + "$'; then exit 1; fi; fi";
}

void push_remote_common_docker_run_args(std::vector<std::string>& args,
                                        const RemoteReplicaDeploySpec& spec) {
  args.emplace_back("--gpus");
  args.push_back(docker_gpus_device_word(spec.gpu_devices));
  args.emplace_back("-p");
  args.push_back(std::to_string(spec.host_port) + ":" + std::to_string(spec.container_port));
  if (spec.model_path) {
    args.emplace_back("-v");
    args.push_back(*spec.model_path + ":" + kModelMountTarget + ":ro");
  }
  for (const auto& volume : spec.volumes) {
    args.emplace_back("-v");
    args.push_back(volume);
  }
  // nlohmann's object keeps its keys in byte order.
  for (const auto& [key, value] : spec.environment.items()) {
    args.emplace_back("-e");
    // mask_secret_environment searches for exactly this KEY=value spelling, so a change of format
    // here must be made there as well.
    args.push_back(key + "=" + value_to_cli_string(value));
  }
  for (const auto& [key, value] : remote_replica_labels(spec)) {
    args.emplace_back("--label");
    args.push_back(key + "=" + value);
  }
}

std::vector<std::string> remote_replica_runtime_words(const RemoteReplicaDeploySpec& spec) {
  if (spec.runtime == "vllm") return vllm_words(spec);
  if (spec.runtime == "sglang") {
    const Json* overrides = spec.launch_overrides.is_object() ? &spec.launch_overrides : nullptr;
    return sglang_command_parts(kModelMountTarget, spec.container_port, spec.gpu_devices.size(),
                                overrides);
  }
  // With no words after the image, docker runs the image's own default command.
  return {};
}

std::vector<std::string> remote_replica_docker_args(const RemoteReplicaDeploySpec& spec) {
  std::vector<std::string> args = {
      "docker",    "run",           "-d", "--name", remote_replica_container_name(spec.replica_id),
      "--restart", "unless-stopped"};
  // Model server processes exchange data through shared memory, and the host's IPC namespace
  // spares them docker's small default for it.
  if (is_model_server(spec.runtime)) args.insert(args.end(), {"--ipc", "host"});
  push_remote_common_docker_run_args(args, spec);
  args.push_back(spec.image);
  const auto tail = remote_replica_runtime_words(spec);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

std::string mask_secret_environment(const std::string& text, const RemoteReplicaDeploySpec& spec) {
  std::string out = text;
  for (const auto& [key, value] : spec.environment.items()) {
    // Entries whose names are not secret stay readable in error messages.
    if (!is_secret_variable_name(key)) continue;
    const std::string secret = value_to_cli_string(value);
    if (secret.empty()) continue;
    const std::string word = key + "=" + secret;
    const std::string masked = key + "=" + std::string(kRedactedValue);
    // The quoted form goes first so that its quotes are replaced too; the plain pass alone would
    // leave them around the mask, and could miss a value that quoting has altered.
    replace_all(out, shell_quote(word), masked);
    replace_all(out, word, masked);
  }
  return out;
}

}  // namespace kelv
