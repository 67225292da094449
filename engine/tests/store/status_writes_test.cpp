/*
 * Runs the engine's status updates on one SQLite connection and reads the cells back over another,
 * so what is compared has been committed. Plain updates are checked for how they store absent and
 * empty texts, for unknown ids and for SQLite failures. The `_unless_stopped` group adds a
 * condition: a row that a stop has marked is left as it is, and the result tells the start that it
 * was taken over. The final test covers the JSON printed for a replica, which takes its status
 * from arguments and not from the row.
 */
#include "store/status_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <utility>

#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::SqlValue;
using testing::TempDir;
using testing::TestDb;

// `conn_` does the writes under test, while `db_` seeds rows, resets them and reads results. Keep
// the two roles apart: reading through `conn_` would also show changes not yet committed.
class StatusWrites : public ::testing::Test {
 protected:
  StatusWrites() : db_(TestDb::create(dir_ / "state.db")) {
    // A constructor cannot use the ASSERT macros, as they return a value expression of type void,
    // so a failed opening is thrown and GoogleTest reports it.
    auto db = open_state_db(db_.str());
    if (!db.ok()) throw std::runtime_error(db.error().message);
    conn_ = std::move(db).value();
  }

  // Reads one cell, with its storage type, by row id. Comparing `SqlValue`s therefore tells NULL
  // from empty text, which several tests here depend on.
  SqlValue cell(std::string_view table, std::string_view column, std::string_view id) {
    return db_.column(table, column, id);
  }

  TempDir dir_;
  TestDb db_;
  // Declared last and so destroyed first, before `db_` and the folder that holds the file.
  StateDb conn_;
};

// True for text shaped like SQLite's own date and time, such as "2026-01-02 00:00:00"; a "T"
// between the parts or a trailing "Z" fails, since the whole text must match. NULL is turned away
// by its kind, which is how a column that was not written shows. The form is checked, not the
// moment.
bool is_sqlite_utc_time(const SqlValue& v) {
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return v.kind == SqlValue::Kind::Text && std::regex_match(v.bytes, pattern);
}

// An absent message leaves error_message as it was, while an empty one overwrites it with empty
// text. The replica and member updates treat an absent error differently: there it becomes NULL.
TEST_F(StatusWrites, DeploymentStatusAndMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> message;
    SqlValue stored_message;
  };
  const Case cases[] = {
      {"message stored", "compose up failed", "compose up failed"},
      {"empty message clears as empty text", "", ""},
      {"no message keeps the old one", std::nullopt, "old error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM deployments");
    // The old message is there to be replaced or kept. updated_at starts as NULL, so a time found
    // afterwards was set by the update.
    db_.insert_deployment({.status = "stopped", .error_message = "old error"});
    ASSERT_TRUE(update_deployment_status(conn_, "dep-1", "starting", c.message).ok());
    EXPECT_EQ(cell("deployments", "status", "dep-1"), SqlValue("starting"));
    EXPECT_EQ(cell("deployments", "error_message", "dep-1"), c.stored_message);
    EXPECT_TRUE(is_sqlite_utc_time(cell("deployments", "updated_at", "dep-1")));
  }
}

TEST_F(StatusWrites, AbsentErrorsStoreNull) {
  // Seeded with an old error, so that NULL afterwards shows a write and not a column that was
  // empty all along.
  db_.insert_replica_member({.last_error = "old"});
  db_.insert_service_replica({.last_error = "old"});
  ASSERT_TRUE(update_replica_member_state(conn_, "mem-1", "running", std::nullopt).ok());
  ASSERT_TRUE(update_service_replica_state(conn_, "rep-1", "running", "healthy", std::nullopt).ok());
  EXPECT_TRUE(cell("replica_members", "last_error", "mem-1").is_null());
  EXPECT_EQ(cell("replica_members", "status", "mem-1"), SqlValue("running"));
  EXPECT_TRUE(cell("service_replicas", "last_error", "rep-1").is_null());
  EXPECT_EQ(cell("service_replicas", "health_status", "rep-1"), SqlValue("healthy"));

  // The second round starts from NULL and passes an empty error, which must be stored as empty
  // text and not fold into NULL.
  ASSERT_TRUE(update_replica_member_state(conn_, "mem-1", "failed", "").ok());
  ASSERT_TRUE(update_service_replica_state(conn_, "rep-1", "failed", "failed", "boom").ok());
  EXPECT_EQ(cell("replica_members", "last_error", "mem-1"), SqlValue(""));
  EXPECT_EQ(cell("service_replicas", "last_error", "rep-1"), SqlValue("boom"));
  EXPECT_TRUE(is_sqlite_utc_time(cell("service_replicas", "updated_at", "rep-1")));
  EXPECT_TRUE(is_sqlite_utc_time(cell("replica_members", "updated_at", "mem-1")));
}

