/*
 * Runs the engine's replica-plan, replica-start, replica-stop and replica-status commands and
 * checks three things: the JSON answer, the database rows left behind and the container calls
 * recorded on the way. Command tests seed deployment, replica and member rows first, set up the
 * compose file and a container scenario where the case needs them, then start the engine and read
 * the rows back through the same environment. Shape rules, the choice of orchestration and option
 * parsing are checked by calling the functions directly. Rows and scenario must be in place before
 * the run, because the engine gets them through the database path and the run spec. Seeded values
 * are often chosen to differ from the expected result, so that an unwanted write or a missing one
 * shows.
 */
#include "replicas/replica_commands.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployments/deployment_test_env.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using nlohmann::json;
using testing::DeploymentEnv;
using testing::EngineRun;
using testing::ReplicaMemberFixture;
using testing::ServiceReplicaFixture;
using testing::SqlValue;
using testing::TempDir;
using testing::TestDb;

// A replica under test beside the deployment env's database and compose file.
class ReplicaEnv : public DeploymentEnv {
 public:
  // Builds the full command line for replica rep-1. The extra words go last and keep their order,
  // so an option and its value stay adjacent: words("replica-stop", {"--dry-run"}) gives service,
  // replica-stop, the three fixed option pairs, then --dry-run.
  std::vector<std::string> words(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> w = {"service",      verb,    "--db-path",      db().str(),
                                  "--replica-id", "rep-1", "--compose-file", compose_path()};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }
  // Uses the environment's spec unchanged. A test that needs another time limit or search path
  // copies spec(), edits the copy and passes it to run_engine together with words().
  EngineRun run(const std::string& verb, std::vector<std::string> extra = {}) {
    return run_engine(words(verb, std::move(extra)), spec());
  }
  // Returns just the bytes of the column, which is enough for comparing text. Where the difference
  // between NULL and a stored value matters, as for updated_at and last_error, the tests call
  // replica_value and ask is_null().
  std::string replica(const char* column) {
    return db().column("service_replicas", column, "rep-1").bytes;
  }
  SqlValue replica_value(const char* column) {
    return db().column("service_replicas", column, "rep-1");
  }
};

// The image is present, the service's container is running and its HTTP check answers 200, so a
// start can reach "running". Tests change single entries of this to make one step fail. The
// service key must match the deployment's compose service, kelvm-dep-1.
json healthy_scenario() {
  return {
      {"images", {"vllm/vllm-openai:v0.8.5"}},
      {"compose",
       {{"services", {{"kelvm-dep-1", {{"states", {"running"}}, {"http", {{"status", 200}}}}}}}}}};
}

// ---- plan -------------------------------------------------------------------------

TEST(ReplicaPlan, ThreeMembersOnTwoNodes) {
  // The counts follow from the members: GPUs 2 + 1 + 1 = 4, node ids node-a and node-b = 2, and
  // two workers beside the head. The suggested tensor parallel size is the full GPU count, 4,
  // whatever ranks the members carry. m-2 lacks a tensor rank and m-3 lacks both ranks, yet the
  // plan is ready; a missing rank is printed as null.
  ReplicaEnv env;
  env.db().insert_service_replica({.deployment_id = "dep-1", .mode = "distributed"});
  env.db().insert_replica_member({.id = "m-1",
                                  .node_id = "node-a",
                                  .role = "head",
                                  .gpu_devices = "[0,1]",
                                  .tensor_parallel_rank = 0,
                                  .pipeline_parallel_rank = 0});
  env.db().insert_replica_member({.id = "m-2",
                                  .node_id = "node-b",
                                  .role = "worker",
                                  .gpu_devices = "[0]",
                                  .pipeline_parallel_rank = 1,
                                  .created_at = "2026-01-01 00:00:01"});
  env.db().insert_replica_member({.id = "m-3",
                                  .node_id = "node-b",
                                  .role = "worker",
                                  .gpu_devices = "[1]",
                                  .status = "running",
                                  .created_at = "2026-01-01 00:00:02"});
  auto run = env.run("replica-plan");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The output is compared as one string, so the order of the keys, the absence of spaces and the
  // final newline are part of what callers may rely on. Adding a field to the plan means changing
  // this text.
  EXPECT_EQ(
      run.out,
      R"({"ok":true,"version":"0.1.0","data":{"replica_id":"rep-1","service_id":"svc-1","mode":"distributed",)"
      R"("target":"deployment","distributed_shape":"multi_node","head_node_id":"node-a","head_member_id":"m-1",)"
      R"("node_count":2,"member_count":3,"worker_count":2,"total_gpu_count":4,"suggested_tensor_parallel_size":4,)"
      R"("validation":{"ready":true,"blocking_issues":[],"warnings":[]},"members":[)"
      R"({"id":"m-1","replica_id":"rep-1","node_id":"node-a","role":"head","gpu_devices":[0,1],)"
      R"("tensor_parallel_rank":0,"pipeline_parallel_rank":0,"status":"stopped"},)"
      R"({"id":"m-2","replica_id":"rep-1","node_id":"node-b","role":"worker","gpu_devices":[0],)"
      R"("tensor_parallel_rank":null,"pipeline_parallel_rank":1,"status":"stopped"},)"
      R"({"id":"m-3","replica_id":"rep-1","node_id":"node-b","role":"worker","gpu_devices":[1],)"
      R"("tensor_parallel_rank":null,"pipeline_parallel_rank":null,"status":"running"}]}})"
      "\n");
  // Reading only.
  EXPECT_EQ(env.replica("status"), "stopped");
  // A start that records its result fills updated_at, so a value that is still NULL shows that the
  // plan did not touch the row, which an unchanged status alone could not prove.
  EXPECT_TRUE(env.replica_value("updated_at").is_null());
}

