/*
 * Builds the UPDATE statements that record the state of deployments, replicas and members, and
 * renders a replica as JSON text. The plain writers hand their SQL and values to execute_statement
 * and overwrite whatever status the row holds. The conditional ones put their guard in the WHERE
 * clause, take the changed-row count from execute_update and pass it to start_write_outcome, which
 * turns it into a StartWrite. A caller feeds that result to require_start_write to turn a lost row
 * into an error. Nothing is kept between calls; the database rows are the only shared state.
 */
#include "store/status_writes.hpp"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace kelv {

namespace {

// The one error code for everything here that touches the database, including the SELECT that
// follows a conditional write.
constexpr std::string_view kUpdateFailed = "sqlite_update_failed";

// Wraps a value as a present parameter, so an empty view is stored as empty text and not as NULL.
// Only an absent optional binds NULL.
std::optional<std::string> text(std::string_view value) { return std::string(value); }

// Treats empty text like an absent value: both print a bare null, while "d1" prints as a quoted
// JSON string.
std::string str_or_null(const std::optional<std::string>& value) {
  return value && !value->empty() ? json_str(*value) : std::string("null");
}

// The condition of a start's later writes: no stop has written the row.
constexpr std::string_view kNotStopped = "COALESCE(status, '') NOT IN ('stopping', 'stopped')";

// A conditional write that changed nothing either found no row (as any
// update may) or a row its condition kept: `table` is one of the engine's
// own table names.
Result<StartWrite> start_write_outcome(const StateDb& db, std::int64_t changed, std::string_view table,
                                       std::string_view id) {
  // SQLite counts each row the WHERE clause matches, even when the new values equal the old ones,
  // so repeating a status still ends here.
  if (changed > 0) return StartWrite::Written;
  // A statement parameter cannot stand for a table name, so the name is joined into the SQL and
  // must stay a fixed string from this code; the id is bound.
  KELV_TRY(StateStatement stmt, StateStatement::prepare(db, "SELECT 1 FROM " + std::string(table) + " WHERE id = ?1",
                                                        kUpdateFailed));
  KELV_CHECK(stmt.bind_text(1, id, kUpdateFailed));
  KELV_TRY(const bool found, stmt.step(kUpdateFailed));
  // With no change, a row that exists must have been held back by the condition. An id without a
  // row counts as Written, so it does not stop a start.
  return found ? StartWrite::TakenOver : StartWrite::Written;
}

}  // namespace

Result<void> update_deployment_status(const StateDb& db, std::string_view deployment_id,
                                      std::string_view status,
                                      const std::optional<std::string>& error_message) {
  // Two statements are needed because binding an absent message in this one would store NULL and
  // erase the earlier error. The parameter list follows the ?N numbering, so the id is ?3 here and
  // ?2 below.
  if (error_message) {
    return execute_statement(
        db,
        "UPDATE deployments SET status = ?1, updated_at = datetime('now'), error_message = ?2 "
        "WHERE id = ?3",
        {text(status), error_message, text(deployment_id)}, kUpdateFailed);
  }
  return execute_statement(db,
                           "UPDATE deployments SET status = ?1, updated_at = datetime('now') WHERE id = ?2",
                           {text(status), text(deployment_id)}, kUpdateFailed);
}

Result<void> update_replica_member_state(const StateDb& db, std::string_view member_id,
                                         std::string_view status,
                                         const std::optional<std::string>& last_error) {
  // last_error is part of every such write, so a status change without an error also erases the
  // one stored before.
  return execute_statement(db,
                           "UPDATE replica_members SET status = ?1, last_error = ?2, "
                           "updated_at = datetime('now') WHERE id = ?3",
                           {text(status), last_error, text(member_id)}, kUpdateFailed);
}

Result<void> update_replica_member_states(const StateDb& db,
                                          const std::vector<ReplicaMemberRow>& members,
                                          std::string_view status) {
  // No transaction is opened around the loop, and an empty list succeeds without touching the
  // database.
  for (const auto& member : members) {
    KELV_CHECK(update_replica_member_state(db, member.id, status, std::nullopt));
  }
  return Ok{};
}

Result<void> update_service_replica_state(const StateDb& db, std::string_view replica_id,
                                          std::string_view status, std::string_view health_status,
                                          const std::optional<std::string>& last_error) {
  return execute_statement(db,
                           "UPDATE service_replicas SET status = ?1, health_status = ?2, last_error = ?3, "
                           "updated_at = datetime('now') WHERE id = ?4",
                           {text(status), text(health_status), last_error, text(replica_id)},
                           kUpdateFailed);
}

Result<StartWrite> update_service_replica_state_unless_stopped(const StateDb& db, std::string_view replica_id,
                                                               std::string_view status,
                                                               std::string_view health_status,
                                                               const std::optional<std::string>& last_error) {
  // The check and the write are one statement, so a stop on another connection cannot slip in
  // between them, as it could with a separate read of the status first.
  KELV_TRY(const auto changed,
           execute_update(db,
                          "UPDATE service_replicas SET status = ?1, health_status = ?2, last_error = ?3, "
                          "updated_at = datetime('now') WHERE id = ?4 AND " +
                              std::string(kNotStopped),
                          {text(status), text(health_status), last_error, text(replica_id)}, kUpdateFailed));
  // For example, writing "running" to a row at "stopping" changes 0 rows; the lookup then finds
  // the row and the result is TakenOver.
  return start_write_outcome(db, changed, "service_replicas", replica_id);
}

