/*
 * Puts rows into a temporary SQLite database through the test's own connection and reads them back
 * with the engine's loaders, comparing values on success and the exact error code and text on
 * failure. The table-driven tests clear a table, insert one row that departs from the fixture's
 * defaults and load it on a connection kept open over the cases. Since the decode messages give a
 * column's index, name and stored type, a change to a loader's column list or decoding order shows
 * up here. The last tests hold a lock against a load and drive the statement wrapper directly.
 */
#include "store/state_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::DeploymentFixture;
using testing::ReplicaMemberFixture;
using testing::ServiceReplicaFixture;
using testing::SqlValue;
using testing::TempDir;
using testing::TestDb;
using Json = nlohmann::json;

// Two connections meet on one file: `db_` prepares the rows, and the one from `open()` is under
// test. What a loader returns has therefore gone through the database file and not through shared
// memory of the test.
class StateStore : public ::testing::Test {
 protected:
  StateStore() : db_(TestDb::create(dir_ / "state.db")) {}

  // Throws where a test would use ASSERT_TRUE, because the ASSERT macros return without a value
  // and cannot stand in a function that returns one. GoogleTest reports the exception as a failure
  // of the running test.
  StateDb open() {
    auto db = open_state_db(db_.str());
    if (!db.ok()) throw std::runtime_error(db.error().message);
    return std::move(db).value();
  }

  // Must stay declared before `db_`: members are initialised in this order and the constructor
  // builds the database's path from `dir_`. Destruction runs the other way, so `db_` goes before
  // the folder does.
  TempDir dir_;
  TestDb db_;
};

// Both fields are compared whole, and with EXPECT, so a wrong code does not hide a wrong message.
void expect_error(const EngineError& error, std::string_view code, std::string_view message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
}

// Opening does not look at the schema, so a new, empty file opens without complaint. The missing
// table is noticed when a load's statement is compiled, hence the prepare code and not the open or
// row one.
TEST_F(StateStore, OpenCreatesAMissingFileThenLoadsFailToPrepare) {
  const std::string fresh = (dir_ / "fresh.db").string();
  auto db = open_state_db(fresh);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(fresh));
  auto row = load_deployment(*db, "d1");
  ASSERT_FALSE(row.ok());
  expect_error(row.error(), "sqlite_prepare_failed", "no such table: deployments");
  auto members = load_replica_members(*db, "r1");
  ASSERT_FALSE(members.ok());
  expect_error(members.error(), "sqlite_prepare_failed", "no such table: replica_members");
}

TEST_F(StateStore, OpenFailureNamesThePath) {
  // SQLite creates a missing file but not a missing folder, which makes this path impossible to
  // open. The path is appended by the engine, as SQLite's own text does not name it.
  const std::string bad = (dir_ / "no-such-dir" / "state.db").string();
  auto db = open_state_db(bad);
  ASSERT_FALSE(db.ok());
  expect_error(db.error(), "sqlite_open_failed", "unable to open database file: " + bad);
}

// The load is what proves the point: were the name taken as a plain file name, it could not lead
// to the fixture's database, and row dep-1 would not be found.
TEST_F(StateStore, OpenAcceptsUriNames) {
  db_.insert_deployment({});
  auto db = open_state_db("file:" + db_.str() + "?mode=ro");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto row = load_deployment(*db, "dep-1");
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(row->compose_svc, "kelvm-dep-1");
}

TEST_F(StateStore, LoadsADeploymentRow) {
  // The values differ from one another, so two columns swapped in the loader would fail a
  // comparison.
  db_.insert_deployment({.id = "d1", .model_id = "m", .runtime = "sglang", .image = "img:1",
                         .status = "running", .compose_svc = "svc", .host_port = 18080,
                         .launch_overrides = "{\"max_model_len\":4096}"});
  StateDb db = open();
  auto row = load_deployment(db, "d1");
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_EQ(row->id, "d1");
  EXPECT_EQ(row->model_id, "m");
  EXPECT_EQ(row->runtime, "sglang");
  EXPECT_EQ(row->image, "img:1");
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->compose_svc, "svc");
  EXPECT_EQ(row->host_port, 18080);
  // Compared as parsed JSON, so spacing in the stored text plays no part.
  EXPECT_EQ(row->launch_overrides, Json::parse(R"({"max_model_len":4096})"));
}