// Builds the row in memory, without a database. The values are positional, so their order has to
// follow the fields of ServiceReplicaRow. For the two targets nullopt means absent, while an empty
// string counts as present.
ServiceReplicaRow replica_row(std::optional<std::string> deployment_id,
                              std::optional<std::string> endpoint_url,
                              std::string mode = "single") {
  return ServiceReplicaRow{"rep-1",   "svc-1",   std::move(deployment_id), std::move(endpoint_url),
                           "stopped", "unknown", std::move(mode)};
}

using testing::member;

// One row of the plan table: the replica and members given to replica_plan_json, and the part of
// the answer that must hold.
struct PlanCase {
  const char* label;
  ServiceReplicaRow replica;
  std::vector<ReplicaMemberRow> members;
  json expected;  // the members of the plan that the case is about
};

// GoogleTest finds this overload through the argument's namespace and prints the label on a
// failure, instead of a dump of the object's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.label;
}

class ReplicaPlanShapes : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReplicaPlanShapes, Plan) {
  const PlanCase& c = GetParam();
  const json plan = json::parse(replica_plan_json(c.replica, c.members));
  // Walks the expected keys and not the plan's, so fields a case does not list are left unchecked.
  // Each listed key must exist in the plan, since indexing a const json does not add a missing
  // one.
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(plan[key], value) << key;
}

