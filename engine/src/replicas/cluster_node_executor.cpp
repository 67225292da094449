#include "replicas/cluster_node_executor.hpp"

#include <cstdlib>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "launchers/distributed_vllm_launcher.hpp"
#include "launchers/ray_launchers.hpp"
#include "launchers/sglang_node_launcher.hpp"
#include "launchers/torchrun_launcher.hpp"

namespace kelv {

namespace {

using Launcher = Result<std::string> (*)(const Options&);

struct InternalCommand {
  std::string_view group;
  std::string_view verb;
  Launcher launcher;
};

// "sglang start-node" has no command-line verb: a node asked for it over
// ssh answers with its usage error.
constexpr InternalCommand kInternalCommands[] = {
    {"ray", "start-head", ray_start_head},
    {"ray", "start-worker", ray_start_worker},
    {"vllm", "start-distributed", vllm_start_distributed},
    {"sglang", "start-node", sglang_start_node},
    {"torchrun", "start-node", torchrun_start_node},
};

std::string remote_engine_program() {
  const char* value = std::getenv("KELV_ENGINE_REMOTE_BIN");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return kDefaultRemoteEngine;
}

// The node's error text: standard error, else standard output.
std::string node_error_text(const ProcessOutput& output) {
  std::string text = command_output_text(output.stderr_bytes);
  if (text.empty()) text = command_output_text(output.stdout_bytes);
  return text;
}

// Removes NAME; docker's "No such container" counts as done, any other
// failure exits 1 with docker's words on standard error.
std::string remote_remove_script(const std::string& name) {
  return "out=$(docker rm -f " + shell_quote(name) +
         " 2>&1) || { case \"$out\" in *'No such container'*) exit 0;; esac; "
         "printf '%s\\n' \"$out\" >&2; exit 1; }";
}

Result<void> remove_local_container(const std::string& name) {
  KELV_TRY(auto output, run_capture(Command("docker", {"rm", "-f", name}), "docker_unavailable"));
  if (output.exit_code == 0) return Ok{};
  const std::string err = command_output_text(output.stderr_bytes);
  if (contains(err, "No such container")) return Ok{};
  return EngineError::make("docker_rm_failed", "docker rm -f " + name + " failed: " + err);
}

}  // namespace

bool cluster_node_is_local(std::string_view host) {
  const std::string trimmed = trim_unicode(host);
  return trimmed.empty() || trimmed == "127.0.0.1" || to_lower_ascii(trimmed) == "localhost";
}

Result<std::string> cluster_node_ray_host(const ClusterNodeRow& node) {
  if (node.rdma_host) {
    std::string rdma = trim_unicode(*node.rdma_host);
    if (!rdma.empty()) return rdma;
  }
  std::string host = trim_unicode(node.host);
  if (host.empty())
    return EngineError::make("cluster_node_missing_host", "cluster node host is empty");
  return host;
}

std::string ssh_target(const std::string& host, const std::optional<std::string>& ssh_user) {
  if (ssh_user && !ssh_user->empty()) return *ssh_user + "@" + host;
  return host;
}

Command ssh_target_command(const std::string& host, const std::optional<std::string>& ssh_user,
                           const std::string& script) {
  // A node that vanishes after login (the host dies, the network splits)
  // leaves ssh nothing to read: the keepalives end the session after about a
  // minute of silence, while a long step that the node still answers (a
  // large image pulled by docker run) has no limit.
  return Command("ssh",
                 {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                  "-o", "ServerAliveCountMax=4", "-o", "StrictHostKeyChecking=accept-new", "--",
                  ssh_target(host, ssh_user), "sh", "-lc", shell_quote(script)});
}

Command ssh_cluster_node_command(const ClusterNodeRow& node, const std::string& script) {
  return ssh_target_command(node.host, node.ssh_user, script);
}

Result<void> run_remote_check(const std::string& host, const std::optional<std::string>& ssh_user,
                              const std::string& script, std::string_view code,
                              std::string_view message) {
  KELV_TRY(auto output, run_capture(ssh_target_command(host, ssh_user, script), "ssh_unavailable"));
  if (output.exit_code == 0) return Ok{};
  const std::string text = node_error_text(output);
  std::string full(message);
  if (!text.empty()) full += ": " + text;
  return EngineError::make(std::string(code), std::move(full));
}

Result<nlohmann::json> dispatch_internal_engine_command(const std::vector<std::string>& words) {
  if (words.size() >= 2) {
    for (const auto& entry : kInternalCommands) {
      if (words[0] != entry.group || words[1] != entry.verb) continue;
      const Options options(words.begin() + 2, words.end());
      KELV_TRY(auto text, entry.launcher(options));
      return parse_json_text(text, "json_decode_failed");
    }
  }
  return EngineError::make("unsupported_internal_command", "unsupported internal engine command");
}

Result<nlohmann::json> remote_envelope_data(std::string_view stdout_bytes) {
  const std::string reply = trim_unicode(utf8_lossy(stdout_bytes));
  auto parsed = parse_json_text(reply, "json_decode_failed");
  if (!parsed.ok()) {
    std::string last;
    for (const auto& line : split_lines(reply)) {
      std::string trimmed = trim_unicode(line);
      if (!trimmed.empty()) last = std::move(trimmed);
    }
    auto from_last = parse_json_text(last, "json_decode_failed");
    if (!from_last.ok()) return std::move(parsed).error();
    parsed = std::move(from_last);
  }
  const nlohmann::json& envelope = *parsed;
  if (envelope.is_object()) {
    auto ok = envelope.find("ok");
    if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = envelope.find("data");
      return data == envelope.end() ? nlohmann::json::object() : *data;
    }
    auto error = envelope.find("error");
    if (error != envelope.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return EngineError::make("remote_engine_error", message->get<std::string>());
      }
    }
  }
  return EngineError::make("remote_engine_error", "remote engine returned error");
}