// The expected values default to what an unchanged fixture row loads as, so a case names just its
// departure from that. Designated initialisers must follow the order of declaration, which a new
// field has to respect.
struct DeploymentCase {
  const char* name;
  DeploymentFixture row;
  // Expected on success:
  std::string runtime = "vllm";
  std::string image = "vllm/vllm-openai:v0.8.5";
  Json overrides = Json::object();
  std::int64_t host_port = 18001;
  // Expected on failure (empty code: success):
  std::string code = "";
  std::string message = "";
};

// The index in a message is the column's place in the loader's SELECT, counted from 0: 1 is
// model_id, 3 the image, 4 status, 5 compose_svc, 6 host_port and 7 the overrides. Adding or
// moving a selected column changes these texts.
TEST_F(StateStore, DeploymentColumnCases) {
  // Overrides are lenient about text and strict about type: NULL, blank or broken JSON such as
  // {"a": loads as an empty object, while a blob is an error. COALESCE passes over NULL alone, so
  // an empty image still wins over old:1. For bad UTF-8 the message gives a byte offset: in "ab"
  // followed by e4 b8, the lead byte e4 at offset 2 calls for two more bytes and gets one, so the
  // sequence is incomplete from index 2.
  const DeploymentCase cases[] = {
      {.name = "runtime NULL", .row = {.runtime = nullptr}},
      {.name = "runtime empty", .row = {.runtime = ""}, .runtime = ""},
      {.name = "runtime kept as stored", .row = {.runtime = " VLLM "}, .runtime = " VLLM "},
      {.name = "vllm_image when image NULL", .row = {.image = nullptr, .vllm_image = "old:1"},
       .image = "old:1"},
      {.name = "image wins over vllm_image", .row = {.image = "new:2", .vllm_image = "old:1"},
       .image = "new:2"},
      {.name = "empty image is not NULL", .row = {.image = "", .vllm_image = "old:1"}, .image = ""},
      {.name = "both images NULL", .row = {.image = nullptr, .vllm_image = nullptr},
       .code = "sqlite_decode_failed",
       .message = "Invalid column type Null at index: 3, name: COALESCE(image, vllm_image)"},
      {.name = "overrides NULL", .row = {.launch_overrides = nullptr}},
      {.name = "overrides empty", .row = {.launch_overrides = ""}},
      {.name = "overrides blank", .row = {.launch_overrides = " \n\t "}},
      {.name = "overrides unparsable", .row = {.launch_overrides = "{\"a\":"}},
      {.name = "overrides trimmed", .row = {.launch_overrides = " \n {\"a\": 1}\n  "},
       .overrides = Json{{"a", 1}}},
      {.name = "overrides array", .row = {.launch_overrides = "[1,2]"}, .overrides = Json{1, 2}},
      {.name = "overrides string", .row = {.launch_overrides = "\"x\""}, .overrides = Json("x")},
      {.name = "negative port kept", .row = {.host_port = -5}, .host_port = -5},
      {.name = "status NULL", .row = {.status = nullptr}, .code = "sqlite_decode_failed",
       .message = "Invalid column type Null at index: 4, name: status"},
      {.name = "model id blob", .row = {.model_id = SqlValue::blob("m")},
       .code = "sqlite_decode_failed", .message = "Invalid column type Blob at index: 1, name: model_id"},
      {.name = "port as real", .row = {.host_port = 1.5}, .code = "sqlite_decode_failed",
       .message = "Invalid column type Real at index: 6, name: host_port"},
      {.name = "port as word", .row = {.host_port = "eighty"}, .code = "sqlite_decode_failed",
       .message = "Invalid column type Text at index: 6, name: host_port"},
      {.name = "model id not UTF-8", .row = {.model_id = std::string("m\xff")},
       .code = "sqlite_decode_failed",
       .message = "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 1"},
      {.name = "truncated UTF-8", .row = {.compose_svc = std::string("ab\xe4\xb8")},
       .code = "sqlite_decode_failed",
       .message = "Conversion error from type Text at index: 5, incomplete utf-8 byte sequence from index 2"},
      // The overrides column is decoded before the others.
      {.name = "overrides decoded first",
       .row = {.status = nullptr, .launch_overrides = SqlValue::blob("{}")},
       .code = "sqlite_decode_failed",
       .message = "Invalid column type Blob at index: 7, name: COALESCE(launch_overrides, '{}')"},
      // The port is decoded after the texts.
      {.name = "texts before the port", .row = {.compose_svc = nullptr, .host_port = "x"},
       .code = "sqlite_decode_failed", .message = "Invalid column type Null at index: 5, name: compose_svc"},
  };
  // Opened once, before any row exists, so each load must also see what the other connection has
  // written since the last one.
  StateDb db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's default id, dep-1, so the row of the case before has to go
    // first.
    db_.exec("DELETE FROM deployments");
    db_.insert_deployment(c.row);
    auto row = load_deployment(db, "dep-1");
    if (!c.code.empty()) {
      ASSERT_FALSE(row.ok());
      expect_error(row.error(), c.code, c.message);
      // A failed load holds no row to compare.
      continue;
    }
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(row->runtime, c.runtime);
    EXPECT_EQ(row->image, c.image);
    EXPECT_EQ(row->launch_overrides, c.overrides);
    EXPECT_EQ(row->host_port, c.host_port);
  }
}