// A start's writes after its "starting" writes go over any row but one a
// stop has written, and say which it was; a row that is not there is no
// stop's.
TEST_F(StatusWrites, StartWritesUnlessStoppedLeaveAStoppedRowAlone) {
  // The same writes run against five earlier statuses. "stopping" and "stopped" are a stop's and
  // must survive; "starting", "running" and "failed" are written over.
  for (const char* before : {"starting", "running", "failed", "stopping", "stopped"}) {
    SCOPED_TRACE(before);
    const bool stopped = std::string_view(before) == "stopping" || std::string_view(before) == "stopped";
    const StartWrite expected = stopped ? StartWrite::TakenOver : StartWrite::Written;
    // The rows are made anew with the same ids, so nothing from the previous status carries over.
    db_.exec("DELETE FROM service_replicas");
    db_.exec("DELETE FROM replica_members");
    db_.exec("DELETE FROM deployments");
    db_.insert_service_replica({.endpoint_url = "http://old", .status = before, .health_status = "unknown",
                                .last_error = "old"});
    db_.insert_replica_member({.id = "mem-1", .status = before, .last_error = "old"});
    db_.insert_replica_member({.id = "mem-2", .status = "starting"});
    // A refusal covers the whole row: with "stopping" before, status, health and last_error keep
    // "stopping", "unknown" and "old". With "running" before, they become "failed", "failed" and
    // "boom".
    auto replica = update_service_replica_state_unless_stopped(conn_, "rep-1", "failed", "failed", "boom");
    ASSERT_TRUE(replica.ok());
    EXPECT_EQ(*replica, expected);
    EXPECT_EQ(cell("service_replicas", "status", "rep-1"), SqlValue(stopped ? before : "failed"));
    EXPECT_EQ(cell("service_replicas", "health_status", "rep-1"), SqlValue(stopped ? "unknown" : "failed"));
    EXPECT_EQ(cell("service_replicas", "last_error", "rep-1"), SqlValue(stopped ? "old" : "boom"));
    auto member = update_replica_member_state_unless_stopped(conn_, "mem-1", "failed", "boom");
    ASSERT_TRUE(member.ok());
    EXPECT_EQ(*member, expected);
    EXPECT_EQ(cell("replica_members", "status", "mem-1"), SqlValue(stopped ? before : "failed"));
    EXPECT_EQ(cell("replica_members", "last_error", "mem-1"), SqlValue(stopped ? "old" : "boom"));

    // In the rounds without a stop, the writes above have left "failed" behind, so the starting
    // status is put back before the next function is tried.
    db_.exec("UPDATE service_replicas SET status = '" + std::string(before) + "'");
    db_.exec("UPDATE replica_members SET status = '" + std::string(before) + "'");
    auto topology = update_service_replica_topology_and_state_unless_stopped(
        conn_, "rep-1", std::string("http://10.0.0.5:8001"), {"a", "b"}, "running", "healthy");
    ASSERT_TRUE(topology.ok());
    EXPECT_EQ(*topology, expected);
    // The endpoint is under the same condition as the status. Writing it regardless would give a
    // stopped replica the address of a start that has lost its turn.
    EXPECT_EQ(cell("service_replicas", "endpoint_url", "rep-1"),
              SqlValue(stopped ? "http://old" : "http://10.0.0.5:8001"));
    EXPECT_EQ(cell("service_replicas", "status", "rep-1"), SqlValue(stopped ? before : "running"));
    // The members in order, up to the first a stop has written.
    ReplicaMemberRow first;
    first.id = "mem-1";
    ReplicaMemberRow second;
    second.id = "mem-2";
    // mem-1 is open to writing and mem-2 has the status under test, so the stop is met in the
    // middle of the list and not at its head.
    db_.exec("UPDATE replica_members SET status = 'starting' WHERE id = 'mem-1'");
    db_.exec("UPDATE replica_members SET status = '" + std::string(before) + "' WHERE id = 'mem-2'");
    // The list is not written as a whole: with "stopped" before, the result is TakenOver, mem-2
    // stays "stopped", and mem-1 keeps the "running" it was given on the way.
    auto members = update_replica_member_states_unless_stopped(conn_, {first, second}, "running");
    ASSERT_TRUE(members.ok());
    EXPECT_EQ(*members, expected);
    EXPECT_EQ(cell("replica_members", "status", "mem-1"), SqlValue("running"));
    EXPECT_EQ(cell("replica_members", "status", "mem-2"), SqlValue(stopped ? before : "running"));

    // A replica backed by a deployment goes by the deployment's row.
    db_.exec("UPDATE service_replicas SET status = 'stopped'");
    // The replica's own row has just been set to "stopped" in every round. A condition that looked
    // at it would refuse all five, so a write that goes through shows that the deployment's status
    // decides.
    db_.insert_deployment({.status = before});
    auto backed = update_service_replica_state_unless_deployment_stopped(conn_, "rep-1", "dep-1", "running",
                                                                         "unknown");
    ASSERT_TRUE(backed.ok());
    EXPECT_EQ(*backed, expected);
    EXPECT_EQ(cell("service_replicas", "status", "rep-1"), SqlValue(stopped ? "stopped" : "running"));
  }
  // With no row left, the updates change nothing and still answer Written. That result means that
  // no stop stood in the way, not that a row was changed, so an update count of zero alone must
  // not be read as a takeover.
  db_.exec("DELETE FROM service_replicas");
  db_.exec("DELETE FROM replica_members");
  auto absent = update_service_replica_state_unless_stopped(conn_, "rep-1", "failed", "failed", "boom");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, StartWrite::Written);
  auto absent_member = update_replica_member_state_unless_stopped(conn_, "mem-1", "failed", "boom");
  ASSERT_TRUE(absent_member.ok());
  EXPECT_EQ(*absent_member, StartWrite::Written);
  // Turns the answer into a result: Written passes, and TakenOver becomes an error that carries a
  // fixed code and text.
  EXPECT_TRUE(require_start_write(StartWrite::Written).ok());
  auto refused = require_start_write(StartWrite::TakenOver);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            EngineError::make("start_superseded",
                              "a later stop or start of this replica took it over while this start ran"));
}