// With no members the suggested size is still 1, not 0. Without a head role the first member
// becomes head with a warning, and GPUs 1 + 2 give size 3. Roles ignore case, so "HEAD" on m-2
// wins over the later "head" on m-3. Node ids keep case: n1, N1 and n3 are three nodes. Several
// nodes need a deployment even in mode "single". Blocking issues come in a fixed order: target,
// members in turn, then the deployment template. An empty id is printed as null but still counts
// as one node.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplicaPlanShapes,
    ::testing::Values(
        PlanCase{"no_members",
                 replica_row("dep-1", std::nullopt),
                 {},
                 {{"distributed_shape", "unassigned"},
                  {"target", "deployment"},
                  {"head_node_id", nullptr},
                  {"head_member_id", nullptr},
                  {"worker_count", 0},
                  {"total_gpu_count", 0},
                  {"suggested_tensor_parallel_size", 1},
                  {"validation",
                   {{"ready", false},
                    {"blocking_issues", {"no_replica_members"}},
                    {"warnings", json::array()}}}}},
        PlanCase{"implicit_head",
                 replica_row(std::nullopt, "http://10.0.0.5:8000"),
                 {member("m-1", "n1", "worker", {0}), member("m-2", "n1", "worker", {1, 2})},
                 {{"distributed_shape", "single_node"},
                  {"target", "endpoint"},
                  {"head_member_id", "m-1"},
                  {"worker_count", 1},
                  {"suggested_tensor_parallel_size", 3},
                  {"validation",
                   {{"ready", true},
                    {"blocking_issues", json::array()},
                    {"warnings", {"implicit_head_member_selected"}}}}}},
        PlanCase{"head_in_capitals",
                 replica_row(std::nullopt, "http://10.0.0.5:8000"),
                 {member("m-1", "n1", "worker", {0}), member("m-2", "n2", "HEAD", {1}),
                  member("m-3", "n3", "head", {2})},
                 {{"head_member_id", "m-2"},
                  {"head_node_id", "n2"},
                  {"validation",
                   {{"ready", false},
                    {"blocking_issues", {"distributed_replica_requires_deployment_template"}},
                    {"warnings", json::array()}}}}},
        PlanCase{"blocking_issues_in_order",
                 replica_row(std::nullopt, std::nullopt, "whatever"),
                 {member("m-1", "n1", "head", {}), member("m-2", "N1", "worker", {0}),
                  member("m-3", "n3", "worker", {})},
                 {{"node_count", 3},
                  {"target", "endpoint"},
                  {"distributed_shape", "multi_node"},
                  {"validation",
                   {{"ready", false},
                    {"blocking_issues",
                     {"replica_has_no_target", "member_missing_gpu_devices:m-1",
                      "member_missing_gpu_devices:m-3",
                      "distributed_replica_requires_deployment_template"}},
                    {"warnings", json::array()}}}}},
        PlanCase{"empty_ids_are_null",
                 replica_row(std::string(), std::nullopt),
                 {member("", "", "head", {0})},
                 {{"target", "deployment"},
                  {"head_node_id", nullptr},
                  {"head_member_id", nullptr},
                  {"node_count", 1}}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- which branch -----------------------------------------------------------------------

TEST(DistributedOrchestration, ModeAndDistinctNodes) {
  // Distributed orchestration needs both the mode and at least two different node ids. The mode
  // ignores case but is not trimmed, so "distributed " with a trailing space is refused. Node ids
  // are compared exactly: "node" and "NODE" are two nodes, and an empty id beside "n1" also makes
  // two. Two members on one node, or no members, stay on the ordinary path.
  const std::vector<ReplicaMemberRow> two_nodes{member("a", "n1", "head", {0}),
                                                member("b", "n2", "worker", {0})};
  const std::vector<ReplicaMemberRow> one_node{member("a", "n1", "head", {0}),
                                               member("b", "n1", "worker", {1})};
  EXPECT_TRUE(should_use_distributed_orchestration("distributed", two_nodes));
  EXPECT_TRUE(should_use_distributed_orchestration("Distributed", two_nodes));
  EXPECT_FALSE(should_use_distributed_orchestration("distributed ", two_nodes));
  EXPECT_FALSE(should_use_distributed_orchestration("single", two_nodes));
  EXPECT_FALSE(should_use_distributed_orchestration("distributed", one_node));
  EXPECT_FALSE(should_use_distributed_orchestration("distributed", {}));
  EXPECT_TRUE(should_use_distributed_orchestration(
      "DISTRIBUTED", {member("a", "node", "head", {0}), member("b", "NODE", "worker", {0})}));
  EXPECT_TRUE(should_use_distributed_orchestration(
      "distributed", {member("a", "", "head", {0}), member("b", "n1", "worker", {0})}));
}

// ---- the prologue -------------------------------------------------------------------------

TEST(ReplicaContext, TimeLimitClamps) {
  // The limit is kept between 1 and 3600 seconds: "0" becomes 1 and "99999" becomes 3600. Text
  // that is no number, such as "soon" or the empty string, gives the default of 900 and not an
  // error, while "+5" is read as 5.
  TempDir dir;
  TestDb db = TestDb::create(dir / "state.db");
  // The context looks the replica up, so a row must exist before the loop. The defaults give it
  // the id rep-1 that both calls below ask for.
  db.insert_service_replica({});
  for (const auto& [text, secs] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 1}, {"99999", 3600}, {"soon", 900}, {"+5", 5}, {"3600", 3600}, {"", 900}}) {
    // Here the id is given as --id with a separate value, further down as --replica-id=rep-1. Both
    // spellings and both forms have to find the same replica.
    auto context =
        service_replica_context({"--db-path", db.str(), "--id", "rep-1", "--timeout-secs", text});
    // The streamed text is evaluated just when the assertion fails, so error() is not asked of a
    // context that succeeded. ASSERT also leaves the test at that point, before the context is
    // dereferenced.
    ASSERT_TRUE(context.ok()) << context.error().message;
    EXPECT_EQ(context->timeout_secs, secs) << text;
    EXPECT_EQ(context->compose_file, "data/docker-compose.vllm-instances.yaml");
  }
  auto defaults = service_replica_context({"--db-path", db.str(), "--replica-id=rep-1"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->timeout_secs, 900u);
}

// A command line that is wrong in one way, with the code and the message it must give.
struct PrologueErrorCase {
  const char* label;
  std::vector<std::string> options;  // DB stands for the database path
  std::string code;
  std::string message;
};

void PrintTo(const PrologueErrorCase& c, std::ostream* os) {
  *os << c.label;
}

class ReplicaPrologueErrors : public ::testing::TestWithParam<PrologueErrorCase> {};

TEST_P(ReplicaPrologueErrors, EveryCommandFailsAlike) {
  const PrologueErrorCase& c = GetParam();
  TempDir dir;
  TestDb db = TestDb::create(dir / "state.db");
  // The four commands share the checks that come before their own work, so one table serves them.
  // A new replica command that takes the same prologue belongs in this list.
  for (const char* verb : {"replica-plan", "replica-start", "replica-stop", "replica-status"}) {
    std::vector<std::string> words{"service", verb};
    // The table is built before a temporary directory exists, so it cannot hold the path itself.
    // The word DB is replaced here, and the other words pass through as they are.
    for (const auto& option : c.options) words.push_back(option == "DB" ? db.str() : option);
    auto run = testing::run_engine(words);
    EXPECT_EQ(run.exit_code, 1) << verb;
    EXPECT_EQ(run.error_code(), c.code) << verb;
    EXPECT_EQ(run.error_message(), c.message) << verb;
  }
}

// The new database has no replica rows, so a lookup of "nope" gets as far as the query and finds
// nothing. The message repeats the id as the user typed it.
INSTANTIATE_TEST_SUITE_P(Table, ReplicaPrologueErrors,
                         ::testing::Values(PrologueErrorCase{"no_db_path",
                                                             {"--replica-id", "rep-1"},
                                                             "missing_db_path",
                                                             "--db-path is required"},
                                           PrologueErrorCase{"no_replica_id",
                                                             {"--db-path", "DB"},
                                                             "missing_replica_id",
                                                             "--replica-id is required"},
                                           PrologueErrorCase{"unknown_replica",
                                                             {"--db-path", "DB", "--id", "nope"},
                                                             "unknown_service_replica",
                                                             "unknown service replica: nope"}),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

// Opening the path creates a database without tables. Preparing the lookup then fails, so the
// caller sees sqlite_prepare_failed and not unknown_service_replica, and the new file stays on
// disk.
TEST(ReplicaContext, MissingDatabaseFileIsCreatedAndTheLookupFails) {
  TempDir dir;
  auto run = testing::run_engine(
      {"service", "replica-status", "--db-path", (dir / "new.db").string(), "--id", "r"});
  EXPECT_EQ(run.error_code(), "sqlite_prepare_failed");
  EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
}

// ---- endpoint-only ---------------------------------------------------------------------------

TEST(EndpointReplica, StartAndStopRecordWithoutContactingTheEndpoint) {
  ReplicaEnv env;
  // Nothing listens there; the engine does not look.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing::unused_local_port());
  // The row starts as "failed" with an old error, so the checks below can tell a real update from
  // a row that was left alone.
  env.db().insert_service_replica(
      {.endpoint_url = endpoint, .status = "failed", .last_error = "old"});
  auto started = env.run("replica-start");
  ASSERT_EQ(started.exit_code, 0) << started.out;
  // Health is "unknown" after a start because nothing was probed. A stop, by contrast, sets both
  // status and health to "stopped".
  EXPECT_EQ(
      started.out,
      R"({"ok":true,"version":"0.1.0","data":{"id":"rep-1","service_id":"svc-1","deployment_id":null,)"
      R"("endpoint_url":")" +
          endpoint +
          R"(","status":"running","health_status":"unknown","mode":"single",)"
          R"("deployment_status":null}})"
          "\n");
  EXPECT_EQ(env.replica("status"), "running");
  EXPECT_EQ(env.replica("health_status"), "unknown");
  EXPECT_TRUE(env.replica_value("last_error").is_null());
  EXPECT_FALSE(env.replica_value("updated_at").is_null());

  auto stopped = env.run("replica-stop");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out;
  EXPECT_EQ(stopped.data()["status"], "stopped");
  EXPECT_EQ(stopped.data()["health_status"], "stopped");
  EXPECT_EQ(env.replica("status"), "stopped");
  EXPECT_EQ(env.replica("health_status"), "stopped");
  // The check comes after both commands and covers them together: an endpoint-only replica owns no
  // container, so neither the start nor the stop may call docker.
  EXPECT_TRUE(env.calls().empty());
}

