#include "cli/command_table.hpp"

#include "bench/probe_commands.hpp"
#include "bench/stage_runner.hpp"
#include "deployments/compose_service.hpp"
#include "deployments/deployment_maintenance.hpp"
#include "deployments/deployment_start.hpp"
#include "deployments/deployment_stop.hpp"
#include "host/docker_commands.hpp"
#include "host/docker_info.hpp"
#include "host/gpu_topology.hpp"
#include "host/host_identity.hpp"
#include "jobs/job_commands.hpp"
#include "host/logs_tail.hpp"
#include "host/network_commands.hpp"
#include "host/node_probe.hpp"
#include "core/text.hpp"
#include "images/image_commands.hpp"
#include "infra/qdrant_control.hpp"
#include "launchers/distributed_vllm_launcher.hpp"
#include "launchers/ray_launchers.hpp"
#include "launchers/torchrun_launcher.hpp"
#include "replicas/remote_replica_deploy.hpp"
#include "jobs/artifacts.hpp"
#include "replicas/replica_commands.hpp"
#include "update/bundle_archive.hpp"
#include "update/bundle_install.hpp"
#include "update/image_archive_load.hpp"
#include "update/service_restart.hpp"
#include "update/update_packages.hpp"

namespace kelv {

namespace {

constexpr CommandRow kCommands[] = {
    {"deployment", "start", deployment_start_command, Arity::WithOptions, false},
    {"deployment", "stop", deployment_stop_command, Arity::WithOptions, true},
    {"deployment", "remove", deployment_remove_command, Arity::WithOptions, true},
    {"deployment", "restart", deployment_restart_command, Arity::WithOptions, true},
    {"deployment", "upgrade", deployment_upgrade_command, Arity::WithOptions, true},
    {"cluster", "node-probe", cluster_node_probe, Arity::WithOptions, false},
    {"host", "identity", host_identity_command, Arity::ExactlyTwo, false},
    {"ray", "start-head", ray_start_head, Arity::WithOptions, false},
    {"ray", "start-worker", ray_start_worker, Arity::WithOptions, false},
    {"gpu", "topo", gpu_topo_command, Arity::ExactlyTwo, false},
    {"docker", "info", docker_info_command, Arity::ExactlyTwo, false},
    {"docker", "inspect", docker_inspect_command, Arity::WithOptions, false},
    {"docker", "image-exists", docker_image_exists_command, Arity::WithOptions, false},
    {"docker", "network-exists", docker_network_exists_command, Arity::WithOptions, false},
    {"docker", "pull-image", docker_pull_image_command, Arity::WithOptions, false},
    {"docker", "pull-compose", docker_pull_compose, Arity::WithOptions, false},
    {"docker", "ps", docker_ps_command, Arity::WithOptions, false},
    {"docker", "compose", docker_compose_command, Arity::WithOptions, false},
    {"infra", "qdrant-start", infra_qdrant_start, Arity::ExactlyTwo, false},
    {"infra", "qdrant-stop", infra_qdrant_stop, Arity::ExactlyTwo, false},
    {"http", "check", http_check_command, Arity::WithOptions, false},
    {"logs", "tail", logs_tail_command, Arity::WithOptions, false},
    {"net", "port-open", net_port_open_command, Arity::WithOptions, false},
    {"runtime", "compose-service", runtime_compose_service_command, Arity::WithOptions, false},
    {"runtime", "benchmark-openai", runtime_benchmark_openai, Arity::WithOptions, false},
    {"runtime", "health-check", runtime_health_check, Arity::WithOptions, false},
    {"runtime", "predict", runtime_predict, Arity::WithOptions, false},
    {"service", "replica-start", service_replica_start, Arity::WithOptions, false},
    {"service", "replica-stop", service_replica_stop, Arity::WithOptions, false},
    {"service", "replica-plan", service_replica_plan, Arity::WithOptions, false},
    {"service", "replica-status", service_replica_status, Arity::WithOptions, false},
    {"service", "replica-deploy-remote", service_replica_deploy_remote, Arity::WithOptions, false},
    {"torchrun", "start-node", torchrun_start_node, Arity::WithOptions, false},
    {"vllm", "start-distributed", vllm_start_distributed, Arity::WithOptions, false},
    {"update", "verify-package", update_verify_package_cmd, Arity::WithOptions, false},
    {"update", "install-deb", update_install_deb, Arity::WithOptions, false},
    {"update", "install-bundle", update_install_bundle, Arity::WithOptions, false},
    {"update", "load-images", update_load_images, Arity::WithOptions, false},
    {"update", "restart-service", update_restart_service, Arity::WithOptions, false},
    {"update", "rollback", update_rollback, Arity::WithOptions, false},
    {"artifact", "write", artifact_write, Arity::WithOptions, false},
    {"artifact", "inspect", artifact_inspect, Arity::WithOptions, false},
    {"job", "run", job_run, Arity::WithOptions, false},
    {"job", "cancel", job_cancel, Arity::WithOptions, false},
};

EngineError invalid_args() { return EngineError::make("invalid_args", usage_text()); }

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

std::string usage_text() {
  std::string text = "usage: kelv-engine <";
  bool first = true;
  for (const auto& row : kCommands) {
    if (!first) text.push_back('|');
    first = false;
    if (!row.usage_verb_only) {
      text += row.group;
      text.push_back(' ');
    }
    text += row.verb;
  }
  text.push_back('>');
  return text;
}

const CommandRow* find_command(std::string_view group, std::string_view verb) {
  for (const auto& row : kCommands) {
    if (row.group == group && row.verb == verb) return &row;
  }
  return nullptr;
}

Result<std::string> dispatch(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (!is_valid_utf8(word)) {
      return EngineError::make("invalid_args", "command words must be valid UTF-8");
    }
  }
  if (words.size() < 2) return invalid_args();
  const CommandRow* row = find_command(words[0], words[1]);
  if (row == nullptr) return invalid_args();
  if (row->arity == Arity::ExactlyTwo && words.size() > 2) return invalid_args();
  if (row->handler == nullptr) {
    return EngineError::make("not_implemented",
                             "command not implemented: " + words[0] + " " + words[1]);
  }
  // What a killed update run left goes with the next run of any update command.
  if (row->group == "update") remove_work_dirs_left_by_killed_runs();
  Options options(words.begin() + 2, words.end());
  return row->handler(options);
}

}  // namespace kelv