Result<StartWrite> update_replica_member_state_unless_stopped(const StateDb& db, std::string_view member_id,
                                                              std::string_view status,
                                                              const std::optional<std::string>& last_error) {
  KELV_TRY(const auto changed,
           execute_update(db,
                          "UPDATE replica_members SET status = ?1, last_error = ?2, "
                          "updated_at = datetime('now') WHERE id = ?3 AND " +
                              std::string(kNotStopped),
                          {text(status), last_error, text(member_id)}, kUpdateFailed));
  return start_write_outcome(db, changed, "replica_members", member_id);
}

Result<StartWrite> update_replica_member_states_unless_stopped(const StateDb& db,
                                                               const std::vector<ReplicaMemberRow>& members,
                                                               std::string_view status) {
  for (const auto& member : members) {
    KELV_TRY(const auto written, update_replica_member_state_unless_stopped(db, member.id, status, std::nullopt));
    // Members already handled keep the new status. With three members and the second at "stopped",
    // the first is updated, the second and third are left alone and the result is TakenOver.
    if (written == StartWrite::TakenOver) return written;
  }
  return StartWrite::Written;
}

Result<StartWrite> update_service_replica_topology_and_state_unless_stopped(
    const StateDb& db, std::string_view replica_id, const std::optional<std::string>& endpoint_url,
    const std::vector<std::string>& node_ids, std::string_view status, std::string_view health_status) {
  // Endpoint, node ids and both states change together or not at all, so a stopped row never
  // receives a new endpoint with its old status. The error is cleared by a literal NULL, hence no
  // parameter for it.
  KELV_TRY(const auto changed,
           execute_update(db,
                          "UPDATE service_replicas SET endpoint_url = ?1, node_ids = ?2, status = ?3, "
                          "health_status = ?4, last_error = NULL, updated_at = datetime('now') WHERE id = ?5 AND " +
                              std::string(kNotStopped),
                          {endpoint_url, node_ids_json(node_ids), text(status), text(health_status),
                           text(replica_id)},
                          kUpdateFailed));
  return start_write_outcome(db, changed, "service_replicas", replica_id);
}

// Takes the result by value so that the error of a failed write can be moved out unchanged. ok()
// has to be tested first, since the outcome is read only from a successful result.
Result<void> require_start_write(Result<StartWrite> written) {
  if (!written.ok()) return std::move(written).error();
  if (*written == StartWrite::Written) return Ok{};
  return EngineError::make("start_superseded",
                           "a later stop or start of this replica took it over while this start ran");
}

Result<StartWrite> update_service_replica_state_unless_deployment_stopped(
    const StateDb& db, std::string_view replica_id, std::string_view deployment_id, std::string_view status,
    std::string_view health_status) {
  // The guard looks at the deployment's status, not the replica's, so a replica row that itself
  // says "stopped" still takes the write. A missing deployment or one with a NULL status yields no
  // row in the subquery, so NOT EXISTS holds and the write goes through without a COALESCE.
  KELV_TRY(const auto changed,
           execute_update(db,
                          "UPDATE service_replicas SET status = ?1, health_status = ?2, last_error = NULL, "
                          "updated_at = datetime('now') WHERE id = ?3 AND NOT EXISTS (SELECT 1 FROM deployments "
                          "WHERE id = ?4 AND status IN ('stopping', 'stopped'))",
                          {text(status), text(health_status), text(replica_id), text(deployment_id)},
                          kUpdateFailed));
  // The lookup is on the replica's table because that is the row being updated: TakenOver here
  // means the replica exists but its deployment was stopping or stopped.
  return start_write_outcome(db, changed, "service_replicas", replica_id);
}

Result<void> update_service_replica_topology_and_state(
    const StateDb& db, std::string_view replica_id, const std::optional<std::string>& endpoint_url,
    const std::vector<std::string>& node_ids, std::string_view status,
    std::string_view health_status, const std::optional<std::string>& last_error) {
  // Has no status condition, so it also replaces "stopping" or "stopped"; a start's later writes
  // need the _unless_stopped form instead.
  return execute_statement(db,
                           "UPDATE service_replicas SET endpoint_url = ?1, node_ids = ?2, status = ?3, "
                           "health_status = ?4, last_error = ?5, updated_at = datetime('now') WHERE id = ?6",
                           {endpoint_url, node_ids_json(node_ids), text(status), text(health_status),
                            last_error, text(replica_id)},
                           kUpdateFailed);
}

std::string node_ids_json(const std::vector<std::string>& node_ids) {
  // Standard JSON string escaping; node ids come from the state database and
  // are valid UTF-8 (the loaders refuse anything else).
  nlohmann::json array = nlohmann::json::array();
  for (const auto& id : node_ids) array.push_back(id);
  // An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw out of a function that reports no errors.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string service_replica_json(const ServiceReplicaRow& replica, std::string_view status,
                                 std::string_view health_status,
                                 const std::optional<std::string>& deployment_status) {
  // Joined by hand to keep this key order, since nlohmann::json sorts object keys by default.
  // Every value goes through json_str or str_or_null, which supply the quotes, so none are written
  // around the values here.
  std::string out = "{\"id\":";
  out += json_str(replica.id);
  out += ",\"service_id\":";
  out += json_str(replica.service_id);
  out += ",\"deployment_id\":";
  out += str_or_null(replica.deployment_id);
  out += ",\"endpoint_url\":";
  out += str_or_null(replica.endpoint_url);
  out += ",\"status\":";
  out += json_str(status);
  out += ",\"health_status\":";
  out += json_str(health_status);
  out += ",\"mode\":";
  out += json_str(replica.mode);
  out += ",\"deployment_status\":";
  out += str_or_null(deployment_status);
  out += "}";
  return out;
}

}  // namespace kelv