// A replica with neither a deployment nor an endpoint is refused before any write. Its row stays
// "running" with updated_at NULL, unlike a failed deployment start, which marks the replica
// "failed".
TEST(EndpointReplica, NoTargetWritesNothing) {
  ReplicaEnv env;
  env.db().insert_service_replica({.status = "running", .health_status = "healthy"});
  for (const char* verb : {"replica-start", "replica-stop"}) {
    auto run = env.run(verb);
    EXPECT_EQ(run.error_code(), "replica_has_no_target") << verb;
    EXPECT_EQ(run.error_message(), "service replica requires deployment_id or endpoint_url");
  }
  EXPECT_EQ(env.replica("status"), "running");
  EXPECT_TRUE(env.replica_value("updated_at").is_null());
}

// ---- deployment-backed -----------------------------------------------------------------------

TEST(DeploymentReplica, StartRunsTheDeploymentAndRecordsRunning) {
  ReplicaEnv env;
  env.insert_row({});
  env.write_compose();
  env.write_scenario(healthy_scenario());
  env.db().insert_service_replica({.deployment_id = "dep-1", .last_error = "old"});
  auto run = env.run("replica-start", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(
      run.out,
      R"({"ok":true,"version":"0.1.0","data":{"id":"rep-1","service_id":"svc-1","deployment_id":"dep-1",)"
      R"("endpoint_url":null,"status":"running","health_status":"unknown","mode":"single",)"
      R"("deployment_status":null}})"
      "\n");
  EXPECT_EQ(env.status(), "running");
  EXPECT_EQ(env.replica("status"), "running");
  EXPECT_TRUE(env.replica_value("last_error").is_null());
  // Searches for the one call that matters instead of comparing the whole list, so the checks a
  // start makes before and after it can change without breaking this test.
  bool up = false;
  for (const auto& line : env.call_lines()) up = up || line == "compose -f F up -d kelvm-dep-1";
  EXPECT_TRUE(up) << ::testing::PrintToString(env.call_lines());
}

TEST(DeploymentReplica, HealthWaitRunningOutGivesStarting) {
  ReplicaEnv env;
  env.insert_row({});
  env.write_compose();
  // The container runs, but the scenario has no HTTP answer for it, so the health check cannot
  // succeed.
  env.write_scenario({{"images", {"vllm/vllm-openai:v0.8.5"}},
                      {"compose", {{"services", {{"kelvm-dep-1", {{"states", {"running"}}}}}}}}});
  env.db().insert_service_replica({.deployment_id = "dep-1"});
  // A limit of 0 is raised to 1 second, which keeps the wait short. Running out of time is no
  // failure: the command exits with 0, and both rows say "starting".
  auto run = env.run("replica-start", {"--timeout-secs", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "starting");
  EXPECT_EQ(run.data()["health_status"], "unknown");
  EXPECT_EQ(env.status(), "starting");
  EXPECT_EQ(env.replica("status"), "starting");
}

TEST(DeploymentReplica, FailedStartIsRecordedOnTheReplica) {
  ReplicaEnv env;
  env.insert_row({});
  env.write_compose();
  json scenario = healthy_scenario();
  // Just the compose up call is made to fail, so the start gets past its earlier steps and stops
  // at this one.
  scenario["compose"]["services"]["kelvm-dep-1"]["up"] = {
      {"exit", 1}, {"stderr", "port is already allocated\n"}};
  env.write_scenario(scenario);
  // The replica is seeded as "running", so the "failed" read back below must have been written by
  // this start.
  env.db().insert_service_replica({.deployment_id = "dep-1", .status = "running"});
  auto run = env.run("replica-start", {"--timeout-secs", "5"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "compose_up_failed");
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("health_status"), "failed");
  // The stored error is the message the caller saw, so a later reader of the row finds the same
  // reason.
  EXPECT_EQ(env.replica("last_error"), run.error_message());
}

// A stop of the replica that ran once the deployment had started (here
// written by the database itself, right after the deployment's own final
// write) has taken the replica over: the start leaves the stop's rows as
// they are and fails.
TEST(DeploymentReplica, StopAfterTheDeploymentStartedKeepsTheStoppedReplica) {
  ReplicaEnv env;
  env.insert_row({});
  env.write_compose();
  env.write_scenario(healthy_scenario());
  env.db().insert_service_replica({.deployment_id = "dep-1", .status = "running"});
  // The trigger is part of the database schema, so it also fires on the engine's own connection,
  // within the statement that sets the deployment to "running". By the time that write returns,
  // both rows already say "stopped". Its inner update sets "stopped", which the WHEN clause does
  // not match, so it does not set itself off again.
  env.db().exec(
      "CREATE TRIGGER stop_meanwhile AFTER UPDATE OF status ON deployments WHEN NEW.status = 'running' "
      "BEGIN UPDATE deployments SET status = 'stopped' WHERE id = NEW.id; "
      "UPDATE service_replicas SET status = 'stopped', health_status = 'stopped' WHERE deployment_id = NEW.id; "
      "END");
  auto run = env.run("replica-start", {"--timeout-secs", "20"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // The start has to notice the change before it records its own result. Writing "running" would
  // hide the stop, and writing "failed" would replace the state the stop had left.
  EXPECT_EQ(run.error_code(), "start_superseded");
  EXPECT_EQ(run.error_message(), "a later stop or start of this replica took it over while this start ran");
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_EQ(env.replica("status"), "stopped");
  EXPECT_EQ(env.replica("health_status"), "stopped");
}

// The deployment start refuses a FIFO as compose file before it touches its
// row or runs docker compose, which would wait on it; the replica records
// the failure.
TEST(DeploymentReplica, FifoComposeFileFailsTheStartWithoutAHang) {
  ReplicaEnv env;
  env.insert_row({.status = "stopped"});
  // The FIFO takes the place of the file that write_compose would make. Opening a FIFO for reading
  // blocks until a writer appears, and none does here, so the type must be checked before the file
  // is opened in the usual way.
  ASSERT_EQ(::mkfifo(env.compose_path().c_str(), 0600), 0);
  env.write_scenario(healthy_scenario());
  env.db().insert_service_replica({.deployment_id = "dep-1", .status = "stopped"});
  testing::RunSpec spec = env.spec();
  spec.time_limit = std::chrono::seconds(60);  // a hang shows as a kill
  auto run = testing::run_engine(env.words("replica-start", {"--timeout-secs", "5"}), spec);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), "compose_read_failed");
  EXPECT_EQ(run.error_message(), "not a regular file");
  EXPECT_TRUE(env.calls().empty());
  // The deployment keeps "stopped" because the refusal comes before its first write; only the
  // replica's row records the failure.
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("last_error"), "not a regular file");
}

// An empty string is not NULL, so the replica counts as deployment-backed and does not fall back
// to its endpoint. The lookup then fails for the id "", which is why the message ends right after
// the colon and the space.
TEST(DeploymentReplica, EmptyDeploymentIdIsPresentAndUnknown) {
  ReplicaEnv env;
  env.db().insert_service_replica({.deployment_id = "", .endpoint_url = "http://10.0.0.5:8000"});
  auto run = env.run("replica-start");
  EXPECT_EQ(run.error_code(), "unknown_deployment");
  EXPECT_EQ(run.error_message(), "unknown deployment: ");
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("last_error"), "unknown deployment: ");
}

