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

// The same writes for a start that failed, made only while no stop has
// written the row ("stopping" or "stopped"): a stop that ended the start's
// step still in flight has taken the replica over, and its outcome stays.
Result<void> update_service_replica_state_unless_stopped(const StateDb& db, std::string_view replica_id,
                                                         std::string_view status,
                                                         std::string_view health_status,
                                                         const std::optional<std::string>& last_error);
Result<void> update_replica_member_state_unless_stopped(const StateDb& db, std::string_view member_id,
                                                        std::string_view status,
                                                        const std::optional<std::string>& last_error);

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
