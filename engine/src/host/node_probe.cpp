/*
 * Finds out whether a node answers and which GPUs it has, running nvidia-smi directly for this
 * machine and over ssh for others. cluster_node_probe reads the request, starts one deadline for
 * all the work, runs the line from node_probe_command and hands the output to the parser `gpu
 * topo` uses. A node that times out, exits non-zero or has no workable ssh route is an ok result
 * with status "offline"; other failures to run the command are errors.
 */
#include "host/node_probe.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "host/gpu_topology.hpp"
#include "core/deadline.hpp"
#include "core/json_text.hpp"
#include "core/ssh_command.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::uint64_t kDefaultConnectTimeout = 5;
constexpr std::uint64_t kMaxConnectTimeout = 60;
constexpr std::uint64_t kDefaultProbeMargin = 30;
constexpr std::uint64_t kMaxProbeMargin = 600;
// How much longer than the probe's limit nvidia-smi may run on the node, and
// how long "timeout" there waits after its TERM before it kills.
constexpr std::uint64_t kNodeOvertimeSecs = 5;
// Passed to "timeout" as its -k value, so an nvidia-smi that ignores TERM is still ended.
constexpr std::uint64_t kNodeKillAfterSecs = 5;

// An unsigned decimal option, clamped; absent, empty or unparsable: the default.
std::uint64_t clamped_seconds(const Options& options, std::string_view name, std::uint64_t fallback,
                              std::uint64_t most) {
  std::uint64_t value = fallback;
  if (auto text = arg_value(options, name)) {
    // A failed parse leaves the default in place, so a mistyped number does not stop the probe.
    if (auto n = parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max())) value = *n;
  }
  // The floor is 1, so 0 cannot mean "no limit"; a --connect-timeout of 999 becomes 60.
  return std::clamp<std::uint64_t>(value, 1, most);
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<NodeProbeRequest> node_probe_request(const Options& options) {
  NodeProbeRequest request;
  KELV_TRY(request.host, require_arg(options, "--host"));
  request.ssh_user = non_empty(arg_value(options, "--ssh-user"));
  request.rdma_host = non_empty(arg_value(options, "--rdma-host"));
  request.connect_timeout_secs =
      clamped_seconds(options, "--connect-timeout", kDefaultConnectTimeout, kMaxConnectTimeout);
  request.margin_secs = clamped_seconds(options, "--probe-margin-secs", kDefaultProbeMargin, kMaxProbeMargin);
  return request;
}

// An exact comparison: other spellings of this machine, such as "::1" or its own host name, go
// through ssh.
bool node_probe_is_local(const std::string& host) {
  return host.empty() || host == "127.0.0.1" || host == "localhost";
}

Command node_probe_command(const NodeProbeRequest& request) {
  if (node_probe_is_local(request.host)) {
    return Command("nvidia-smi", {smi_short_query(), std::string(kSmiFormat)});
  }
  // Ending ssh on this side need not end the command on the node, so "timeout" limits it there as
  // well. If limit_secs() is 35, TERM comes after 40 seconds and the kill 5 seconds later; the
  // longer limit lets this side's deadline pass first.
  return ssh_command(request.host, request.ssh_user, request.connect_timeout_secs,
                     {"timeout", "-k", std::to_string(kNodeKillAfterSecs),
                      std::to_string(request.limit_secs() + kNodeOvertimeSecs), "nvidia-smi", smi_short_query(),
                      std::string(kSmiFormat)});
}

Result<std::string> cluster_node_probe(const Options& options) {
  KELV_TRY(const NodeProbeRequest request, node_probe_request(options));
  // The whole probe, the reading of the ssh route included.
  const Deadline whole(std::chrono::seconds(request.limit_secs()));
  const bool local = node_probe_is_local(request.host);
  const std::string source = local ? "nvidia-smi" : "ssh+nvidia-smi";
  // The opening of the JSON is shared by both outcomes. The offline lambda reads it by reference
  // when called, so it must be called before the online fields are appended to it.
  std::string out = "{\"host\":" + json_str(request.host) + ",\"ssh_user\":" + json_opt_str(request.ssh_user) +
                    ",\"rdma_host\":" + json_opt_str(request.rdma_host);
  const auto offline = [&](const std::string& error) {
    return out + ",\"status\":\"offline\",\"reachable\":false,\"gpus\":[],\"source\":" + json_str(source) +
           ",\"error\":" + json_str(error) + "}";
  };
  const Command probe = node_probe_command(request);
  auto ran = local ? run_capture_within(probe, "node_probe_unavailable", whole)
                   : run_ssh_within(probe, "node_probe_unavailable", whole);
  // A route the user's ssh configuration gives that cannot be made (jump
  // hosts in a loop): a node that cannot be reached.
  if (!ran.ok() && ran.error().code == "ssh_route_unresolved") return offline(ran.error().message);
  // Must follow the route check above, which would otherwise never be reached: here every
  // remaining error leaves the function as an error, not as an offline node.
  KELV_TRY(const ProcessOutput run, std::move(ran));

  // timed_out is tested as well, so a run cut off by the deadline is offline whatever its exit
  // code, and the message then names the limit in place of stderr.
  if (run.exit_code != 0 || run.timed_out) {
    return offline(run.timed_out ? "node probe gave no answer within " + std::to_string(request.limit_secs()) + " s"
                                 : trim_unicode(utf8_lossy(run.stderr_bytes)));
  }
  // A zero exit is enough for "online": output without a usable row gives an empty list and
  // gpu_count 0.
  const GpuList list = parse_gpu_list(run.stdout_bytes, false);
  out += ",\"status\":\"online\",\"reachable\":true,\"gpus\":" + gpu_array_json(list.gpus, false) +
         ",\"gpu_count\":" + std::to_string(list.gpus.size()) +
         ",\"driver_version\":" + json_opt_str(list.driver_version) + ",\"source\":" + json_str(source) + "}";
  return out;
}

}  // namespace kelv