TEST(DeploymentReplica, StopRunsTheDeploymentStop) {
  ReplicaEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  // The scenario needs a container that already exists, as nothing in this test runs compose up.
  // composed() describes it as one that belongs to the compose project.
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  env.db().insert_service_replica({.deployment_id = "dep-1", .status = "running"});
  auto run = env.run("replica-stop");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "stopped");
  EXPECT_TRUE(run.data()["deployment_status"].is_null());
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_EQ(env.replica("status"), "stopped");
  EXPECT_EQ(env.replica("health_status"), "stopped");
  // The order is part of the check: the stop first finds out what is there, then stops and removes
  // the service, and then looks again by name and by label. The second line is matched by its
  // start alone, so its remaining words are free to vary.
  EXPECT_THAT(env.call_lines(),
              ::testing::ElementsAre(testing::project_ps_line(), ::testing::StartsWith(testing::kListedContainerRead),
                                     "compose -f F stop kelvm-dep-1", "compose -f F rm -f kelvm-dep-1",
                                     "inspect kelvm-dep-1 --format {{.Name}} {{.Id}} {{json .Config.Labels}} --type container",
                                     testing::labelled_ps_line()));
}

// No deployment row is inserted, so the stop fails at the lookup. The replica is marked "failed"
// even though it was "running" before, just as with a failed start.
TEST(DeploymentReplica, FailedStopIsRecordedOnTheReplica) {
  ReplicaEnv env;
  env.db().insert_service_replica({.deployment_id = "dep-gone", .status = "running"});
  auto run = env.run("replica-stop");
  EXPECT_EQ(run.error_code(), "unknown_deployment");
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("last_error"), "unknown deployment: dep-gone");
}

