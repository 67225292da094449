// The options of "service replica-deploy-remote": one replica of a model
// service as a single container on one cluster node, everything given on the
// command line. Parsing them, the values derived from them (health and
// predict paths, endpoint and health URLs), the container's name and labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"
#include "replicas/cluster_node_executor.hpp"

namespace kelv {

struct RemoteReplicaDeploySpec {
  std::string replica_id;
  std::string target_node_id;
  std::string target_host;  // untrimmed: used as written for ssh and HTTP
  std::uint16_t host_port = 0;
  std::string runtime;                    // "vllm", "sglang" or "standard_http"
  std::vector<std::string> gpu_devices;   // never empty
  std::optional<std::string> model_path;  // absolute, untrimmed
  std::string image;
  nlohmann::json launch_overrides = nlohmann::json::object();  // any JSON kind
  nlohmann::json api_config = nlohmann::json::object();        // any JSON kind
  nlohmann::json environment = nlohmann::json::object();       // always an object
  std::vector<std::string> volumes;
  std::uint16_t container_port = 8000;
  std::optional<std::string> ssh_user;  // untrimmed
  std::string engine_type;
  std::string model_id;
  std::string variant_id;
  std::uint64_t timeout_secs = 330;
  // Each command on the node ("--node-step-margin-secs").
  NodeStepLimit node_step_limit{kDefaultNodeStepMarginSecs};
};

// Reads the record from the command's option words, rule by rule; the first
// rule that fails is the error. "--db-path" is not read here.
Result<RemoteReplicaDeploySpec> remote_replica_deploy_spec(const Options& options);

// api_config "health_path" trimmed when it is a non-blank text, else "/health".
std::string remote_replica_health_path(const RemoteReplicaDeploySpec& spec);
// api_config "predict_path" trimmed when it is a non-blank text.
std::optional<std::string> remote_replica_predict_path(const RemoteReplicaDeploySpec& spec);
// "http://<target host>:<host port>".
std::string remote_replica_endpoint_url(const RemoteReplicaDeploySpec& spec);
// The endpoint URL followed by the health path.
std::string remote_replica_health_url(const RemoteReplicaDeploySpec& spec);

// "kelvm-replica-" and the replica id made safe for a container name, cut to
// 120 characters.
std::string remote_replica_container_name(std::string_view replica_id);

// The container's labels in the order docker gets them: kelvm.managed,
// kelvm.replica_id, kelvm.model_id, kelvm.variant_id, kelvm.runtime,
// kelvm.engine_type, kelvm.health_path and, when there is one,
// kelvm.predict_path. Values as given.
std::vector<std::pair<std::string, std::string>> remote_replica_labels(
    const RemoteReplicaDeploySpec& spec);

}  // namespace kelv