Result<nlohmann::json> execute_engine_on_node(const ClusterNodeRow& node,
                                              const std::vector<std::string>& words,
                                              bool force_local) {
  if (force_local || cluster_node_is_local(node.host))
    return dispatch_internal_engine_command(words);

  std::vector<std::string> script_words{remote_engine_program()};
  script_words.insert(script_words.end(), words.begin(), words.end());
  KELV_TRY(auto output, run_capture(ssh_cluster_node_command(node, shell_join(script_words)),
                                    "ssh_unavailable"));
  if (output.exit_code != 0) {
    return EngineError::make("remote_engine_command_failed",
                             "remote kelv-engine command failed on " + node.id + ": " +
                                 command_output_text(output.stderr_bytes));
  }
  return remote_envelope_data(output.stdout_bytes);
}

Result<void> remove_container_on_node(const ClusterNodeRow& node, const std::string& name) {
  if (cluster_node_is_local(node.host)) return remove_local_container(name);
  KELV_TRY(auto output, run_capture(ssh_cluster_node_command(node, remote_remove_script(name)),
                                    "ssh_unavailable"));
  if (output.exit_code == 0) return Ok{};
  std::string message = "remote docker rm -f " + name + " failed on " + node.id;
  const std::string text = node_error_text(output);
  if (!text.empty()) message += ": " + text;
  return EngineError::make("remote_docker_rm_failed", std::move(message));
}

Result<nlohmann::json> stop_container_step(const ClusterNodeRow& node, const std::string& name,
                                           std::string_view component, bool dry_run) {
  if (!dry_run) KELV_CHECK(remove_container_on_node(node, name));
  return nlohmann::json{{"component", component},
                        {"container_name", name},
                        {"node_id", node.id},
                        {"status", dry_run ? "planned" : "stopped"}};
}

}  // namespace kelv
