/*
 * Plans, starts, stops and reports one service replica. Each command first builds a context
 * holding the open database and the replica's row; start and stop then load the members and take
 * one of three ways: multi-node orchestration, an endpoint whose state is only recorded, or the
 * replica's deployment. On the last two ways the outcome is written to the replica's row, and the
 * row is read again for the JSON answer. A deployment start or stop that fails is recorded as
 * "failed" and its error returned.
 */
#include "replicas/replica_commands.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/deployment_start.hpp"
#include "deployments/deployment_stop.hpp"
#include "replicas/distributed_plan.hpp"
#include "replicas/distributed_start.hpp"
#include "replicas/distributed_stop.hpp"
#include "store/status_writes.hpp"

namespace kelv {

namespace {

// Members on the same node count once: nodes a, a and b give 2. This number decides between
// single-node and multi-node handling, so ids are compared as exact text.
std::size_t distinct_node_count(const std::vector<ReplicaMemberRow>& members) {
  std::set<std::string> ids;
  for (const auto& member : members) ids.insert(member.node_id);
  return ids.size();
}

// Gives a bare number or the bare word null, to be spliced into JSON without quotes.
std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string non_empty_or_null(const std::string& text) {
  return text.empty() ? "null" : json_str(text);
}

// Built by hand to keep the key order fixed. Devices 0 and 1 become [0,1], an empty list becomes
// [], and a rank that is not set becomes null.
std::string member_json(const ReplicaMemberRow& member) {
  std::string devices;
  for (std::size_t i = 0; i < member.gpu_devices.size(); ++i) {
    if (i > 0) devices += ",";
    devices += std::to_string(member.gpu_devices[i]);
  }
  return "{\"id\":" + json_str(member.id) + ",\"replica_id\":" + json_str(member.replica_id) +
         ",\"node_id\":" + json_str(member.node_id) + ",\"role\":" + json_str(member.role) +
         ",\"gpu_devices\":[" + devices +
         "],\"tensor_parallel_rank\":" + optional_number(member.tensor_parallel_rank) +
         ",\"pipeline_parallel_rank\":" + optional_number(member.pipeline_parallel_rank) +
         ",\"status\":" + json_str(member.status) + "}";
}

const char* kNoTargetMessage = "service replica requires deployment_id or endpoint_url";

EngineError no_target() {
  return EngineError::make("replica_has_no_target", kNoTargetMessage);
}

// "--dry-run" plans only: nothing is started, stopped or written.
bool dry_run(const Options& options) {
  return arg_flag(options, "--dry-run");
}

// The answer of a dry run: the replica as loaded, with the outcome planned.
std::string planned(const ServiceReplicaContext& context) {
  return service_replica_json(context.replica, "planned", "planned", std::nullopt);
}

// Records the outcome and answers with the row as stored afterwards.
Result<std::string> record_and_report(const ServiceReplicaContext& context, std::string_view status,
                                      std::string_view health_status) {
  // The nullopt stands where record_failure passes its error message, so a success records no
  // message.
  KELV_CHECK(update_service_replica_state(context.connection, context.replica.id, status,
                                          health_status, std::nullopt));
  KELV_TRY(auto row, load_service_replica(context.connection, context.replica.id));
  return service_replica_json(row, status, health_status, std::nullopt);
}

// A failed deployment start or stop is kept on the replica; its own error
// is the answer even when that record cannot be written.
EngineError record_failure(const ServiceReplicaContext& context, EngineError error) {
  auto written = update_service_replica_state(context.connection, context.replica.id, "failed",
                                              "failed", error.message);
  (void)written;
  return error;
}

// Builds a fresh list of names and values, so other options of the replica command, such as
// --dry-run, do not reach the deployment command. The deployment id is dereferenced unchecked:
// callers must have handled a replica without one before.
Options deployment_words(const Options& options, const ServiceReplicaContext& context) {
  return {"--db-path",       arg_value(options, "--db-path").value_or(""),
          "--deployment-id", *context.replica.deployment_id,
          "--compose-file",  context.compose_file};
}

// A dry run of a deployment-backed replica refuses what the deployment's
// own start or stop (`check`) would refuse before it runs anything: its
// deployment missing, its compose file no file, its service an option.
Result<std::string> planned_with_deployment(const Options& options, const ServiceReplicaContext& context,
                                            Result<void> (*check)(const Options&)) {
  KELV_CHECK(check(deployment_words(options, context)));
  return planned(context);
}

}  // namespace

Result<ServiceReplicaContext> service_replica_context(const Options& options) {
  auto db_path = arg_value(options, "--db-path");
  if (!db_path) return missing_option("--db-path");
  auto replica_id = arg_value(options, "--replica-id");
  if (!replica_id) replica_id = arg_value(options, "--id");
  // Both required options are checked before the database is opened, because open_state_db creates
  // a file that does not exist.
  if (!replica_id) return missing_option("--replica-id");
  ServiceReplicaContext context;
  context.compose_file =
      arg_value(options, "--compose-file").value_or(std::string(kDefaultDeploymentComposeFile));
  context.timeout_secs = deployment_timeout_secs(options);
  // The context keeps the connection, and the commands use it for their later loads and writes.
  KELV_TRY(context.connection, open_state_db(*db_path));
  KELV_TRY(context.replica, load_service_replica(context.connection, *replica_id));
  return context;
}

bool should_use_distributed_orchestration(std::string_view mode,
                                          const std::vector<ReplicaMemberRow>& members) {
  // A "distributed" replica whose members all sit on one node gives false and is handled like any
  // other replica, through its deployment or endpoint.
  return to_lower_ascii(mode) == "distributed" && distinct_node_count(members) >= 2;
}

// Works from the given rows alone and writes nothing. Blocking issues make "ready" false; warnings
// do not. For a replica with a deployment and two members, on nodes a and b with 2 and 4 GPUs, the
// plan says multi_node, 1 worker, 6 GPUs in total and a suggested tensor parallel size of 6, and
// it is ready.
std::string replica_plan_json(const ServiceReplicaRow& replica,
                              const std::vector<ReplicaMemberRow>& members) {
  const std::size_t node_count = distinct_node_count(members);
  const char* shape = node_count == 0   ? "unassigned"
                      : node_count == 1 ? "single_node"
                                        : "multi_node";
  const ReplicaMemberRow* head = head_member_of(members);
  // Subtracts only when there is a head: with no members, the unsigned size minus 1 would wrap to
  // a huge number.
  const std::size_t worker_count = head != nullptr ? members.size() - 1 : 0;
  std::size_t total_gpus = 0;
  for (const auto& member : members) total_gpus += member.gpu_devices.size();

  std::vector<std::string> blocking;
  if (members.empty()) blocking.emplace_back("no_replica_members");
  if (!replica.deployment_id && !replica.endpoint_url)
    blocking.emplace_back("replica_has_no_target");
  for (const auto& member : members) {
    // The list is also empty when the stored device text was NULL or could not be parsed, since
    // load_replica_members does not fail on either.
    if (member.gpu_devices.empty()) blocking.push_back("member_missing_gpu_devices:" + member.id);
  }
  // An endpoint is target enough for one node, but not for two or more. A multi-node replica with
  // neither target gets this issue as well as replica_has_no_target.
  if (node_count >= 2 && !replica.deployment_id) {
    blocking.emplace_back("distributed_replica_requires_deployment_template");
  }
  std::vector<std::string> warnings;
  bool has_head_role = false;
  for (const auto& member : members)
    has_head_role = has_head_role || to_lower_ascii(member.role) == "head";
  // Some member is still taken as head when none has that role, so this is only a warning.
  if (!members.empty() && !has_head_role) warnings.emplace_back("implicit_head_member_selected");

  std::string member_list;
  for (const auto& member : members)
    member_list += (member_list.empty() ? "" : ",") + member_json(member);

  // "target" says "endpoint" whenever there is no deployment, even if the endpoint is missing too;
  // blocking_issues tells the two cases apart. The suggested size is at least 1, also with no
  // GPUs.
  return "{\"replica_id\":" + json_str(replica.id) +
         ",\"service_id\":" + json_str(replica.service_id) + ",\"mode\":" + json_str(replica.mode) +
         ",\"target\":\"" + (replica.deployment_id ? "deployment" : "endpoint") +
         "\",\"distributed_shape\":\"" + shape +
         "\",\"head_node_id\":" + (head != nullptr ? non_empty_or_null(head->node_id) : "null") +
         ",\"head_member_id\":" + (head != nullptr ? non_empty_or_null(head->id) : "null") +
         ",\"node_count\":" + std::to_string(node_count) +
         ",\"member_count\":" + std::to_string(members.size()) +
         ",\"worker_count\":" + std::to_string(worker_count) +
         ",\"total_gpu_count\":" + std::to_string(total_gpus) +
         ",\"suggested_tensor_parallel_size\":" + std::to_string(total_gpus == 0 ? 1 : total_gpus) +
         ",\"validation\":{\"ready\":" + (blocking.empty() ? "true" : "false") +
         ",\"blocking_issues\":" + json_string_array(blocking) +
         ",\"warnings\":" + json_string_array(warnings) + "},\"members\":[" + member_list + "]}";
}

Result<std::string> service_replica_plan(const Options& options) {
  KELV_TRY(auto context, service_replica_context(options));
  KELV_TRY(auto members, load_replica_members(context.connection, context.replica.id));
  return replica_plan_json(context.replica, members);
}

Result<std::string> service_replica_start(const Options& options) {
  KELV_TRY(auto context, service_replica_context(options));
  KELV_TRY(auto members, load_replica_members(context.connection, context.replica.id));
  // Decided before the deployment and endpoint are looked at. The options are handed on whole,
  // --dry-run among them, since it is not tested on this way here.
  if (should_use_distributed_orchestration(context.replica.mode, members)) {
    return service_replica_start_distributed(context.connection, context.replica, members,
                                             context.compose_file, context.timeout_secs, options);
  }
  if (!context.replica.deployment_id) {
    if (!context.replica.endpoint_url) return no_target();
    if (dry_run(options)) return planned(context);
    // Nothing is started or probed for an endpoint, so its health is recorded as "unknown".
    return record_and_report(context, "running", "unknown");
  }
  if (dry_run(options)) return planned_with_deployment(options, context, check_deployment_start);
  Options words = deployment_words(options, context);
  // Only a start is given the timeout, and it is the value already settled in the context; the
  // words for a stop go without it.
  words.insert(words.end(), {"--timeout-secs", std::to_string(context.timeout_secs)});
  auto started = deployment_start(words);
  if (!started.ok()) return record_failure(context, std::move(started).error());
  // Read after the start, because the replica's status follows this row: "running" gives
  // "running", and any other status gives "starting".
  KELV_TRY(auto deployment, load_deployment(context.connection, *context.replica.deployment_id));
  // A stop of the deployment since its start (its row "stopping" or
  // "stopped") has taken the replica over: its outcome stays.
  const char* status = deployment.status == "running" ? "running" : "starting";
  // The condition is part of the write because a stop can still come between the load above and
  // this point.
  KELV_CHECK(require_start_write(update_service_replica_state_unless_deployment_stopped(
      context.connection, context.replica.id, *context.replica.deployment_id, status, "unknown")));
  KELV_TRY(auto row, load_service_replica(context.connection, context.replica.id));
  return service_replica_json(row, status, "unknown", std::nullopt);
}

Result<std::string> service_replica_stop(const Options& options) {
  KELV_TRY(auto context, service_replica_context(options));
  KELV_TRY(auto members, load_replica_members(context.connection, context.replica.id));
  if (should_use_distributed_orchestration(context.replica.mode, members)) {
    return service_replica_stop_distributed(context.connection, context.replica, members, options);
  }
  if (!context.replica.deployment_id) {
    if (!context.replica.endpoint_url) return no_target();
    if (dry_run(options)) return planned(context);
    // Only the row changes; the endpoint itself is not contacted.
    return record_and_report(context, "stopped", "stopped");
  }
  // Has to come before deployment_stop, which acts on the deployment at once.
  if (dry_run(options)) return planned_with_deployment(options, context, check_deployment_stop);
  auto stopped = deployment_stop(deployment_words(options, context));
  if (!stopped.ok()) return record_failure(context, std::move(stopped).error());
  return record_and_report(context, "stopped", "stopped");
}

// Only reads. The replica's stored status and the deployment's status are reported side by side,
// without being reconciled. If the replica names a deployment whose row is gone, the command fails
// with unknown_deployment.
Result<std::string> service_replica_status(const Options& options) {
  KELV_TRY(auto context, service_replica_context(options));
  std::optional<std::string> deployment_status;
  if (context.replica.deployment_id) {
    KELV_TRY(auto deployment, load_deployment(context.connection, *context.replica.deployment_id));
    deployment_status = deployment.status;
  }
  return service_replica_json(context.replica, context.replica.status,
                              context.replica.health_status, deployment_status);
}

}  // namespace kelv
