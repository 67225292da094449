/*
 * Opens the SQLite state database, wraps its prepared statements and loads the rows of
 * deployments, service replicas, cluster nodes and replica members. A loader prepares its query
 * with the id bound to ?1, steps it, and reads the columns by position, so the order of the SELECT
 * list and the indexes below it must change together. The column readers check the stored type
 * first and return an error where SQLite would silently convert. Writes go through execute_update,
 * which reports how many rows changed. Connections and statements are released by their owning
 * handles.
 */
#include "store/state_store.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <limits>

#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::string_view kDecodeFailed = "sqlite_decode_failed";

std::string connection_message(sqlite3* db) {
  // An open leaves no handle when SQLite cannot allocate one, hence the fixed text.
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("out of memory");
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // Blob is the only storage class left.
    default: return "Blob";
  }
}

// Where the first bad UTF-8 sequence starts and how long it is, told the way
// a decoder reports it: "invalid utf-8 sequence of 1 bytes from index 3", or
// "incomplete utf-8 byte sequence from index 3" when the text ends inside a
// sequence. Empty for valid text.
std::string utf8_error_detail(std::string_view s) {
  // char may be signed, and a byte such as 0xC3 would then compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The allowed range of the second byte, narrowed below for some first bytes: after E0 and F0
    // it shuts out overlong forms, after ED the surrogates, and after F4 code points above
    // U+10FFFF. Later bytes use the full 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Starts at C2 because C0 and C1 could only begin overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Bytes are checked in order, and k is the number of good bytes before the bad one. E2 82 41
    // gives "invalid utf-8 sequence of 2 bytes from index 0", while E2 82 at the end of the text
    // gives the incomplete message.
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = byte(i + k);
      const unsigned char first = k == 1 ? lo : 0x80;
      const unsigned char last = k == 1 ? hi : 0xBF;
      if (b < first || b > last) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += len;
  }
  return "";
}

// A NULL in a required column 4 named status reads "Invalid column type Null at index: 4, name:
// status".
EngineError wrong_type(sqlite3_stmt* stmt, int index, int type) {
  const char* name = sqlite3_column_name(stmt, index);
  return EngineError::make(std::string(kDecodeFailed),
                           "Invalid column type " + std::string(storage_class_name(type)) +
                               " at index: " + std::to_string(index) +
                               ", name: " + (name != nullptr ? name : ""));
}

// Column `index` as text; `allow_null` gives nullopt for NULL.
Result<std::optional<std::string>> decode_text(sqlite3_stmt* stmt, int index, bool allow_null) {
  // Asked before the value is fetched, since sqlite3_column_text may convert the value and the
  // type is undefined after that.
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL && allow_null) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return wrong_type(stmt, index, type);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // Asked after the text, so that it counts the bytes of the UTF-8 form. Passing the length keeps
  // zero bytes inside the text.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  std::string text = p != nullptr ? std::string(p, n) : std::string();
  if (!is_valid_utf8(text)) {
    return EngineError::make(std::string(kDecodeFailed),
                             "Conversion error from type Text at index: " + std::to_string(index) +
                                 ", " + utf8_error_detail(text));
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::int64_t>> decode_int64(sqlite3_stmt* stmt, int index, bool allow_null) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL && allow_null) return std::optional<std::int64_t>();
  // A text is refused even if it looks like a number; SQLite's own conversion would turn "abc"
  // into 0.
  if (type != SQLITE_INTEGER) return wrong_type(stmt, index, type);
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt, index));
}

// Prepares a loader's statement and binds the id to ?1.
Result<StateStatement> prepare_lookup(const StateDb& db, std::string_view sql, std::string_view id) {
  KELV_TRY(StateStatement stmt, StateStatement::prepare(db, sql, "sqlite_prepare_failed"));
  KELV_CHECK(stmt.bind_text(1, id, "sqlite_query_failed"));
  return stmt;
}

}  // namespace

// The v2 close waits for statements that are still open, so a connection may be let go before the
// last of its statements.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SqliteStatementCloser::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

std::string StateDb::error_message() const { return connection_message(db_.get()); }

Result<StateDb> open_state_db(std::string_view path) {
  const std::string file(path);
  // c_str() ends at the first zero byte for SQLite, so such a path would open a different file
  // than the one named.
  if (file.find('\0') != std::string::npos) {
    return EngineError::make("sqlite_open_failed", "unable to open database file: " + utf8_lossy(file));
  }
  sqlite3* raw = nullptr;
  // A missing file is created, and "file:" URIs are accepted. NOMUTEX leaves out SQLite's own
  // locking of the connection, so two threads must not use one StateDb at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Owned before the result is tested: a failed open usually still gives a handle, which holds the
  // message and has to be closed.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw != nullptr ? connection_message(raw) : std::string(sqlite3_errstr(rc));
    return EngineError::make("sqlite_open_failed", message + ": " + utf8_lossy(file));
  }
  // With the busy timeout a statement that meets another connection's lock retries for that long
  // before it fails.
  if (sqlite3_extended_result_codes(raw, 1) != SQLITE_OK ||
      sqlite3_busy_timeout(raw, kStateDbBusyTimeoutMs) != SQLITE_OK) {
    return EngineError::make("sqlite_open_failed", connection_message(raw));
  }
  return StateDb(std::move(db));
}