// The loader checks the stored type and does not parse numbers out of text, even when the text is
// all digits.
TEST_F(StateStore, PortStoredAsTextOfDigitsIsRefused) {
  // Without a declared type the column keeps the text as text.
  TestDb untyped = TestDb::create_with(
      dir_ / "untyped.db",
      "CREATE TABLE deployments (id, model_id, runtime, image, vllm_image, status, compose_svc, "
      "host_port, launch_overrides, error_message, updated_at)");
  // In a column declared INTEGER, SQLite would turn "8000" into a number on insertion and the load
  // would succeed. The untyped column has no such affinity, so the text reaches the decoder as it
  // is.
  untyped.insert_deployment({.host_port = "8000"});
  auto db = open_state_db(untyped.str());
  ASSERT_TRUE(db.ok());
  auto row = load_deployment(*db, "dep-1");
  ASSERT_FALSE(row.ok());
  expect_error(row.error(), "sqlite_decode_failed", "Invalid column type Text at index: 6, name: host_port");
}

// No matching row is an error of its own kind, set apart from the sqlite_ codes so that a caller
// can tell a wrong id from a failing database. The id is repeated unquoted, its space included.
TEST_F(StateStore, UnknownDeploymentAndReplica) {
  StateDb db = open();
  auto row = load_deployment(db, "nope");
  ASSERT_FALSE(row.ok());
  expect_error(row.error(), "unknown_deployment", "unknown deployment: nope");
  auto replica = load_service_replica(db, "r 9");
  ASSERT_FALSE(replica.ok());
  expect_error(replica.error(), "unknown_service_replica", "unknown service replica: r 9");
}

TEST_F(StateStore, IdIsBoundNotSpliced) {
  // The row is needed for the test to mean anything. Spliced into the SQL, the id's quote would
  // end the literal and the OR would match dep-1; bound, the whole text is one id that matches
  // nothing.
  db_.insert_deployment({});
  StateDb db = open();
  auto row = load_deployment(db, "x' OR '1'='1");
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().code, "unknown_deployment");
}

// NULL and empty text stay distinct: the first loads as nullopt, the second as a present "". Being
// optional excuses NULL alone, so a blob in deployment_id is still refused, and mode, which is not
// optional, refuses NULL.
TEST_F(StateStore, ServiceReplicaOptionalTexts) {
  struct Case {
    const char* name;
    ServiceReplicaFixture row;
    std::optional<std::string> deployment_id;
    std::optional<std::string> endpoint_url;
    std::string message = "";
  };
  const Case cases[] = {
      {"both NULL", {}, std::nullopt, std::nullopt},
      {"empty texts are present", {.deployment_id = "", .endpoint_url = ""}, "", ""},
      {"values", {.deployment_id = "d1", .endpoint_url = "http://10.0.0.5:8000"}, "d1",
       "http://10.0.0.5:8000"},
      {"mode NULL", {.mode = nullptr}, std::nullopt, std::nullopt,
       "Invalid column type Null at index: 6, name: mode"},
      {"deployment id blob", {.deployment_id = SqlValue::blob("d")}, std::nullopt, std::nullopt,
       "Invalid column type Blob at index: 2, name: deployment_id"},
  };
  StateDb db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM service_replicas");
    db_.insert_service_replica(c.row);
    auto row = load_service_replica(db, "rep-1");
    // An empty message marks a case that is expected to load.
    if (!c.message.empty()) {
      ASSERT_FALSE(row.ok());
      expect_error(row.error(), "sqlite_decode_failed", c.message);
      continue;
    }
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(row->deployment_id, c.deployment_id);
    EXPECT_EQ(row->endpoint_url, c.endpoint_url);
    // These four come from the fixture's defaults, which the loading cases leave alone.
    EXPECT_EQ(row->service_id, "svc-1");
    EXPECT_EQ(row->status, "stopped");
    EXPECT_EQ(row->health_status, "unknown");
    EXPECT_EQ(row->mode, "single");
  }
}