// ---- dry run -------------------------------------------------------------------------------

struct DryRunCase {
  const char* label;
  const char* verb;
  bool deployment;  // deployment-backed, else endpoint-only
  const char* mode;
  bool members_on_one_node;  // two members of mode "distributed" that share a node
};

void PrintTo(const DryRunCase& c, std::ostream* os) {
  *os << c.label;
}

class ReplicaDryRun : public ::testing::TestWithParam<DryRunCase> {};

// Whatever serves the replica, a dry run answers "planned" and leaves the
// rows, the containers and the nodes alone.
TEST_P(ReplicaDryRun, PlansWithoutDockerSshOrAnyWrite) {
  const DryRunCase& c = GetParam();
  ReplicaEnv env;
  // The deployment is "running" and has a container, so a dry run that really stopped something
  // would change the row or leave a call behind.
  env.insert_row({.status = "running"});
  env.write_compose();
  json scenario = healthy_scenario();
  scenario["containers"] = {{"kelvm-dep-1", env.composed({"running"})}};
  env.write_scenario(scenario);
  // The endpoint is set in the deployment-backed cases as well, which shows that the answer
  // reports it whichever target serves the replica.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(env.port());
  env.db().insert_service_replica({.deployment_id = c.deployment ? SqlValue("dep-1") : nullptr,
                                   .endpoint_url = endpoint,
                                   .status = "failed",
                                   .health_status = "failed",
                                   .mode = c.mode,
                                   .last_error = "old"});
  // Both members are on n1, so a replica of mode "distributed" still does not qualify for
  // distributed orchestration, which needs two different nodes. These cases therefore cover the
  // ordinary branch under that mode.
  if (c.members_on_one_node) {
    env.db().insert_replica_member({.id = "m-1", .node_id = "n1", .role = "head"});
    env.db().insert_replica_member(
        {.id = "m-2", .node_id = "n1", .role = "worker", .created_at = "2026-01-01 00:00:01"});
  }
  // Any ssh the engine started would be logged here.
  testing::RunSpec spec = env.spec();
  // The directory goes to the front of the search path, so its ssh is found before any other. The
  // log file exists only if that ssh ran, so its absence below means that no node was contacted.
  spec.path_prepend.insert(spec.path_prepend.begin(), testing::fakes_dir() + "/ssh");
  const auto ssh_log = env.dir() / "ssh.log";
  spec.env.emplace_back("FAKE_SSH_LOG", ssh_log.string());

  auto run = testing::run_engine(env.words(c.verb, {"--dry-run", "--timeout-secs", "5"}), spec);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // "planned" appears only in the answer. The stored status stays "failed" and the old error is
  // kept, as the checks that follow confirm.
  EXPECT_EQ(run.data(), json({{"id", "rep-1"},
                              {"service_id", "svc-1"},
                              {"deployment_id", c.deployment ? json("dep-1") : json(nullptr)},
                              {"endpoint_url", endpoint},
                              {"status", "planned"},
                              {"health_status", "planned"},
                              {"mode", c.mode},
                              {"deployment_status", nullptr}}));
  EXPECT_TRUE(env.calls().empty()) << ::testing::PrintToString(env.call_lines());
  EXPECT_FALSE(std::filesystem::exists(ssh_log));
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("last_error"), "old");
  EXPECT_TRUE(env.replica_value("updated_at").is_null());
  EXPECT_EQ(env.status(), "running");
  EXPECT_TRUE(env.db().column("deployments", "updated_at", "dep-1").is_null());
  // Cases without members return no rows here, and the loop then checks nothing.
  for (const auto& row : env.db().query("SELECT updated_at FROM replica_members"))
    EXPECT_TRUE(row[0].is_null());
}