// Text that does not parse counts as no overrides. Valid JSON of another kind is returned as it
// is, so callers cannot rely on an object.
nlohmann::json parse_launch_overrides_text(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  auto parsed = parse_json_text(trimmed, "invalid_launch_overrides");
  if (!parsed.ok()) return nlohmann::json::object();
  return std::move(parsed).value();
}

// All or nothing: [0,1] gives both devices, while [0,"1"] or [0,1.5] gives an empty list and not
// just the first device.
std::vector<std::int64_t> parse_gpu_devices_text(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  auto parsed = parse_json_text(trimmed, "invalid_gpu_devices");
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::int64_t> devices;
  for (const auto& item : *parsed) {
    // Tested first because is_number_integer is true for unsigned numbers too, and a value above
    // the int64 maximum would be converted to a wrong one there.
    if (item.is_number_unsigned()) {
      const auto v = item.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
      devices.push_back(static_cast<std::int64_t>(v));
    } else if (item.is_number_integer()) {
      devices.push_back(item.get<std::int64_t>());
    } else {
      return {};
    }
  }
  return devices;
}

Result<DeploymentRow> load_deployment(const StateDb& db, std::string_view deployment_id) {
  // A NULL runtime reads as vllm, and a NULL image falls back to vllm_image; if both image columns
  // are NULL, the load fails with a decode error.
  KELV_TRY(StateStatement stmt,
           prepare_lookup(db,
                          "SELECT id, model_id, COALESCE(runtime, 'vllm'), COALESCE(image, vllm_image), "
                          "status, compose_svc, host_port, COALESCE(launch_overrides, '{}') "
                          "FROM deployments WHERE id = ?1",
                          deployment_id));
  KELV_TRY(const bool found, stmt.step("sqlite_row_failed"));
  if (!found) {
    return EngineError::make("unknown_deployment", "unknown deployment: " + std::string(deployment_id));
  }
  // Read ahead of the others, so if several columns are bad, the error about this one is returned.
  KELV_TRY(const std::string overrides_text, stmt.text(7));
  DeploymentRow row;
  KELV_TRY(row.id, stmt.text(0));
  KELV_TRY(row.model_id, stmt.text(1));
  KELV_TRY(row.runtime, stmt.text(2));
  KELV_TRY(row.image, stmt.text(3));
  KELV_TRY(row.status, stmt.text(4));
  KELV_TRY(row.compose_svc, stmt.text(5));
  KELV_TRY(row.host_port, stmt.int64(6));
  // Malformed overrides become an empty object and do not fail the load.
  row.launch_overrides = parse_launch_overrides_text(overrides_text);
  return row;
}

Result<ServiceReplicaRow> load_service_replica(const StateDb& db, std::string_view replica_id) {
  KELV_TRY(StateStatement stmt,
           prepare_lookup(db,
                          "SELECT id, service_id, deployment_id, endpoint_url, status, health_status, mode "
                          "FROM service_replicas WHERE id = ?1",
                          replica_id));
  KELV_TRY(const bool found, stmt.step("sqlite_row_failed"));
  if (!found) {
    return EngineError::make("unknown_service_replica",
                             "unknown service replica: " + std::string(replica_id));
  }
  ServiceReplicaRow row;
  KELV_TRY(row.id, stmt.text(0));
  KELV_TRY(row.service_id, stmt.text(1));
  // Only these two columns may be NULL. Callers take their absence as "no deployment" and "no
  // endpoint"; a NULL in another column is a decode error.
  KELV_TRY(row.deployment_id, stmt.optional_text(2));
  KELV_TRY(row.endpoint_url, stmt.optional_text(3));
  KELV_TRY(row.status, stmt.text(4));
  KELV_TRY(row.health_status, stmt.text(5));
  KELV_TRY(row.mode, stmt.text(6));
  return row;
}

Result<ClusterNodeRow> load_cluster_node(const StateDb& db, std::string_view node_id) {
  KELV_TRY(StateStatement stmt,
           prepare_lookup(db, "SELECT id, host, ssh_user, rdma_host FROM cluster_nodes WHERE id = ?1",
                          node_id));
  KELV_TRY(const bool found, stmt.step("sqlite_row_failed"));
  if (!found) {
    return EngineError::make("unknown_cluster_node", "unknown cluster node: " + std::string(node_id));
  }
  ClusterNodeRow row;
  KELV_TRY(row.id, stmt.text(0));
  KELV_TRY(row.host, stmt.text(1));
  KELV_TRY(row.ssh_user, stmt.optional_text(2));
  KELV_TRY(row.rdma_host, stmt.optional_text(3));
  return row;
}