// A list that is not wholly made of 64-bit integers loads as empty, with no error and no partial
// result. For instance 9223372036854775808 is one above the largest such integer and empties its
// list, while 9223372036854775807 is kept. Trailing text, as in "[0] x", spoils the list;
// surrounding blanks do not. A caller cannot tell a malformed list from a stored "[]".
TEST_F(StateStore, MemberGpuDeviceLists) {
  using Devices = std::vector<std::int64_t>;
  struct Case {
    SqlValue text;
    Devices expected;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {" \n ", {}},
      {"0,1", {}},
      {"[\"0\"]", {}},
      {"[1.5]", {}},
      {"{}", {}},
      {"[0] x", {}},
      {"[9223372036854775808]", {}},
      {"[[0]]", {}},
      {"  [0, 1]  ", {0, 1}},
      {"[3,2]", {3, 2}},
      {"[-1, 9223372036854775807]", {-1, 9223372036854775807LL}},
      {"[]", {}},
  };
  StateDb db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.bytes);
    db_.exec("DELETE FROM replica_members");
    db_.insert_replica_member({.gpu_devices = c.text});
    auto members = load_replica_members(db, "rep-1");
    ASSERT_TRUE(members.ok()) << members.error().message;
    // Has to stop the test on a mismatch, since `front()` of an empty vector is undefined.
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(members->front().gpu_devices, c.expected);
  }
}

// Where a row has two bad columns, the one reported shows the decoding order. With role NULL (3)
// and the devices a blob (4), the error names 4; with node_id NULL (2) and the tensor rank a word
// (5), it names 2.
TEST_F(StateStore, MemberColumnCases) {
  struct Case {
    const char* name;
    ReplicaMemberFixture row;
    std::string message;  // empty: loads
  };
  const Case cases[] = {
      {"ranks", {.tensor_parallel_rank = 1, .pipeline_parallel_rank = 0}, ""},
      {"tensor rank as text", {.tensor_parallel_rank = "one"},
       "Invalid column type Text at index: 5, name: tensor_parallel_rank"},
      {"pipeline rank as real", {.pipeline_parallel_rank = 0.5},
       "Invalid column type Real at index: 6, name: pipeline_parallel_rank"},
      {"status NULL", {.status = nullptr}, "Invalid column type Null at index: 7, name: status"},
      // gpu_devices (4) is decoded before columns 0 to 3.
      {"devices first", {.role = nullptr, .gpu_devices = SqlValue::blob("[0]")},
       "Invalid column type Blob at index: 4, name: gpu_devices"},
      {"role NULL", {.role = nullptr}, "Invalid column type Null at index: 3, name: role"},
      // Ranks are decoded after the texts.
      {"texts before ranks", {.node_id = nullptr, .tensor_parallel_rank = "x"},
       "Invalid column type Null at index: 2, name: node_id"},
  };
  StateDb db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM replica_members");
    db_.insert_replica_member(c.row);
    auto members = load_replica_members(db, "rep-1");
    if (!c.message.empty()) {
      ASSERT_FALSE(members.ok());
      expect_error(members.error(), "sqlite_decode_failed", c.message);
      continue;
    }
    ASSERT_TRUE(members.ok()) << members.error().message;
    ASSERT_EQ(members->size(), 1u);
    // Fixed to the ranks of the one case that loads. Another loading case with other ranks would
    // need its expected values in `Case`.
    EXPECT_EQ(members->front().tensor_parallel_rank, std::optional<std::int64_t>(1));
    EXPECT_EQ(members->front().pipeline_parallel_rank, std::optional<std::int64_t>(0));
  }
}

