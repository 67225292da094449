// `cluster node-probe`: the GPUs of a cluster node, read over ssh (or on
// this host), with an unreachable node reported as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/options.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace kelv {

struct NodeProbeRequest {
  std::string host;
  std::optional<std::string> ssh_user;   // absent when not given or empty
  std::optional<std::string> rdma_host;  // echoed only; absent when not given or empty
  std::uint64_t connect_timeout_secs = 5;
};

Result<NodeProbeRequest> node_probe_request(const Options& options);

// "127.0.0.1", "localhost" and the empty host are this machine.
bool node_probe_is_local(const std::string& host);

// The program the probe runs: nvidia-smi here, or ssh to the node.
Command node_probe_command(const NodeProbeRequest& request);

Result<std::string> cluster_node_probe(const Options& options);

}  // namespace kelv
