// The backend's state database: opening one connection per command, the
// deployment, replica and member records and their loaders, and a small
// statement wrapper (prepare, bind, step, strict column decoding) for the few
// other statements the engine runs on it. The engine never creates tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelv {

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
struct SqliteStatementCloser {
  void operator()(sqlite3_stmt* stmt) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatementHandle = std::unique_ptr<sqlite3_stmt, SqliteStatementCloser>;

// One open connection to the state database; closed when it goes out of
// scope. Used on one thread only.
class StateDb {
 public:
  StateDb() = default;
  explicit StateDb(SqliteHandle db) : db_(std::move(db)) {}

  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }
  // The connection's current error message ("database is locked", ...).
  std::string error_message() const;

 private:
  SqliteHandle db_;
};

// Opens `path` read-write, creating the file when absent, URI names allowed
// ("file:..."), no per-connection mutex; extended result codes on and a busy
// time-out of 5000 ms. Failure: `sqlite_open_failed`; a file that cannot be
// opened gives "unable to open database file: <path>".
Result<StateDb> open_state_db(std::string_view path);

inline constexpr int kStateDbBusyTimeoutMs = 5000;

// The file of the connection's main database; nothing for one in memory or
// a temporary one.
std::optional<std::string> state_db_file(const StateDb& db);

// One row of `deployments`.
struct DeploymentRow {
  std::string id;
  std::string model_id;
  std::string runtime;  // "vllm" when the column is NULL
  std::string image;    // `image`, else `vllm_image`
  std::string status;
  std::string compose_svc;
  std::int64_t host_port = 0;
  nlohmann::json launch_overrides = nlohmann::json::object();
};

// One row of `service_replicas`.
struct ServiceReplicaRow {
  std::string id;
  std::string service_id;
  std::optional<std::string> deployment_id;  // absent only when NULL
  std::optional<std::string> endpoint_url;   // absent only when NULL
  std::string status;
  std::string health_status;
  std::string mode;
};

// One row of `replica_members`.
struct ReplicaMemberRow {
  std::string id;
  std::string replica_id;
  std::string node_id;
  std::string role;
  std::vector<std::int64_t> gpu_devices;  // empty when NULL, blank or not a JSON array of integers
  std::optional<std::int64_t> tensor_parallel_rank;
  std::optional<std::int64_t> pipeline_parallel_rank;
  std::string status;
};

// One row of `cluster_nodes`, texts as stored (an empty text is present).
struct ClusterNodeRow {
  std::string id;
  std::string host;
  std::optional<std::string> ssh_user;
  std::optional<std::string> rdma_host;
};

// Errors: sqlite_prepare_failed, sqlite_query_failed, sqlite_row_failed,
// sqlite_decode_failed, unknown_deployment "unknown deployment: <id>".
Result<DeploymentRow> load_deployment(const StateDb& db, std::string_view deployment_id);
// As load_deployment; no row: unknown_service_replica "unknown service replica: <id>".
Result<ServiceReplicaRow> load_service_replica(const StateDb& db, std::string_view replica_id);
// The members ordered by created_at, then id; none gives the empty list.
Result<std::vector<ReplicaMemberRow>> load_replica_members(const StateDb& db,
                                                           std::string_view replica_id);
// As load_deployment; no row: unknown_cluster_node "unknown cluster node: <id>".
Result<ClusterNodeRow> load_cluster_node(const StateDb& db, std::string_view node_id);

// The text of `launch_overrides` as a record holds it: trimmed, parsed as
// JSON; text that does not parse (the empty text included) gives {}.
nlohmann::json parse_launch_overrides_text(std::string_view text);
// The text of `gpu_devices`: trimmed; empty, or anything but a JSON array of
// signed 64-bit integers, gives the empty list.
std::vector<std::int64_t> parse_gpu_devices_text(std::string_view text);

// A prepared statement on a StateDb, for the statements outside the loaders
// (row deletion, a replica's final row). Each error carries
// the connection's SQLite message; decode failures are `sqlite_decode_failed`
// with the loaders' texts ("Invalid column type Null at index: 3, name: ...").
class StateStatement {
 public:
  // Failure: `error_code` (the loaders use sqlite_prepare_failed).
  static Result<StateStatement> prepare(const StateDb& db, std::string_view sql,
                                        std::string_view error_code);

  // Binds a text, or NULL for an absent one, to parameter `index` (from 1).
  Result<void> bind_text(int index, std::string_view text, std::string_view error_code);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text,
                                  std::string_view error_code);
  Result<void> bind_int64(int index, std::int64_t value, std::string_view error_code);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step(std::string_view error_code);

  // Strict decoding of column `index` of the current row.
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::int64_t> int64(int index) const;
  Result<std::optional<std::int64_t>> optional_int64(int index) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  StateStatement(sqlite3* db, SqliteStatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}
  sqlite3* db_ = nullptr;
  SqliteStatementHandle stmt_;
};

// Prepares `sql`, binds the texts (NULL for absent ones) to ?1, ?2, ... and
// steps it once. Any failure gives `error_code` with SQLite's message. How
// many rows changed is not looked at.
Result<void> execute_statement(const StateDb& db, std::string_view sql,
                               const std::vector<std::optional<std::string>>& params,
                               std::string_view error_code);

// The same for an UPDATE or DELETE; how many rows it changed.
Result<std::int64_t> execute_update(const StateDb& db, std::string_view sql,
                                    const std::vector<std::optional<std::string>>& params,
                                    std::string_view error_code);

}  // namespace kelv
