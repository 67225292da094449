// Status written back to the state database, one UPDATE per call in
// autocommit mode, and the replica object the replica commands print.
// An update whose id matches no row changes nothing and succeeds; every
// failure is `sqlite_update_failed` with SQLite's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/state_store.hpp"

namespace kelv {

// With a message (possibly empty, which clears an earlier error) the message
// is stored; without one `error_message` keeps its value.
Result<void> update_deployment_status(const StateDb& db, std::string_view deployment_id,
                                      std::string_view status,
                                      const std::optional<std::string>& error_message);

// `last_error` absent stores NULL.
Result<void> update_replica_member_state(const StateDb& db, std::string_view member_id,
                                         std::string_view status,
                                         const std::optional<std::string>& last_error);

// update_replica_member_state for each member in order with no error; stops
// at the first failure (members before it keep their new status).
Result<void> update_replica_member_states(const StateDb& db,
                                          const std::vector<ReplicaMemberRow>& members,
                                          std::string_view status);

Result<void> update_service_replica_state(const StateDb& db, std::string_view replica_id,
                                          std::string_view status, std::string_view health_status,
                                          const std::optional<std::string>& last_error);

// The writes a start makes after its "starting" writes go through only
// while no stop has written the row since ("stopping" or "stopped"): a
// stop that ran meanwhile has taken the replica over (it ended the start's
// step in flight, or removed what the start had made), and its outcome
// stays. What such a write found:
enum class StartWrite {
  Written,    // the row took the write, or there is no such row
  TakenOver,  // a stop's row, left as it is
};

Result<StartWrite> update_service_replica_state_unless_stopped(const StateDb& db, std::string_view replica_id,
                                                               std::string_view status,
                                                               std::string_view health_status,
                                                               const std::optional<std::string>& last_error);
Result<StartWrite> update_replica_member_state_unless_stopped(const StateDb& db, std::string_view member_id,
                                                              std::string_view status,
                                                              const std::optional<std::string>& last_error);
// For each member in order with no error; ends at the first failure or the
// first member a stop has written.
Result<StartWrite> update_replica_member_states_unless_stopped(const StateDb& db,
                                                               const std::vector<ReplicaMemberRow>& members,
                                                               std::string_view status);
// update_service_replica_topology_and_state under the same rule.
Result<StartWrite> update_service_replica_topology_and_state_unless_stopped(
    const StateDb& db, std::string_view replica_id, const std::optional<std::string>& endpoint_url,
    const std::vector<std::string>& node_ids, std::string_view status, std::string_view health_status);

// A start goes on only after a write that went through: a row a stop has
// written since ends it with start_superseded "a later stop or start of this
// replica took it over while this start ran"; a failed write with its error.
Result<void> require_start_write(Result<StartWrite> written);

// A replica backed by a deployment writes no "starting" of its own: its
// start's write goes through only while no stop has written the
// deployment's row since the deployment's start ("stopping" or "stopped"),
// in the same statement.
Result<StartWrite> update_service_replica_state_unless_deployment_stopped(
    const StateDb& db, std::string_view replica_id, std::string_view deployment_id, std::string_view status,
    std::string_view health_status);

// Also stores the endpoint (NULL when absent) and the node ids as a compact
// JSON array text.
Result<void> update_service_replica_topology_and_state(
    const StateDb& db, std::string_view replica_id, const std::optional<std::string>& endpoint_url,
    const std::vector<std::string>& node_ids, std::string_view status,
    std::string_view health_status, const std::optional<std::string>& last_error);

// The compact JSON array text of the node ids, in order, duplicates kept.
std::string node_ids_json(const std::vector<std::string>& node_ids);

// {"id":..,"service_id":..,"deployment_id":..,"endpoint_url":..,"status":..,
// "health_status":..,"mode":..,"deployment_status":..}: the given status and
// health, not the row's; deployment_id, endpoint_url and deployment_status
// are null when absent or empty.
std::string service_replica_json(const ServiceReplicaRow& replica, std::string_view status,
                                 std::string_view health_status,
                                 const std::optional<std::string>& deployment_status);

}  // namespace kelv