TEST_F(StateStore, MembersOrderedByCreatedAtThenId) {
  // Inserted so that neither insertion order (m-b, m-c, m-a) nor id order alone (m-a, m-b, m-c)
  // gives the expected list. m-c is oldest, and m-a and m-b share a time, so the id decides
  // between them.
  db_.insert_replica_member({.id = "m-b", .created_at = "2026-01-02 00:00:00"});
  db_.insert_replica_member({.id = "m-c", .created_at = "2026-01-01 00:00:00"});
  db_.insert_replica_member({.id = "m-a", .created_at = "2026-01-02 00:00:00"});
  // Belongs to another replica and must not appear in the list.
  db_.insert_replica_member({.id = "other", .replica_id = "rep-2"});
  StateDb db = open();
  auto members = load_replica_members(db, "rep-1");
  ASSERT_TRUE(members.ok()) << members.error().message;
  std::vector<std::string> ids;
  for (const auto& m : *members) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m-c", "m-a", "m-b"}));

  // Unlike an unknown deployment, a replica without members is no error: the list is just empty,
  // and a caller that needs members has to check for that.
  auto none = load_replica_members(db, "rep-none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StateStore, ExclusiveLockOutlastsTheBusyTimeout) {
  db_.insert_deployment({});
  StateDb db = open();
  // A first load reads the schema, so the locked one fails at its step.
  ASSERT_TRUE(load_deployment(db, "dep-1").ok());
  // A second connection to the same file, because a connection is not blocked by its own lock.
  TestDb holder(db_.path());
  // EXCLUSIVE keeps readers out as well; the write lock of BEGIN IMMEDIATE would let this load
  // through.
  holder.exec("BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  auto row = load_deployment(db, "dep-1");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Released before the first ASSERT, which may leave the test early.
  holder.exec("ROLLBACK");
  ASSERT_FALSE(row.ok());
  expect_error(row.error(), "sqlite_row_failed", "database is locked");
  // The lower bound shows that the load waited for the lock and did not give up at once. The upper
  // one is wide, to allow for a slow machine while still catching a wait without end.
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

// The caller supplies the error code at each call, so a statement on any table can report under
// its own name. Without a row, `step` succeeds with false; an error is kept for real failures.
TEST_F(StateStore, StatementWrapperForOtherTables) {
  db_.insert_cluster_node({.id = "n1", .host = "10.0.0.5", .ssh_user = ""});
  StateDb db = open();
  auto stmt = StateStatement::prepare(db, "SELECT id, host, ssh_user, rdma_host FROM cluster_nodes WHERE id = ?1",
                                      "sqlite_prepare_failed");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  ASSERT_TRUE(stmt->bind_text(1, "n1", "sqlite_query_failed").ok());
  auto found = stmt->step("sqlite_row_failed");
  ASSERT_TRUE(found.ok() && *found);
  // Parameters count from 1 but columns from 0, so column 1 is host, the second one selected.
  EXPECT_EQ(*stmt->text(1), "10.0.0.5");
  EXPECT_EQ(*stmt->optional_text(2), std::optional<std::string>(""));
  EXPECT_EQ(*stmt->optional_text(3), std::nullopt);
  auto done = stmt->step("sqlite_row_failed");
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);

  auto deleted = execute_statement(db, "DELETE FROM cluster_nodes WHERE id = ?1", {"n1"},
                                   "sqlite_delete_failed");
  ASSERT_TRUE(deleted.ok());
  // Read over the other connection, which would still see the row if the delete were left in an
  // open transaction.
  EXPECT_TRUE(db_.query("SELECT id FROM cluster_nodes").empty());
  // The missing table is found while compiling, yet the error carries the delete code passed in:
  // `execute_statement` has one code for the whole run.
  auto bad = execute_statement(db, "DELETE FROM nowhere WHERE id = ?1", {"n1"}, "sqlite_delete_failed");
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), "sqlite_delete_failed", "no such table: nowhere");
}

}  // namespace
}  // namespace kelv
