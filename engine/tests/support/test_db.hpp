// State databases for tests: a real SQLite file made from the backend's
// schema (engine/tests/fixtures/schema.sql), rows inserted and read back with
// bound parameters. Failures throw std::runtime_error, which GoogleTest
// reports as a failed test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace kelv::testing {

// One SQLite value with its storage class, for binding and for reading back.
struct SqlValue {
  enum class Kind { Null, Integer, Real, Text, Blob };

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}  // NOLINT: implicit by design
  SqlValue(int v) : kind(Kind::Integer), integer(v) {}  // NOLINT
  SqlValue(long v) : kind(Kind::Integer), integer(v) {}  // NOLINT
  SqlValue(long long v) : kind(Kind::Integer), integer(v) {}  // NOLINT
  SqlValue(double v) : kind(Kind::Real), real(v) {}  // NOLINT
  SqlValue(const char* v) : kind(Kind::Text), bytes(v) {}  // NOLINT
  SqlValue(std::string v) : kind(Kind::Text), bytes(std::move(v)) {}  // NOLINT
  SqlValue(std::string_view v) : kind(Kind::Text), bytes(v) {}  // NOLINT
  static SqlValue blob(std::string data) {
    SqlValue v;
    v.kind = Kind::Blob;
    v.bytes = std::move(data);
    return v;
  }

  bool is_null() const { return kind == Kind::Null; }
  bool operator==(const SqlValue&) const = default;

  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string bytes;  // text or blob
};

void PrintTo(const SqlValue& value, std::ostream* os);

using SqlRow = std::vector<SqlValue>;
using SqlParams = std::vector<SqlValue>;

// Rows with plausible defaults; override what a test is about, e.g.
// db.insert_deployment({.id = "d2", .runtime = nullptr}).
struct DeploymentFixture {
  SqlValue id = "dep-1";
  SqlValue model_id = "model-1";
  SqlValue runtime = "vllm";
  SqlValue image = "vllm/vllm-openai:v0.8.5";
  SqlValue vllm_image = nullptr;
  SqlValue status = "stopped";
  SqlValue compose_svc = "kelvm-dep-1";
  SqlValue host_port = 18001;
  SqlValue launch_overrides = "{}";
  SqlValue error_message = nullptr;
};

struct ServiceReplicaFixture {
  SqlValue id = "rep-1";
  SqlValue service_id = "svc-1";
  SqlValue deployment_id = nullptr;
  SqlValue endpoint_url = nullptr;
  SqlValue status = "stopped";
  SqlValue health_status = "unknown";
  SqlValue mode = "single";
  SqlValue last_error = nullptr;
  SqlValue node_ids = nullptr;
};

struct ReplicaMemberFixture {
  SqlValue id = "mem-1";
  SqlValue replica_id = "rep-1";
  SqlValue node_id = "node-1";
  SqlValue role = "head";
  SqlValue gpu_devices = "[0]";
  SqlValue tensor_parallel_rank = nullptr;
  SqlValue pipeline_parallel_rank = nullptr;
  SqlValue status = "stopped";
  SqlValue last_error = nullptr;
  SqlValue created_at = "2026-01-01 00:00:00";
};

struct ClusterNodeFixture {
  SqlValue id = "node-1";
  SqlValue name = nullptr;
  SqlValue host = "127.0.0.1";
  SqlValue ssh_user = nullptr;
  SqlValue rdma_host = nullptr;
};

// The path and the text of the backend schema fixture.
std::filesystem::path schema_file();
std::string schema_text();

class TestDb {
 public:
  // Creates the file (when absent) and applies the backend schema.
  static TestDb create(const std::filesystem::path& file);
  // Creates the file (when absent) and runs `schema_sql` instead of the fixture.
  static TestDb create_with(const std::filesystem::path& file, std::string_view schema_sql);
  // Opens an existing file as it is.
  explicit TestDb(const std::filesystem::path& file);

  TestDb(TestDb&&) noexcept = default;
  TestDb& operator=(TestDb&&) noexcept = default;
  ~TestDb();

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  sqlite3* handle() const { return db_.get(); }

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // Runs one statement with bound parameters (?1, ?2, ...).
  void run(std::string_view sql, const SqlParams& params = {});
  std::vector<SqlRow> query(std::string_view sql, const SqlParams& params = {});
  // The first column of the first row; throws when there is no row.
  SqlValue value(std::string_view sql, const SqlParams& params = {});
  // Column `column` of the row of `table` whose id is `id`.
  SqlValue column(std::string_view table, std::string_view column, std::string_view id);

  void insert_deployment(const DeploymentFixture& row);
  void insert_service_replica(const ServiceReplicaFixture& row);
  void insert_replica_member(const ReplicaMemberFixture& row);
  void insert_cluster_node(const ClusterNodeFixture& row);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::filesystem::path path_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace kelv::testing