// The updates follow the list's order without being undone together: m1 keeps its new status after
// m2 fails, and m3 is not reached. A caller that gets an error has to expect members in mixed
// states.
TEST_F(StatusWrites, MemberStatesStopAtTheFirstFailure) {
  std::vector<ReplicaMemberRow> members;
  for (const char* id : {"m1", "m2", "m3"}) {
    db_.insert_replica_member({.id = id, .status = "stopped"});
    ReplicaMemberRow row;
    // The id is all the update is given here to find its row.
    row.id = id;
    members.push_back(row);
  }
  // RAISE(ABORT) undoes the one statement that set it off and hands its text to SQLite as the
  // error message, which makes the failure of m2 both certain and easy to recognise.
  db_.exec(
      "CREATE TRIGGER refuse_m2 BEFORE UPDATE ON replica_members WHEN NEW.id = 'm2' "
      "BEGIN SELECT RAISE(ABORT, 'member m2 is read-only'); END");
  auto r = update_replica_member_states(conn_, members, "running");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "sqlite_update_failed");
  EXPECT_EQ(r.error().message, "member m2 is read-only");
  EXPECT_EQ(cell("replica_members", "status", "m1"), SqlValue("running"));
  EXPECT_EQ(cell("replica_members", "status", "m2"), SqlValue("stopped"));
  EXPECT_EQ(cell("replica_members", "status", "m3"), SqlValue("stopped"));

  // Nothing to update counts as success.
  EXPECT_TRUE(update_replica_member_states(conn_, {}, "running").ok());
}

