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
  // What the probe may take beyond the connect time-out: the login and the
  // node's answer ("--probe-margin-secs", default 30, 0 read as 1, at most 600).
  std::uint64_t margin_secs = 30;

  // The whole probe's limit: the connect time-out plus the margin. A node
  // whose session stays up but whose nvidia-smi never answers is offline at it.
  std::uint64_t limit_secs() const { return connect_timeout_secs + margin_secs; }
};

Result<NodeProbeRequest> node_probe_request(const Options& options);

// "127.0.0.1", "localhost" and the empty host are this machine.
bool node_probe_is_local(const std::string& host);

// The program the probe runs: nvidia-smi here, or ssh to the node. On the
// node nvidia-smi runs under "timeout" a little beyond the probe's limit, so
// that it ends there by itself once ssh here is gone (a session without a
// terminal gets no hang-up when its client goes). The ssh line is run
// through the jump hosts of the user's configuration as core/ssh_command.hpp
// routes it, the reading of that route within the probe's limit too; a route
// that cannot be made makes the node offline.
Command node_probe_command(const NodeProbeRequest& request);

Result<std::string> cluster_node_probe(const Options& options);

}  // namespace kelv
