/*
 * Opens SQLite files, applies a schema and moves typed values between tests and tables. Calls with
 * parameters go through prepare, which compiles and binds one statement; run then steps it and
 * drops its rows, while query collects them through read_column. value and column build on query,
 * the insert functions on run. The connection lives as long as its TestDb, a statement only within
 * one call, and errors in opening, binding or stepping are thrown as std::runtime_error.
 */
#include "support/test_db.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.hpp"

namespace kelv::testing {

namespace {

// Call this while the failed statement is still alive and before any other call on db:
// sqlite3_errmsg describes the connection's latest call. The caller's Statement is finalized
// afterwards, during unwinding.
[[noreturn]] void fail(sqlite3* db, std::string_view what, std::string_view sql) {
  std::string message(what);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : "no connection";
  message += " [";
  message += sql;
  message += "]";
  throw std::runtime_error(message);
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Compiles only the first statement of sql; text after it is ignored, as no tail pointer is asked
// for. Placeholders that params does not reach stay NULL, and a value too many ends in the bind
// error.
Statement prepare(sqlite3* db, std::string_view sql, const SqlParams& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    fail(db, "prepare", sql);
  }
  // Owned before the binding starts, so that a throw in the loop still finalizes the statement.
  Statement stmt(raw);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SqlValue& p = params[i];
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (p.kind) {
      case SqlValue::Kind::Null: rc = sqlite3_bind_null(raw, index); break;
      case SqlValue::Kind::Integer: rc = sqlite3_bind_int64(raw, index, p.integer); break;
      case SqlValue::Kind::Real: rc = sqlite3_bind_double(raw, index, p.real); break;
      case SqlValue::Kind::Text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on params
        // once this function returns. An empty string has a non-null data pointer and is bound as
        // empty text, not as NULL.
        rc = sqlite3_bind_text(raw, index, p.bytes.data(), static_cast<int>(p.bytes.size()),
                               SQLITE_TRANSIENT);
        break;
      case SqlValue::Kind::Blob:
        rc = sqlite3_bind_blob(raw, index, p.bytes.data(), static_cast<int>(p.bytes.size()),
                               SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) fail(db, "bind", sql);
  }
  return stmt;
}

SqlValue read_column(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER: return SqlValue(static_cast<long long>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
      // The text is fetched before its length: sqlite3_column_text may convert the value, and the
      // byte count must be that of the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      return SqlValue(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))));
    }
    case SQLITE_BLOB: {
      // SQLite gives a null pointer for a blob of zero length; it becomes an empty Blob, distinct
      // from Null.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
      return SqlValue::blob(p == nullptr ? std::string() : std::string(p, n));
    }
    default: return SqlValue();
  }
}

sqlite3* open_file(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that must be closed. Its message is copied
    // first, because that memory belongs to the handle.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error("cannot open test database " + file.string() + ": " + message);
  }
  // A call waits up to 5 seconds for a lock held by another connection before it fails.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup. Text is quoted so that '1' and the integer 1
// look different; blobs of equal size print alike.
void PrintTo(const SqlValue& value, std::ostream* os) {
  switch (value.kind) {
    case SqlValue::Kind::Null: *os << "NULL"; break;
    case SqlValue::Kind::Integer: *os << value.integer; break;
    case SqlValue::Kind::Real: *os << value.real; break;
    case SqlValue::Kind::Text: *os << "'" << value.bytes << "'"; break;
    case SqlValue::Kind::Blob: *os << "blob(" << value.bytes.size() << " bytes)"; break;
  }
}

std::filesystem::path schema_file() {
  return std::filesystem::path(source_dir()) / "engine" / "tests" / "fixtures" / "schema.sql";
}

std::string schema_text() {
  std::ifstream in(schema_file(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + schema_file().string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void TestDb::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

TestDb::TestDb(const std::filesystem::path& file) : path_(file), db_(open_file(file)) {}

TestDb::~TestDb() = default;

TestDb TestDb::create(const std::filesystem::path& file) { return create_with(file, schema_text()); }

TestDb TestDb::create_with(const std::filesystem::path& file, std::string_view schema_sql) {
  TestDb db(file);
  db.exec(schema_sql);
  return db;
}

void TestDb::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("exec: " + message + " [" + text + "]");
  }
}

void TestDb::run(std::string_view sql, const SqlParams& params) {
  Statement stmt = prepare(db_.get(), sql, params);
  // Rows are stepped over, since the statement has finished only at SQLITE_DONE.
  int rc = sqlite3_step(stmt.get());
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) fail(db_.get(), "step", sql);
}

std::vector<SqlRow> TestDb::query(std::string_view sql, const SqlParams& params) {
  Statement stmt = prepare(db_.get(), sql, params);
  std::vector<SqlRow> rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    SqlRow row;
    const int n = sqlite3_column_count(stmt.get());
    for (int i = 0; i < n; ++i) row.push_back(read_column(stmt.get(), i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail(db_.get(), "step", sql);
  return rows;
}

// A NULL in that column is not a missing row: it comes back as a Null value.
SqlValue TestDb::value(std::string_view sql, const SqlParams& params) {
  auto rows = query(sql, params);
  if (rows.empty() || rows.front().empty()) {
    throw std::runtime_error("no row for [" + std::string(sql) + "]");
  }
  return rows.front().front();
}

// SQLite binds values, not names, so table and column go into the SQL as written.
SqlValue TestDb::column(std::string_view table, std::string_view column, std::string_view id) {
  std::string sql = "SELECT ";
  sql += column;
  sql += " FROM ";
  sql += table;
  sql += " WHERE id = ?1";
  return value(sql, {SqlValue(id)});
}

// The values stand in the order of the placeholders, so a new column needs the same position in
// both lists. With the defaults, ?5 is NULL and ?8 the integer 18001.
void TestDb::insert_deployment(const DeploymentFixture& r) {
  run("INSERT INTO deployments (id, model_id, runtime, image, vllm_image, status, compose_svc, "
      "host_port, launch_overrides, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {r.id, r.model_id, r.runtime, r.image, r.vllm_image, r.status, r.compose_svc, r.host_port,
       r.launch_overrides, r.error_message});
}

void TestDb::insert_service_replica(const ServiceReplicaFixture& r) {
  run("INSERT INTO service_replicas (id, service_id, deployment_id, endpoint_url, status, "
      "health_status, mode, last_error, node_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {r.id, r.service_id, r.deployment_id, r.endpoint_url, r.status, r.health_status, r.mode,
       r.last_error, r.node_ids});
}

void TestDb::insert_replica_member(const ReplicaMemberFixture& r) {
  run("INSERT INTO replica_members (id, replica_id, node_id, role, gpu_devices, "
      "tensor_parallel_rank, pipeline_parallel_rank, status, last_error, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {r.id, r.replica_id, r.node_id, r.role, r.gpu_devices, r.tensor_parallel_rank,
       r.pipeline_parallel_rank, r.status, r.last_error, r.created_at});
}

void TestDb::insert_cluster_node(const ClusterNodeFixture& r) {
  run("INSERT INTO cluster_nodes (id, name, host, ssh_user, rdma_host) VALUES (?1, ?2, ?3, ?4, ?5)",
      {r.id, r.name, r.host, r.ssh_user, r.rdma_host});
}

}  // namespace kelv::testing