// The table covers start and stop for both targets, and mode "distributed" with its members on a
// single node. Replicas that span two nodes are not among these cases.
INSTANTIATE_TEST_SUITE_P(
    Branches, ReplicaDryRun,
    ::testing::Values(
        DryRunCase{"endpoint_start", "replica-start", false, "single", false},
        DryRunCase{"endpoint_stop", "replica-stop", false, "single", false},
        DryRunCase{"deployment_start", "replica-start", true, "single", false},
        DryRunCase{"deployment_stop", "replica-stop", true, "single", false},
        DryRunCase{"distributed_on_one_node_start", "replica-start", true, "distributed", true},
        DryRunCase{"distributed_on_one_node_stop", "replica-stop", true, "distributed", true},
        DryRunCase{"distributed_endpoint_on_one_node_stop", "replica-stop", false, "distributed",
                   true}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The plan still needs the deployment; its absence is the answer, and not
// recorded on the replica.
TEST(ReplicaDryRun, UnknownDeploymentFailsWithoutRecordingIt) {
  ReplicaEnv env;
  env.db().insert_service_replica({.deployment_id = "dep-9", .status = "running"});
  // Both verbs use the same row in turn. Had the first recorded its failure, as it does without
  // --dry-run, the status checked after the loop would no longer be "running".
  for (const char* verb : {"replica-start", "replica-stop"}) {
    auto run = env.run(verb, {"--dry-run"});
    EXPECT_EQ(run.error_code(), "unknown_deployment") << verb;
    EXPECT_EQ(run.error_message(), "unknown deployment: dep-9") << verb;
  }
  EXPECT_EQ(env.replica("status"), "running");
  EXPECT_TRUE(env.replica_value("updated_at").is_null());
  EXPECT_TRUE(env.calls().empty());
}

// A dry run refuses what the deployment's own start or stop refuses before
// it runs anything: a service docker would read as an option, a compose file
// that is no regular file. Nothing runs, and the replica keeps its row.
struct RefusedPlanCase {
  const char* label;
  const char* service;
  bool compose_is_a_directory;
  const char* code;
};

void PrintTo(const RefusedPlanCase& c, std::ostream* os) { *os << c.label; }

class ReplicaDryRunRefusal : public ::testing::TestWithParam<RefusedPlanCase> {};

TEST_P(ReplicaDryRunRefusal, IsTheDeploymentsOwn) {
  const auto& c = GetParam();
  ReplicaEnv env;
  env.insert_row({.status = "running", .compose_svc = c.service});
  if (c.compose_is_a_directory) {
    // A directory exists at the path but is no regular file, so the refusal comes from its type
    // and not from a missing file.
    std::filesystem::create_directory(env.compose_path());
  } else {
    // The compose file really lists the service, even when it is named "--rm". The refusal must
    // therefore come from the form of the name and not from a service that cannot be found.
    env.write_compose(c.service);
  }
  env.write_scenario(json::object());
  env.db().insert_service_replica({.deployment_id = "dep-1", .status = "failed", .last_error = "old"});
  for (const char* verb : {"replica-start", "replica-stop"}) {
    auto run = env.run(verb, {"--dry-run"});
    EXPECT_EQ(run.exit_code, 1) << verb << run.out;
    EXPECT_EQ(run.error_code(), c.code) << verb << run.out;
  }
  EXPECT_TRUE(env.calls().empty()) << ::testing::PrintToString(env.call_lines());
  EXPECT_EQ(env.replica("status"), "failed");
  EXPECT_EQ(env.replica("last_error"), "old");
  EXPECT_EQ(env.status(), "running");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReplicaDryRunRefusal,
    ::testing::Values(RefusedPlanCase{"option_like_service", "--rm", false, "invalid_compose_service"},
                      RefusedPlanCase{"compose_file_a_directory", "kelvm-dep-1", true, "compose_read_failed"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- status ----------------------------------------------------------------------------------

TEST(ReplicaStatus, ReportsTheRowAndTheDeployment) {
  // The two rows are given different states on purpose. The replica's "running" comes back as
  // status and the deployment's "starting" as deployment_status, so neither value is derived from
  // the other.
  ReplicaEnv env;
  env.insert_row({.status = "starting"});
  env.db().insert_service_replica(
      {.deployment_id = "dep-1", .status = "running", .health_status = "healthy"});
  auto run = env.run("replica-status");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(
      run.out,
      R"({"ok":true,"version":"0.1.0","data":{"id":"rep-1","service_id":"svc-1","deployment_id":"dep-1",)"
      R"("endpoint_url":null,"status":"running","health_status":"healthy","mode":"single",)"
      R"("deployment_status":"starting"}})"
      "\n");
}

// A replica that names a deployment without a row gives an error, not an answer with
// deployment_status null. In the answers of start and stop that null is normal, so status keeps
// the two cases apart.
TEST(ReplicaStatus, MissingDeploymentFails) {
  ReplicaEnv env;
  env.db().insert_service_replica({.deployment_id = "dep-9"});
  auto run = env.run("replica-status");
  EXPECT_EQ(run.error_code(), "unknown_deployment");
  EXPECT_EQ(run.error_message(), "unknown deployment: dep-9");
}

}  // namespace
}  // namespace kelv