// The node ids go into one column as compact JSON text, in the order given. An empty list is
// stored as "[]" and not as NULL, whereas an absent endpoint is NULL and an empty one stays empty
// text. A quote inside an id is escaped, so n"1 is stored as n\"1 between its own quotes.
TEST_F(StatusWrites, TopologyStoresEndpointAndNodeList) {
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    std::vector<std::string> nodes;
    SqlValue stored_endpoint;
    SqlValue stored_nodes;
  };
  const Case cases[] = {
      {"no endpoint, no nodes", std::nullopt, {}, nullptr, "[]"},
      {"two nodes", "http://10.0.0.5:8001", {"a", "b"}, "http://10.0.0.5:8001", R"(["a","b"])"},
      {"duplicates kept, quotes escaped", "", {"n\"1", "n\"1"}, "", R"(["n\"1","n\"1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM service_replicas");
    // The old endpoint and error make sure that the NULLs expected below come from the update.
    db_.insert_service_replica({.endpoint_url = "http://old", .last_error = "old"});
    ASSERT_TRUE(update_service_replica_topology_and_state(conn_, "rep-1", c.endpoint, c.nodes,
                                                          "running", "healthy", std::nullopt)
                    .ok());
    EXPECT_EQ(cell("service_replicas", "endpoint_url", "rep-1"), c.stored_endpoint);
    EXPECT_EQ(cell("service_replicas", "node_ids", "rep-1"), c.stored_nodes);
    EXPECT_EQ(cell("service_replicas", "status", "rep-1"), SqlValue("running"));
    EXPECT_TRUE(cell("service_replicas", "last_error", "rep-1").is_null());
  }
}

// An update that matches no row is not an error, so its success does not prove that the id exists.
TEST_F(StatusWrites, UpdateOfAnUnknownIdSucceedsAndChangesNothing) {
  db_.insert_deployment({.status = "running"});
  db_.insert_service_replica({});
  db_.insert_replica_member({});
  EXPECT_TRUE(update_deployment_status(conn_, "other", "failed", "x").ok());
  // Tried without a message as well, since that form runs a different statement, one that does not
  // touch error_message.
  EXPECT_TRUE(update_deployment_status(conn_, "other", "failed", std::nullopt).ok());
  EXPECT_TRUE(update_replica_member_state(conn_, "other", "failed", "x").ok());
  EXPECT_TRUE(update_service_replica_state(conn_, "other", "failed", "failed", "x").ok());
  EXPECT_TRUE(
      update_service_replica_topology_and_state(conn_, "other", "u", {"a"}, "failed", "failed", "x").ok());
  EXPECT_EQ(cell("deployments", "status", "dep-1"), SqlValue("running"));
  // Still NULL, as inserted. An update that lost its WHERE clause would have stamped a time here.
  EXPECT_TRUE(cell("deployments", "updated_at", "dep-1").is_null());
  EXPECT_TRUE(cell("service_replicas", "updated_at", "rep-1").is_null());
  EXPECT_TRUE(cell("replica_members", "updated_at", "mem-1").is_null());
}

TEST_F(StatusWrites, FailuresCarrySqliteText) {
  // A read-only connection, and a table without the written column.
  auto ro = open_state_db("file:" + db_.str() + "?mode=ro");
  ASSERT_TRUE(ro.ok()) << ro.error().message;
  db_.insert_deployment({});
  // Opening read-only succeeds, so the refusal comes at the write itself, with SQLite's text
  // passed on unchanged.
  auto r = update_deployment_status(*ro, "dep-1", "failed", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "sqlite_update_failed");
  EXPECT_EQ(r.error().message, "attempt to write a readonly database");

  // Lacks error_message, so whether an update names that column can be seen from whether it fails.
  TestDb narrow = TestDb::create_with(dir_ / "narrow.db",
                                      "CREATE TABLE deployments (id TEXT, status TEXT, updated_at TEXT)");
  auto conn = open_state_db(narrow.str());
  ASSERT_TRUE(conn.ok());
  // Passes although the table has neither the column nor a row: without a message the statement
  // leaves the column out, and matching no row is fine.
  EXPECT_TRUE(update_deployment_status(*conn, "d", "failed", std::nullopt).ok());
  // SQLite finds the missing column while compiling the statement, but the code is the update's;
  // the writes do not report preparation separately, as the loaders do.
  auto missing = update_deployment_status(*conn, "d", "failed", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "sqlite_update_failed");
  EXPECT_EQ(missing.error().message, "no such column: error_message");
}