// A replica without members, or an unknown id, gives an empty list and not an error. Ordering by
// id after created_at keeps the order stable for members created at the same moment.
Result<std::vector<ReplicaMemberRow>> load_replica_members(const StateDb& db,
                                                           std::string_view replica_id) {
  KELV_TRY(StateStatement stmt,
           prepare_lookup(db,
                          "SELECT id, replica_id, node_id, role, gpu_devices, tensor_parallel_rank, "
                          "pipeline_parallel_rank, status FROM replica_members WHERE replica_id = ?1 "
                          "ORDER BY created_at, id",
                          replica_id));
  std::vector<ReplicaMemberRow> members;
  while (true) {
    KELV_TRY(const bool found, stmt.step("sqlite_row_failed"));
    if (!found) break;
    KELV_TRY(const std::optional<std::string> devices_text, stmt.optional_text(4));
    ReplicaMemberRow row;
    KELV_TRY(row.id, stmt.text(0));
    KELV_TRY(row.replica_id, stmt.text(1));
    KELV_TRY(row.node_id, stmt.text(2));
    KELV_TRY(row.role, stmt.text(3));
    // NULL or unreadable device text leaves the list empty, which replica_plan_json reports as a
    // blocking issue.
    if (devices_text) row.gpu_devices = parse_gpu_devices_text(*devices_text);
    KELV_TRY(row.tensor_parallel_rank, stmt.optional_int64(5));
    KELV_TRY(row.pipeline_parallel_rank, stmt.optional_int64(6));
    KELV_TRY(row.status, stmt.text(7));
    members.push_back(std::move(row));
  }
  return members;
}

Result<StateStatement> StateStatement::prepare(const StateDb& db, std::string_view sql,
                                               std::string_view error_code) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStatementHandle stmt(raw);
  // SQLite reports success but gives no statement for SQL that is empty or only a comment, so the
  // pointer is tested too.
  if (rc != SQLITE_OK || raw == nullptr) {
    return EngineError::make(std::string(error_code),
                             rc != SQLITE_OK ? db.error_message() : std::string("empty statement"));
  }
  // The statement keeps a plain pointer to the connection for its error messages and does not own
  // it.
  return StateStatement(db.get(), std::move(stmt));
}

Result<void> StateStatement::bind_text(int index, std::string_view text, std::string_view error_code) {
  // SQLite takes the length as an int, so larger texts are refused before the cast.
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end before the statement
  // runs.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return EngineError::make(std::string(error_code), connection_message(db_));
  }
  return Ok{};
}

Result<void> StateStatement::bind_optional_text(int index, const std::optional<std::string>& text,
                                                std::string_view error_code) {
  if (text) return bind_text(index, *text, error_code);
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) {
    return EngineError::make(std::string(error_code), connection_message(db_));
  }
  return Ok{};
}

Result<void> StateStatement::bind_int64(int index, std::int64_t value, std::string_view error_code) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) {
    return EngineError::make(std::string(error_code), connection_message(db_));
  }
  return Ok{};
}

// True means a row is ready to be read, false that the statement has finished. A plain UPDATE
// therefore gives false when it succeeds.
Result<bool> StateStatement::step(std::string_view error_code) {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return EngineError::make(std::string(error_code), connection_message(db_));
}

Result<std::string> StateStatement::text(int index) const {
  // With allow_null false a NULL comes back as an error, so the optional holds a value on the next
  // line.
  KELV_TRY(std::optional<std::string> value, decode_text(stmt_.get(), index, false));
  return std::move(*value);
}

Result<std::optional<std::string>> StateStatement::optional_text(int index) const {
  return decode_text(stmt_.get(), index, true);
}

Result<std::int64_t> StateStatement::int64(int index) const {
  KELV_TRY(std::optional<std::int64_t> value, decode_int64(stmt_.get(), index, false));
  return *value;
}

Result<std::optional<std::int64_t>> StateStatement::optional_int64(int index) const {
  return decode_int64(stmt_.get(), index, true);
}

std::optional<std::string> state_db_file(const StateDb& db) {
  const char* file = db ? ::sqlite3_db_filename(db.get(), "main") : nullptr;
  // SQLite gives an empty name for an in-memory or temporary database. take_replica_command_turn
  // then works without a lock.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

Result<void> execute_statement(const StateDb& db, std::string_view sql,
                               const std::vector<std::optional<std::string>>& params,
                               std::string_view error_code) {
  KELV_TRY(const std::int64_t changed, execute_update(db, sql, params, error_code));
  (void)changed;
  return Ok{};
}

Result<std::int64_t> execute_update(const StateDb& db, std::string_view sql,
                                    const std::vector<std::optional<std::string>>& params,
                                    std::string_view error_code) {
  KELV_TRY(StateStatement stmt, StateStatement::prepare(db, sql, error_code));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Parameters count from 1 in SQLite, so params[0] goes to ?1; an empty optional is bound as
    // NULL.
    KELV_CHECK(stmt.bind_optional_text(static_cast<int>(i) + 1, params[i], error_code));
  }
  KELV_TRY(const bool row, stmt.step(error_code));
  (void)row;
  // Read straight after the step, since the count belongs to the connection and the next write
  // replaces it. An UPDATE that matches no row gives 0; a statement that is no INSERT, UPDATE or
  // DELETE leaves the earlier count standing.
  return static_cast<std::int64_t>(::sqlite3_changes64(db.get()));
}

}  // namespace kelv