TEST_F(StatusWrites, UpdateWaitsForAWriteLockThenFails) {
  db_.insert_deployment({.status = "running", .error_message = "kept"});
  TestDb holder(db_.path());
  // Takes the write lock at once and holds it until the rollback, with no change of its own, so
  // the row's values can be compared afterwards.
  holder.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  auto r = update_deployment_status(conn_, "dep-1", "failed", "lost");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Let go before the first ASSERT, which may end the test, and before the update is tried again
  // below.
  holder.exec("ROLLBACK");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "sqlite_update_failed");
  EXPECT_EQ(r.error().message, "database is locked");
  // The busy time-out is 5000 ms; bounded only loosely.
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  // Far above the time-out, so a loaded machine passes while an endless wait would not.
  EXPECT_LT(waited, std::chrono::seconds(60));
  // A timed-out update leaves no trace: both columns keep their values, and nothing is queued for
  // later.
  EXPECT_EQ(cell("deployments", "status", "dep-1"), SqlValue("running"));
  EXPECT_EQ(cell("deployments", "error_message", "dep-1"), SqlValue("kept"));
  // Once the lock is gone the same update goes through.
  EXPECT_TRUE(update_deployment_status(conn_, "dep-1", "failed", "lost").ok());
  EXPECT_EQ(cell("deployments", "status", "dep-1"), SqlValue("failed"));
}

// The output is compared as text, so key order, spacing and escapes are all part of the contract.
// status and health_status are taken from the arguments: the first row holds "stopped" and
// "unknown", yet "running" and "healthy" are printed. Empty optional texts print as null, the same
// as absent ones, though the database keeps the two apart.
TEST(ServiceReplicaJson, FixedKeysAndNulls) {
  struct Case {
    const char* name;
    // Filled by position: id, service_id, deployment_id, endpoint_url, status, health_status,
    // mode. Several neighbours are of the same type, so a swap would compile and show up just in
    // the output.
    ServiceReplicaRow row;
    std::optional<std::string> deployment_status;
    const char* expected;
  };
  const Case cases[] = {
      {"absent optionals",
       {"r1", "s1", std::nullopt, std::nullopt, "stopped", "unknown", "single"},
       std::nullopt,
       R"({"id":"r1","service_id":"s1","deployment_id":null,"endpoint_url":null,"status":"running","health_status":"healthy","mode":"single","deployment_status":null})"},
      {"empty texts print null",
       {"r1", "s1", "", "", "stopped", "unknown", "single"},
       "",
       R"({"id":"r1","service_id":"s1","deployment_id":null,"endpoint_url":null,"status":"running","health_status":"healthy","mode":"single","deployment_status":null})"},
      {"values",
       {"r1", "s1", "d1", "http://10.0.0.5:8000", "x", "y", "distributed"},
       "running",
       R"({"id":"r1","service_id":"s1","deployment_id":"d1","endpoint_url":"http://10.0.0.5:8000","status":"running","health_status":"healthy","mode":"distributed","deployment_status":"running"})"},
      {"escaping",
       {"r\n1", "s\x01", std::nullopt, std::nullopt, "x", "y", "a\"b"},
       std::nullopt,
       R"({"id":"r\n1","service_id":"s\u0001","deployment_id":null,"endpoint_url":null,"status":"running","health_status":"healthy","mode":"a\"b","deployment_status":null})"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the case's name tells which one it
    // was.
    EXPECT_EQ(service_replica_json(c.row, "running", "healthy", c.deployment_status), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace kelv
