/*
 * Tests the start of a torchrun replica spread over several nodes at three depths: the command
 * words built for one member, the start body called in process, and the engine program run with
 * its command line. A test writes fixture rows to a state database, loads them back and plans from
 * them; the words, the prechecks and the body all work from that plan. Tests that probe health
 * bring up the endpoint's server first, because its port goes into the template row, then prepare
 * the rows, then start. Outcomes are read from three places: the result JSON, the database rows,
 * and the ssh and docker calls the nodes recorded.
 */
#include "replicas/distributed_torchrun_start.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "replicas/error_print.hpp"
#include "store/status_writes.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/http_test_server.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::ClusterNodeFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::HttpTestServerOptions;
using testing::ScopedEnv;
using testing::SqlValue;
using testing::SshNodes;
using testing::TempDir;
using testing::TestDb;
using Json = nlohmann::json;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kTorchrunImage = "kelvmanager/torchrun:1";
constexpr const char* kModelPath = "/srv/models/qwen";
// The default overrides name an entry script, since a template with neither a script nor a module
// is refused. Tests of that refusal pass their own overrides.
constexpr const char* kEntryScript = R"({"torchrun_script":"serve.py"})";

// One member row to insert. The position in the list passed to prepare() sets the member order,
// because the creation times are handed out in that order.
struct MemberSpec {
  std::string id;
  std::string node_id;
  std::string role;
  std::string gpus;  // JSON array text
};

// A state database holding one distributed replica "rep-1" on the template
// "dep-1", the rows loaded back as the replica commands load them, and the
// plan built from them.
class TorchrunDb {
 public:
  // Creates the file through the test's own handle. The engine's handle stays unopened until
  // prepare() has inserted the rows.
  explicit TorchrunDb(const fs::path& file) : db_(TestDb::create(file)) {}

  TestDb& db() { return db_; }

  void add_node(ClusterNodeFixture node) { db_.insert_cluster_node(node); }

  // Inserts the template, the replica and the members; then loads and plans.
  ::testing::AssertionResult prepare(const std::vector<MemberSpec>& members, std::int64_t host_port,
                                     const std::string& overrides = kEntryScript) {
    // The ids "dep-1" and "rep-1" are fixed, and the loads and column helpers of this class look
    // the rows up by them, so one database holds one replica.
    db_.insert_deployment({.id = "dep-1",
                           .model_id = "qwen",
                           .runtime = "torchrun_transformers",
                           .image = kTorchrunImage,
                           .host_port = host_port,
                           .launch_overrides = overrides});
    db_.insert_service_replica({.id = "rep-1",
                                .service_id = "svc-1",
                                .deployment_id = "dep-1",
                                .status = "stopped",
                                .health_status = "stopped",
                                .mode = "distributed"});
    // Each member is created one minute after the one before, so sorting by creation time gives
    // the list order: the first gets 00:00:00, the third 00:02:00. The single digit after "00:0"
    // keeps the times well formed for up to ten members.
    int minute = 0;
    for (const auto& m : members) {
      db_.insert_replica_member({.id = m.id,
                                 .replica_id = "rep-1",
                                 .node_id = m.node_id,
                                 .role = m.role,
                                 .gpu_devices = m.gpus,
                                 .created_at = "2026-01-01 00:0" + std::to_string(minute++) + ":00"});
    }
    // A second handle on the same file, opened after the inserts. The start writes through this
    // one while the tests read and interfere through db_, so an assertion sees what really reached
    // the database.
    auto opened = open_state_db(db_.str());
    if (!opened.ok()) return ::testing::AssertionFailure() << opened.error().message;
    state_ = std::move(opened).value();
    auto replica = load_service_replica(state_, "rep-1");
    auto loaded = load_replica_members(state_, "rep-1");
    auto deployment = load_deployment(state_, "dep-1");
    // The three loads are checked together before any value is taken out, as the moves that follow
    // need a value in each.
    if (!replica.ok() || !loaded.ok() || !deployment.ok())
      return ::testing::AssertionFailure() << "loading the rows failed";
    replica_ = std::move(replica).value();
    members_ = std::move(loaded).value();
    auto built = distributed_replica_plan_with_model_path(
        state_, *replica_, members_, std::move(deployment).value(), kModelPath);
    // Planning does not look at GPU counts: a member list with unequal or empty gpu lists still
    // gets a plan here, which is what lets the precheck tests reach their own errors.
    if (!built.ok()) return ::testing::AssertionFailure() << built.error().message;
    plan_ = std::move(built).value();
    return ::testing::AssertionSuccess();
  }

  // Valid only after prepare() has succeeded; before that the optional is empty and must not be
  // dereferenced. Hence the tests wrap prepare() in ASSERT_TRUE.
  const DistributedReplicaPlan& plan() const { return *plan_; }
  // Gives a fresh run record, also only after prepare(). The fields not set here, such as started,
  // steps and failed_step, begin at their defaults and are filled in by the start, so a test keeps
  // the record in a variable to inspect it even when the start returns an error.
  DistributedStartRun run(std::uint64_t timeout_secs, bool dry_run) const {
    return DistributedStartRun{.db = state_,
                               .replica = *replica_,
                               .members = members_,
                               .timeout_secs = timeout_secs,
                               .dry_run = dry_run};
  }

  std::string replica_column(const char* column) {
    return db_.column("service_replicas", column, "rep-1").bytes;
  }
  // Asks whether the column is NULL rather than comparing its text. The tests use it on node_ids,
  // which stays NULL until the start's final write, and on last_error.
  bool replica_column_null(const char* column) {
    return db_.column("service_replicas", column, "rep-1").is_null();
  }
  // (id, status) of every member, in member order.
  std::vector<std::pair<std::string, std::string>> member_statuses() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row :
         db_.query("SELECT id, status FROM replica_members ORDER BY created_at, id"))
      out.emplace_back(row[0].bytes, row[1].bytes);
    return out;
  }

 private:
  TestDb db_;
  StateDb state_;
  // Replica and plan are empty until prepare() fills them, as neither can be built before the rows
  // exist.
  std::optional<ServiceReplicaRow> replica_;
  std::vector<ReplicaMemberRow> members_;
  std::optional<DistributedReplicaPlan> plan_;
};

// Builds the expected value for member_statuses(). The comparison goes by position, so the ids
// have to be given in member order.
std::vector<std::pair<std::string, std::string>> all_statuses(
    const std::vector<std::string>& ids, const std::string& status) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) out.emplace_back(id, status);
  return out;
}

// Counts workers alone, without the head: index 0 is the worker that starts with node rank 1. An
// index past the last worker throws from at() instead of reading out of bounds.
const ReplicaMemberRow& worker(const DistributedReplicaPlan& plan, std::size_t index) {
  return plan.worker_members.at(index);
}

// ---- the words of each member -------------------------------------------------------

class TorchrunWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three nodes cover the ways an address is found: "a" has an rdma address beside its host,
    // "b" gives a host alone, and "c" has both empty.
    db_.add_node({.id = "a", .host = "10.0.0.5", .rdma_host = "192.168.50.5"});
    db_.add_node({.id = "b", .host = "10.0.0.6"});
    db_.add_node({.id = "c", .host = "", .rdma_host = ""});
  }
  TempDir dir_;
  TorchrunDb db_{dir_ / "state.db"};
};

TEST_F(TorchrunWords, ThreeMembersWithTwoGpusEach) {
  // The overrides are written with their keys out of order on purpose, at the top level and inside
  // "b", so that the expected words show the keys sorted at both levels.
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"},
                           {"m-b", "b", "worker", "[2,3]"},
                           {"m-c", "c", "worker", "[0,1]"}},
                          8001, R"({"torchrun_script":"serve.py","b":{"z":1,"a":2}})"));
  const auto& plan = db_.plan();
  // The head gets rank 0 and the API port. Passing a port is what adds "--api-port" and
  // "--skip-healthcheck" to the words; the worker calls pass nullopt and get neither.
  const auto head = build_torchrun_start_node_args(plan, plan.head_member, 0, 2,
                                                   "kelvm-torchrun-rep-1-a", plan.api_port, 30,
                                                   false);
  EXPECT_EQ(head, (Words{"torchrun",
                         "start-node",
                         "--name",
                         "kelvm-torchrun-rep-1-a",
                         "--image",
                         kTorchrunImage,
                         "--model-path",
                         kModelPath,
                         "--gpu-devices",
                         "0,1",
                         "--nnodes",
                         "3",
                         "--node-rank",
                         "0",
                         "--nproc-per-node",
                         "2",
                         "--master-addr",
                         "192.168.50.5",
                         "--master-port",
                         "9001",
                         "--node-ip",
                         "192.168.50.5",
                         "--served-model-name",
                         "qwen",
                         "--launch-overrides-json",
                         R"({"b":{"a":2,"z":1},"torchrun_script":"serve.py"})",
                         "--rdzv-id",
                         "rep-1",
                         "--role",
                         "head",
                         "--replace",
                         "--timeout-secs",
                         "30",
                         "--api-port",
                         "8001",
                         "--skip-healthcheck"}));

  const auto b = build_torchrun_start_node_args(plan, worker(plan, 0), 1, 2,
                                                "kelvm-torchrun-rep-1-b", std::nullopt, 30, false);
  EXPECT_EQ(b, (Words{"torchrun",
                      "start-node",
                      "--name",
                      "kelvm-torchrun-rep-1-b",
                      "--image",
                      kTorchrunImage,
                      "--model-path",
                      kModelPath,
                      "--gpu-devices",
                      "2,3",
                      "--nnodes",
                      "3",
                      "--node-rank",
                      "1",
                      "--nproc-per-node",
                      "2",
                      "--master-addr",
                      "192.168.50.5",
                      "--master-port",
                      "9001",
                      "--node-ip",
                      "10.0.0.6",
                      "--served-model-name",
                      "qwen",
                      "--launch-overrides-json",
                      R"({"b":{"a":2,"z":1},"torchrun_script":"serve.py"})",
                      "--rdzv-id",
                      "rep-1",
                      "--role",
                      "worker",
                      "--replace",
                      "--timeout-secs",
                      "30"}));

  // Node "c" has neither an address nor an rdma address: the master's Ray host.
  const auto c = build_torchrun_start_node_args(plan, worker(plan, 1), 2, 2,
                                                "kelvm-torchrun-rep-1-c", std::nullopt, 30, false);
  // Equal length to b's list is asserted first, because the checks below pick words by position:
  // 13 is the value of "--node-rank", 21 of "--node-ip" and 29 of "--role".
  ASSERT_EQ(c.size(), b.size());
  EXPECT_EQ(c[13], "2");
  EXPECT_EQ(c[21], "192.168.50.5");
  EXPECT_EQ(c[29], "worker");
}

TEST_F(TorchrunWords, DryRunIsLastAfterTheHeadsApiPort) {
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"}, {"m-b", "b", "worker", "[2,3]"}}, 8001));
  const auto& plan = db_.plan();
  const auto head =
      build_torchrun_start_node_args(plan, plan.head_member, 0, 2, "h", plan.api_port, 5, true);
  // Takes the last six words, so the test pins the order of the tail alone: "--dry-run" comes
  // after the words that only a call with an API port has.
  EXPECT_EQ(Words(head.end() - 6, head.end()),
            (Words{"--timeout-secs", "5", "--api-port", "8001", "--skip-healthcheck", "--dry-run"}));
  const auto b =
      build_torchrun_start_node_args(plan, worker(plan, 0), 1, 2, "w", std::nullopt, 5, true);
  // Without an API port "--dry-run" follows the timeout value directly, so it is the last word for
  // a worker as well.
  EXPECT_EQ(Words(b.end() - 4, b.end()), (Words{"--replace", "--timeout-secs", "5", "--dry-run"}));
}

TEST_F(TorchrunWords, MemberOutsideThePlanGetsTheMastersAddress) {
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"}, {"m-b", "b", "worker", "[2,3]"}}, 8001));
  ReplicaMemberRow stranger = worker(db_.plan(), 0);
  stranger.id = "m-z";
  const auto words =
      build_torchrun_start_node_args(db_.plan(), stranger, 1, 2, "w", std::nullopt, 5, false);
  EXPECT_EQ(words[21], "192.168.50.5");
  EXPECT_EQ(words[29], "worker");
}

// ---- the checks before anything is written ----------------------------------------------

struct PrecheckCase {
  // Also serves as the test's name suffix, so it must be unique within the table and made of
  // letters, digits and underscores.
  const char* label;
  std::vector<MemberSpec> members;
  std::optional<EngineError> error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PrecheckCase. A failing case is then reported by its label and not by the raw contents of the
// struct.
void PrintTo(const PrecheckCase& c, std::ostream* os) {
  *os << c.label;
}

class TorchrunPrechecks : public ::testing::TestWithParam<PrecheckCase> {};

const EngineError kUniform{
    "torchrun_requires_uniform_gpu_count",
    "torchrun distributed replica currently requires the same gpu count on every member"};
// Reported for an empty gpu list, separately from kUniform, although an empty list would differ in
// count as well.
const EngineError kMissingGpus{"torchrun_missing_gpu_devices",
                               "torchrun distributed replica requires gpu_devices on every member"};

TEST_P(TorchrunPrechecks, Decide) {
  TempDir dir;
  TorchrunDb db(dir / "state.db");
  db.add_node({.id = "a", .host = " 10.0.0.5 ", .rdma_host = " "});
  db.add_node({.id = "b", .host = "10.0.0.6"});
  db.add_node({.id = "c", .host = "10.0.0.7"});
  ASSERT_TRUE(db.prepare(GetParam().members, 8001));
  auto layout = torchrun_distributed_prechecks(db.plan());
  // The error is compared as a whole, so code and message must both match the table.
  if (GetParam().error) {
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error(), *GetParam().error);
  } else {
    ASSERT_TRUE(layout.ok()) << layout.error().message;
    EXPECT_EQ(layout->nproc_per_node, 2u);
    EXPECT_EQ(layout->master_addr, "10.0.0.5");
    // The layout and the plan each carry the master's address; the two have to agree, as the node
    // address fallback and the endpoint depend on the same host.
    EXPECT_EQ(layout->master_addr, db.plan().ray_host);
  }
  // The prechecks decide without writing, whether they pass or fail: the replica and its members
  // keep the "stopped" they were inserted with.
  EXPECT_EQ(db.replica_column("status"), "stopped");
  std::vector<std::string> ids;
  for (const auto& m : GetParam().members) ids.push_back(m.id);
  EXPECT_EQ(db.member_statuses(), all_statuses(ids, "stopped"));
}

// A worker with an empty list beside a head with two GPUs gives kMissingGpus, so for one member
// the empty check comes before the count check. With workers holding one and zero GPUs the answer
// is kUniform: members are judged in order, and the first worker's 1 against 2 ends the check
// before the empty list is seen.
INSTANTIATE_TEST_SUITE_P(
    Table, TorchrunPrechecks,
    ::testing::Values(
        PrecheckCase{"uniform",
                     {{"m-a", "a", "head", "[0,1]"},
                      {"m-b", "b", "worker", "[2,3]"},
                      {"m-c", "c", "worker", "[4,5]"}},
                     std::nullopt},
        PrecheckCase{"worker_with_three_beside_two",
                     {{"m-a", "a", "head", "[0,1]"}, {"m-b", "b", "worker", "[0,1,2]"}},
                     kUniform},
        PrecheckCase{"worker_without_gpus",
                     {{"m-a", "a", "head", "[0,1]"}, {"m-b", "b", "worker", "[]"}},
                     kMissingGpus},
        PrecheckCase{"first_failing_worker_decides",
                     {{"m-a", "a", "head", "[0,1]"},
                      {"m-b", "b", "worker", "[0]"},
                      {"m-c", "c", "worker", "[]"}},
                     kUniform},
        PrecheckCase{"head_not_first_in_member_order",
                     {{"m-a", "b", "worker", "[]"}, {"m-b", "a", "head", "[0,1]"}},
                     kMissingGpus}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- the body on real nodes ---------------------------------------------------------

// Two GPUs each; the second worker's node answers nothing.
const std::vector<MemberSpec> kHeadOnAWorkersOnBAndX{{"m-a", "a", "head", "[0,1]"},
                                                     {"m-b", "b", "worker", "[0,1]"},
                                                     {"m-x", "x", "worker", "[0,1]"}};

// Node "a" is 127.0.0.2 and node "b" 127.0.0.5, both reached over ssh; "l" is
// this host; "x" (127.0.0.4) answers nothing; "e" has no address at all
// (this host too).
class TorchrunBody : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nodes_.start(dir_.path());
    // GTEST_SKIP returns from this SetUp, so nothing below it runs, and the test body is not run
    // either. Hosts without an OpenSSH server skip these tests instead of failing them.
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
    // Built here rather than with the fixture, because the environment is known only once the
    // nodes have started. The scoped object puts the old environment back when the fixture is
    // destroyed.
    env_.emplace(nodes_.environment());
    const std::string user = nodes_.user();
    db_.add_node({.id = "a", .host = SshNodes::kNodeA, .ssh_user = user});
    db_.add_node({.id = "b", .host = SshNodes::kNodeB, .ssh_user = user});
    // No ssh user for this one: commands for this host's own address run directly, which the tests
    // confirm by finding no ssh call for it.
    db_.add_node({.id = "l", .host = SshNodes::kLocal});
    db_.add_node({.id = "x", .host = SshNodes::kUnreachable, .ssh_user = user});
    db_.add_node({.id = "e", .host = "", .rdma_host = ""});
  }

  // The endpoint's server on the head's address, answering /health with `status`.
  void serve_health(const char* address, int status) {
    // Binds to the address given, which must be the head's: the probe goes to the endpoint URL,
    // and that carries the head's address. The port is not set here; tests read it back with
    // port() and use it as the template's host port.
    HttpTestServerOptions options;
    options.host = address;
    health_.emplace(
        [status](const HttpRequest& request) {
          // Anything but /health gets 404, so a probe of a wrong path cannot make the replica
          // healthy. The status is captured by value because the handler outlives this call.
          return request.path == "/health" ? HttpReply::text(status, "ok")
                                           : HttpReply::text(404, "not found");
        },
        options);
  }

  // The body after the frame's checks and, unless it is a dry run, its
  // "starting" writes (the body's own writes go over those only).
  Result<std::string> start(DistributedStartRun& run) {
    // The layout from the prechecks is an input to the body, so a failed precheck returns here,
    // before any row is changed.
    auto layout = torchrun_distributed_prechecks(db_.plan());
    if (!layout.ok()) return layout.error();
    // A dry run must leave the rows at "stopped", so these writes are skipped. In a real run they
    // have to come before the body: its own writes apply only to rows that still say "starting",
    // and otherwise it would take the start as superseded.
    if (!run.dry_run) {
      KELV_CHECK(update_service_replica_state(run.db, run.replica.id, "starting", "unknown", std::nullopt));
      KELV_CHECK(update_replica_member_states(run.db, run.members, "starting"));
    }
    return service_replica_start_distributed_torchrun(db_.plan(), *layout, run);
  }

  // The words the node's engine was given over ssh, one list per ssh call.
  std::vector<std::string> ssh_scripts() const {
    std::vector<std::string> out;
    // The remote script is the last word of the ssh argv; the options and the target before it are
    // left out of the comparison.
    for (const auto& call : nodes_.ssh_calls()) out.push_back(call["argv"].back());
    return out;
  }
  // Turns expected start words into the script text that would carry them over ssh, so they can be
  // compared with ssh_scripts().
  std::string ssh_script_of(const Words& words) const { return testing::node_step_script(words); }

  // The `docker run` a node saw, which must be the launcher's own argv.
  void expect_run_on(const char* address, const Json& step) const {
    // The argv comes from the step's own result, so the test compares what the launcher reported
    // with what docker was really called with.
    Words launcher = step["result"]["docker_args"].get<Words>();
    ASSERT_FALSE(launcher.empty());
    ASSERT_EQ(launcher[0], "docker");
    // The nodes record the arguments after the program name, so the leading "docker" is dropped
    // before comparing. The asserts above make sure there is a first word to drop.
    launcher.erase(launcher.begin());
    bool seen = false;
    // One match among all calls is enough, because a start makes other docker calls on the node
    // too, such as the removal for "--replace".
    for (const auto& argv : nodes_.docker_argvs(address)) seen = seen || argv == launcher;
    EXPECT_TRUE(seen) << address << " never ran " << ::testing::PrintToString(launcher);
  }

  // The declaration order matters. The directory comes first, so it is destroyed last, after the
  // database and node files inside it are no longer in use. The health server comes last and is
  // destroyed first, since a handler may capture the fixture and use db_.
  TempDir dir_;
  SshNodes nodes_;
  std::optional<ScopedEnv> env_;
  TorchrunDb db_{dir_ / "state.db"};
  std::optional<HttpTestServer> health_;
};

TEST_F(TorchrunBody, TurnsHealthyAndRecordsEveryMemberRunning) {
  // The server has to be up before prepare(), which needs its port for the template. Head on "a",
  // so it listens on that node's address.
  serve_health(SshNodes::kNodeA, 200);
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"},
                           {"m-b", "b", "worker", "[0,1]"},
                           {"m-l", "l", "worker", "[2,3]"}},
                          health_->port()));
  auto run = db_.run(5, false);
  auto text = start(run);
  ASSERT_TRUE(text.ok()) << text.error().message;

  const auto result = Json::parse(*text);
  EXPECT_EQ(result["status"], "running");
  EXPECT_EQ(result["health_status"], "healthy");
  const std::string endpoint = "http://127.0.0.2:" + std::to_string(health_->port());
  EXPECT_EQ(result["endpoint_url"], endpoint);
  EXPECT_EQ(result["id"], "rep-1");
  EXPECT_EQ(result["service_id"], "svc-1");
  EXPECT_EQ(result["deployment_id"], "dep-1");
  EXPECT_EQ(result["mode"], "distributed");
  const auto& distributed = result["distributed"];
  EXPECT_EQ(distributed["head_member_id"], "m-a");
  EXPECT_EQ(distributed["head_node_id"], "a");
  EXPECT_EQ(distributed["master_addr"], "127.0.0.2");
  EXPECT_EQ(distributed["master_addr"], db_.plan().ray_host);
  // Checked apart from the value: the JSON library compares numbers across types, so an equal
  // floating point number would pass the next line.
  ASSERT_TRUE(distributed["master_port"].is_number_unsigned()) << distributed["master_port"];
  EXPECT_EQ(distributed["master_port"], health_->port() + 1000);
  EXPECT_EQ(distributed["node_count"], 3);
  EXPECT_EQ(distributed["nproc_per_node"], 2);
  // The tensor parallel size is the total process count, 3 nodes times 2 GPUs giving 6, with a
  // single pipeline stage.
  EXPECT_EQ(distributed["tensor_parallel_size"], 6);
  EXPECT_EQ(distributed["pipeline_parallel_size"], 1);
  EXPECT_EQ(distributed["runtime"], "torchrun_transformers");
  const auto& steps = distributed["steps"];
  ASSERT_EQ(steps.size(), 3u);
  // The head comes first and the workers follow in member order, so a step's index is also its
  // node rank, as the loop checks.
  const std::vector<std::pair<std::string, std::string>> expected_steps{
      {"torchrun_head", "a"}, {"torchrun_worker", "b"}, {"torchrun_worker", "l"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]["component"], expected_steps[i].first);
    EXPECT_EQ(steps[i]["node_id"], expected_steps[i].second);
    EXPECT_EQ(steps[i]["result"]["status"], "running");
    EXPECT_EQ(steps[i]["result"]["node_rank"], i);
  }

  // Compact, keys in byte order at both levels.
  const auto ordered = nlohmann::ordered_json::parse(*text);
  // The ordered JSON type keeps the keys as they stood in the text, where the plain type would
  // sort them and hide a wrong order. An identical dump shows there is no extra whitespace.
  EXPECT_EQ(ordered.dump(), *text);
  std::vector<std::string> top, inner;
  for (const auto& item : ordered.items()) top.push_back(item.key());
  for (const auto& item : ordered["distributed"].items()) inner.push_back(item.key());
  EXPECT_EQ(top, (Words{"deployment_id", "distributed", "endpoint_url", "health_status", "id",
                        "mode", "service_id", "status"}));
  EXPECT_EQ(inner, (Words{"head_member_id", "head_node_id", "master_addr", "master_port",
                          "node_count", "nproc_per_node", "pipeline_parallel_size", "runtime",
                          "steps", "tensor_parallel_size"}));

  // Each node ran its own container with the launcher's exact words.
  const auto& plan = db_.plan();
  // Two scripts for three members: "l" is this host and is started without ssh. The list order
  // also shows the head launched before the worker on "b". The last numbers are rank, processes
  // per node and the 5 second limit.
  EXPECT_EQ(ssh_scripts(),
            (Words{ssh_script_of(build_torchrun_start_node_args(
                       plan, plan.head_member, 0, 2, "kelvm-torchrun-rep-1-a", plan.api_port, 5,
                       false)),
                   ssh_script_of(build_torchrun_start_node_args(
                       plan, worker(plan, 0), 1, 2, "kelvm-torchrun-rep-1-b", std::nullopt, 5,
                       false))}));
  expect_run_on(SshNodes::kNodeA, steps[0]);
  expect_run_on(SshNodes::kNodeB, steps[1]);
  expect_run_on(SshNodes::kLocal, steps[2]);
  EXPECT_EQ(steps[2]["result"]["name"], "kelvm-torchrun-rep-1-l");

  // Started containers are listed in launch order, each with its node; the clean-up after a failed
  // start depends on this list to know what to remove and where.
  ASSERT_EQ(run.started.size(), 3u);
  EXPECT_EQ(run.started[0].name, "kelvm-torchrun-rep-1-a");
  EXPECT_EQ(run.started[0].node.id, "a");
  EXPECT_EQ(run.started[2].node.id, "l");

  EXPECT_EQ(db_.replica_column("status"), "running");
  EXPECT_EQ(db_.replica_column("health_status"), "healthy");
  EXPECT_EQ(db_.replica_column("endpoint_url"), endpoint);
  // The node list follows member order with the head first, and is written together with the
  // healthy outcome. It was NULL before the start.
  EXPECT_EQ(db_.replica_column("node_ids"), R"(["a","b","l"])");
  EXPECT_TRUE(db_.replica_column_null("last_error"));
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-l"}, "running"));
  EXPECT_GE(health_->request_count(), 1u);
  EXPECT_EQ(health_->requests()[0].path, "/health");
}

TEST_F(TorchrunBody, EndpointThatNeverAnswersLeavesItStarting) {
  // The server does answer, but with 503, so the test covers an endpoint that is reachable and not
  // ready. The limit of 1 second keeps the wait short.
  serve_health(SshNodes::kLocal, 503);
  // The worker's node has no address: its container starts here, and it
  // meets the master on the head's address.
  ASSERT_TRUE(db_.prepare({{"m-l", "l", "head", "[0]"}, {"m-e", "e", "worker", "[1]"}},
                          health_->port()));
  auto run = db_.run(1, false);
  auto text = start(run);
  // Running out of time is a success with status "starting", not an error: the containers are up
  // and may still become ready, for instance while a model loads.
  ASSERT_TRUE(text.ok()) << text.error().message;
  const auto result = Json::parse(*text);
  EXPECT_EQ(result["status"], "starting");
  EXPECT_EQ(result["health_status"], "unknown");
  EXPECT_GE(health_->request_count(), 1u);

  EXPECT_EQ(db_.replica_column("status"), "starting");
  EXPECT_EQ(db_.replica_column("health_status"), "unknown");
  // The node list is recorded even though the endpoint never turned healthy.
  EXPECT_EQ(db_.replica_column("node_ids"), R"(["l","e"])");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-l", "m-e"}, "starting"));

  const auto& steps = result["distributed"]["steps"];
  ASSERT_EQ(steps.size(), 2u);
  expect_run_on(SshNodes::kLocal, steps[0]);
  expect_run_on(SshNodes::kLocal, steps[1]);
  const auto worker_words = build_torchrun_start_node_args(
      db_.plan(), worker(db_.plan(), 0), 1, 1, "kelvm-torchrun-rep-1-e", std::nullopt, 1, false);
  // Word 21 is the node address. With "e" having none, it is the master's, here this host's
  // 127.0.0.1.
  EXPECT_EQ(worker_words[21], "127.0.0.1");
  // Both members run on this host, so no ssh call is made and the log file is never created.
  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
}

TEST_F(TorchrunBody, DryRunPlansInProcessWithoutProbeOrWrite) {
  serve_health(SshNodes::kNodeA, 200);
  // The member on "x" is unreachable, and the dry run must succeed all the same, which it can only
  // do by contacting no node.
  ASSERT_TRUE(db_.prepare(kHeadOnAWorkersOnBAndX,
                          health_->port()));
  auto run = db_.run(5, true);
  auto text = start(run);
  ASSERT_TRUE(text.ok()) << text.error().message;
  const auto result = Json::parse(*text);
  EXPECT_EQ(result["status"], "planned");
  EXPECT_EQ(result["health_status"], "planned");
  const auto& steps = result["distributed"]["steps"];
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& step : steps) {
    EXPECT_EQ(step["result"]["status"], "planned");
    EXPECT_EQ(step["result"]["dry_run"], true);
  }
  EXPECT_EQ(steps[0]["result"]["health_url"],
            "http://127.0.0.1:" + std::to_string(health_->port()) + "/health");
  EXPECT_TRUE(steps[2]["result"]["health_url"].is_null());
  // Nothing is listed as started, so a clean-up would have nothing to remove after a dry run.
  EXPECT_TRUE(run.started.empty());

  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  for (const char* address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal})
    EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  // The server is up and would answer 200, so a count of zero shows the probe was skipped and did
  // not merely fail.
  EXPECT_EQ(health_->request_count(), 0u);
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  EXPECT_TRUE(db_.replica_column_null("node_ids"));
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-x"}, "stopped"));
}

TEST_F(TorchrunBody, SecondWorkerOnAnUnreachableNodeEndsTheStart) {
  serve_health(SshNodes::kNodeA, 200);
  ASSERT_TRUE(db_.prepare(kHeadOnAWorkersOnBAndX,
                          health_->port()));
  auto run = db_.run(5, false);
  auto text = start(run);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code, "remote_engine_command_failed");
  // Only the start of the message is compared, as the rest is ssh's own text and differs between
  // hosts.
  EXPECT_TRUE(starts_with(text.error().message, "remote kelv-engine command failed on x: "))
      << text.error().message;

  // The head and the first worker remain listed although the start failed, each with the node to
  // reach it on. The body removes nothing itself; whoever called it uses this list.
  ASSERT_EQ(run.started.size(), 2u);
  EXPECT_EQ(run.started[0].name, "kelvm-torchrun-rep-1-a");
  EXPECT_EQ(run.started[0].node.host, SshNodes::kNodeA);
  EXPECT_EQ(run.started[1].name, "kelvm-torchrun-rep-1-b");
  EXPECT_EQ(run.started[1].node.host, SshNodes::kNodeB);
  EXPECT_EQ(run.steps.size(), 2u);
  // The launchers' statuses stay on the members that started; the replica
  // row is the frame's to write.
  EXPECT_EQ(db_.member_statuses(),
            (std::vector<std::pair<std::string, std::string>>{
                {"m-a", "running"}, {"m-b", "running"}, {"m-x", "starting"}}));
  EXPECT_EQ(db_.replica_column("status"), "starting");
  // The probe comes after the last launch. The server would have answered 200, so zero requests
  // show that the failure on "x" ended the start before the wait.
  EXPECT_EQ(health_->request_count(), 0u);
}

// A worker whose container is not running within the limit is still a
// started worker: its row says "starting", not "running".
TEST_F(TorchrunBody, WorkerStillStartingIsRecordedAsStarting) {
  serve_health(SshNodes::kNodeA, 200);
  ASSERT_TRUE(db_.prepare(kHeadOnAWorkersOnBAndX, health_->port()));
  // Makes the docker double on "b" report this container as "created" at each look, so the
  // launcher there waits out its 2 second limit without seeing it run.
  nodes_.write_docker_scenario(
      SshNodes::kNodeB,
      R"({"run":{"containers":{"kelvm-torchrun-rep-1-b":{"states":["created"]}}}})");
  auto run = db_.run(2, false);
  auto text = start(run);
  // The failure on "x" is useful here: it stops the start before its final writes, so the rows
  // still show what each step recorded by itself.
  ASSERT_FALSE(text.ok());  // x answers nothing
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[1]["result"]["status"], "starting");
  EXPECT_EQ(db_.member_statuses(),
            (std::vector<std::pair<std::string, std::string>>{
                {"m-a", "running"}, {"m-b", "starting"}, {"m-x", "starting"}}));
  // The step that failed is the one the clean-up removes first.
  ASSERT_TRUE(run.failed_step.has_value());
  EXPECT_EQ(run.failed_step->name, "kelvm-torchrun-rep-1-x");
  EXPECT_EQ(run.failed_step->node.id, "x");
}

TEST_F(TorchrunBody, TemplateWithoutEntryPointFailsAtTheLocalHead) {
  // The overrides replace the default, so this template has a rendezvous setting but neither
  // script nor module. The head is on this host, so the launcher's error comes back with its own
  // code instead of wrapped as a remote command failure.
  ASSERT_TRUE(db_.prepare({{"m-l", "l", "head", "[0]"}, {"m-a", "a", "worker", "[0]"}}, 18001,
                          R"({"torchrun_rdzv_backend":"c10d"})"));
  auto run = db_.run(5, false);
  auto text = start(run);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), EngineError::make("missing_torchrun_entrypoint",
                                            "torchrun runtime requires torchrun_script or "
                                            "torchrun_module"));
  EXPECT_TRUE(run.started.empty());
  EXPECT_TRUE(run.steps.empty());
  // The failed step is recorded even when the launcher gave up before any docker call. The started
  // list stays empty, as nothing came up.
  ASSERT_TRUE(run.failed_step.has_value());
  EXPECT_EQ(run.failed_step->name, "kelvm-torchrun-rep-1-l");
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kLocal).empty());
  // The worker's node "a" is reached over ssh, so a missing log shows the start ended at the head
  // and never tried the worker.
  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  // These are the rows start() wrote before calling the body; the failed head did not change them.
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-l", "m-a"}, "starting"));
}

TEST_F(TorchrunBody, FailingFinalWriteKeepsEveryContainerForTheCleanUp) {
  serve_health(SshNodes::kLocal, 200);
  ASSERT_TRUE(db_.prepare({{"m-l", "l", "head", "[0]"}, {"m-e", "e", "worker", "[1]"}},
                          health_->port()));
  // The trigger fires only for an update that names node_ids. The earlier "starting" writes go
  // through, the containers start and the probe succeeds, and then the write of the final outcome
  // is the one that is aborted.
  db_.db().exec(
      "CREATE TRIGGER refuse_topology BEFORE UPDATE OF node_ids ON service_replicas "
      "BEGIN SELECT RAISE(ABORT, 'replica row is locked'); END;");
  auto run = db_.run(5, false);
  auto text = start(run);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code, "sqlite_update_failed");
  EXPECT_NE(text.error().message.find("replica row is locked"), std::string::npos)
      << text.error().message;
  // Both containers stay listed after the database error, so they can still be removed. The member
  // rows say "running" from the launch steps, ahead of the refused replica write.
  EXPECT_EQ(run.started.size(), 2u);
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-l", "m-e"}, "running"));
}

// A stop while the start waits for the endpoint (here its rows written by
// the endpoint's server as it answers the first probe): the start's final
// writes leave the stop's rows as they are, and the start fails.
TEST_F(TorchrunBody, StopDuringTheHealthWaitKeepsTheStoppedRows) {
  HttpTestServerOptions options;
  options.host = SshNodes::kLocal;
  // Set up directly instead of with serve_health(), because this handler also has to write to the
  // database. It captures the fixture, which is valid because the server is destroyed before db_.
  health_.emplace(
      [this](const HttpRequest& request) {
        if (request.path != "/health") return HttpReply::text(404, "not found");
        // Both updates finish before the 200 is sent, so the start cannot see a healthy endpoint
        // without the rows already being "stopped". That fixes the order of the race and needs no
        // sleep.
        db_.db().exec("UPDATE service_replicas SET status = 'stopped', health_status = 'stopped'");
        db_.db().exec("UPDATE replica_members SET status = 'stopped'");
        return HttpReply::text(200, "ok");
      },
      options);
  ASSERT_TRUE(db_.prepare({{"m-l", "l", "head", "[0]"}, {"m-e", "e", "worker", "[1]"}}, health_->port()));
  auto run = db_.run(5, false);
  auto text = start(run);
  ASSERT_FALSE(text.ok()) << *text;
  EXPECT_EQ(text.error(), EngineError::make("start_superseded",
                                            "a later stop or start of this replica took it over while this start ran"));
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  EXPECT_EQ(db_.replica_column("health_status"), "stopped");
  // Still NULL: the final write looks for rows that are "starting", finds none, and so leaves the
  // node list out along with the status.
  EXPECT_TRUE(db_.replica_column_null("node_ids"));
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-l", "m-e"}, "stopped"));
  // What the start made is left to the frame's clean-up.
  EXPECT_EQ(run.started.size(), 2u);
}

// ---- through "service replica-start" ------------------------------------------------

// The same nodes and rows, started by the engine program as the backend runs it.
class TorchrunCommand : public TorchrunBody {
 protected:
  void SetUp() override {
    TorchrunBody::SetUp();
    // A skip inside the base SetUp returns from that function alone, so control comes back here
    // and has to be stopped separately.
    if (IsSkipped()) return;
    // The engine program takes the model directory from this compose service, whose name is built
    // on the template id "dep-1". The in-process tests pass kModelPath straight to the planner
    // instead.
    testing::write_file(compose_,
                        "services:\n"
                        "  kelvm-dep-1:\n"
                        "    image: kelvmanager/torchrun:1\n"
                        "    volumes:\n"
                        "      - \"/srv/models/qwen:/model:ro\"\n");
  }

  testing::EngineRun replica_start(const Words& extra) const {
    // The program opens the state file and makes its own plan from the rows. The plan prepare()
    // built in this process is not handed over.
    Words words{"service",      "replica-start", "--db-path",      db_path_.string(),
                "--replica-id", "rep-1",         "--compose-file", compose_.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    // The run gets the nodes' own settings, so its ssh and docker calls reach the doubles and end
    // up in the same logs the assertions read.
    return testing::run_engine(words, nodes_.run_spec());
  }

  // The docker calls of a node that removed a container, as (time, name).
  std::vector<std::pair<double, std::string>> removals(const char* address) const {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& call : nodes_.docker_calls(address)) {
      const auto argv = call["argv"].get<Words>();
      // Matches exactly "rm -f <name>". Both the "--replace" step of a launch and a later clean-up
      // or stop use this form, so the tests tell them apart by count and time.
      if (argv.size() == 3 && argv[0] == "rm" && argv[1] == "-f")
        out.emplace_back(call["time"].get<double>(), argv[2]);
    }
    return out;
  }

  // The containers a node's docker double holds now.
  std::vector<std::string> containers(const char* address) const {
    std::vector<std::string> out;
    const fs::path state = nodes_.docker_state(address) / "state.json";
    // A node that never had a docker call has no state file and so holds no containers. A state
    // without a "containers" entry counts as empty in the same way.
    if (!fs::exists(state)) return out;
    const Json held =
        Json::parse(testing::read_file(state)).value("containers", Json::object());
    for (const auto& item : held.items()) out.push_back(item.key());
    return out;
  }

  // The same file the base class gave to db_, so rows written by the engine program are seen by
  // the assertions.
  fs::path db_path_ = dir_ / "state.db";
  fs::path compose_ = dir_ / "compose.yaml";
};

TEST_F(TorchrunCommand, StartTurnsHealthy) {
  serve_health(SshNodes::kNodeA, 200);
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"},
                           {"m-b", "b", "worker", "[0,1]"},
                           {"m-l", "l", "worker", "[0,1]"}},
                          health_->port()));
  auto run = replica_start({"--timeout-secs", "5"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "running");
  EXPECT_EQ(run.data()["health_status"], "healthy");
  EXPECT_EQ(run.data()["distributed"]["steps"].size(), 3u);
  const std::string container = "kelvm-torchrun-rep-1-";
  // Each node holds exactly its own container, so nothing was started twice or on the wrong node.
  EXPECT_EQ(containers(SshNodes::kNodeA), Words{container + "a"});
  EXPECT_EQ(containers(SshNodes::kNodeB), Words{container + "b"});
  EXPECT_EQ(containers(SshNodes::kLocal), Words{container + "l"});
  // Every docker run the nodes saw is a launcher's own argv, with the
  // model directory the compose service mounts.
  const auto& steps = run.data()["distributed"]["steps"];
  expect_run_on(SshNodes::kNodeA, steps[0]);
  expect_run_on(SshNodes::kNodeB, steps[1]);
  expect_run_on(SshNodes::kLocal, steps[2]);
  const auto args = steps[0]["result"]["docker_args"].get<Words>();
  // The directory mounted in the compose file appears unchanged as a volume argument of the head's
  // docker run, which shows the path went from the file through the plan to the launcher.
  EXPECT_NE(std::find(args.begin(), args.end(), "/srv/models/qwen:/model:ro"), args.end());

  EXPECT_EQ(db_.replica_column("status"), "running");
  EXPECT_EQ(db_.replica_column("health_status"), "healthy");
  EXPECT_EQ(db_.replica_column("node_ids"), R"(["a","b","l"])");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-l"}, "running"));
}

TEST_F(TorchrunCommand, StartThatTimesOutStaysStarting) {
  serve_health(SshNodes::kNodeA, 503);
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0]"}, {"m-b", "b", "worker", "[1]"}},
                          health_->port()));
  auto run = replica_start({"--timeout-secs", "1"});
  // The program also reports success when the limit runs out, with "starting" and "unknown" in the
  // data and no last_error in the row.
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "starting");
  EXPECT_EQ(run.data()["health_status"], "unknown");
  EXPECT_GE(health_->request_count(), 1u);
  EXPECT_EQ(db_.replica_column("status"), "starting");
  EXPECT_EQ(db_.replica_column("health_status"), "unknown");
  EXPECT_TRUE(db_.replica_column_null("last_error"));
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b"}, "starting"));
  // The containers keep running.
  EXPECT_EQ(containers(SshNodes::kNodeA), Words{"kelvm-torchrun-rep-1-a"});
  EXPECT_EQ(containers(SshNodes::kNodeB), Words{"kelvm-torchrun-rep-1-b"});
}

TEST_F(TorchrunCommand, PrecheckFailsBeforeAnyWriteOrContainer) {
  // The last member has three GPUs where the head has two. Its place at the end shows that the
  // whole list is checked before the first container is started.
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"},
                           {"m-b", "b", "worker", "[0,1]"},
                           {"m-l", "l", "worker", "[0,1,2]"}},
                          18001));
  auto run = replica_start({"--timeout-secs", "1"});
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), kUniform.code);
  EXPECT_EQ(run.error_message(), kUniform.message);
  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  for (const char* address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal})
    EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  EXPECT_EQ(db_.replica_column("health_status"), "stopped");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-l"}, "stopped"));
}

TEST_F(TorchrunCommand, SecondWorkerFailingRemovesTheStartedContainersLastFirst) {
  serve_health(SshNodes::kNodeA, 200);
  // Head on "a", workers on "b" and then the unreachable "x": two containers are up by the time
  // the start fails, which gives the clean-up an order to keep.
  ASSERT_TRUE(db_.prepare(kHeadOnAWorkersOnBAndX, health_->port()));
  auto run = replica_start({"--timeout-secs", "5"});
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "remote_engine_command_failed");
  const std::string message = run.error_message();
  EXPECT_TRUE(starts_with(message, "remote kelv-engine command failed on x: ")) << message;

  // Each node removed its own container after starting it ("--replace"
  // removes first): the worker's on b before the head's on a.
  const auto on_a = removals(SshNodes::kNodeA);
  const auto on_b = removals(SshNodes::kNodeB);
  // Two removals per node: the one from "--replace" before the launch and the one from the
  // clean-up. The last entry of each list is therefore the clean-up's, and the times of those two
  // are compared.
  ASSERT_EQ(on_a.size(), 2u);
  ASSERT_EQ(on_b.size(), 2u);
  EXPECT_EQ(on_a.back().second, "kelvm-torchrun-rep-1-a");
  EXPECT_EQ(on_b.back().second, "kelvm-torchrun-rep-1-b");
  EXPECT_LT(on_b.back().first, on_a.back().first);
  EXPECT_TRUE(containers(SshNodes::kNodeA).empty());
  EXPECT_TRUE(containers(SshNodes::kNodeB).empty());
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kLocal).empty());

  EXPECT_EQ(db_.replica_column("status"), "failed");
  EXPECT_EQ(db_.replica_column("health_status"), "failed");
  // The caller's error message is stored word for word on the replica, and the loop below expects
  // it on each member as well, including those whose own container had started.
  EXPECT_EQ(db_.replica_column("last_error"), message);
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-x"}, "failed"));
  for (const auto& row : db_.db().query("SELECT last_error FROM replica_members"))
    EXPECT_EQ(row[0].bytes, message);
  EXPECT_EQ(health_->request_count(), 0u);
}

TEST_F(TorchrunCommand, DryRunForRemoteNodesLogsNoSshAndWritesNothing) {
  // No health server is set up, so the port is a plain number. A dry run has no probe that would
  // need an answer.
  ASSERT_TRUE(db_.prepare(kHeadOnAWorkersOnBAndX, 18001));
  auto run = replica_start({"--dry-run", "--timeout-secs", "1"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "planned");
  EXPECT_EQ(run.data()["health_status"], "planned");
  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  for (const char* address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal})
    EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-x"}, "stopped"));
}

TEST_F(TorchrunCommand, TemplateWithoutEntryPointIsRefusedBeforeAnythingStarts) {
  // A module name of two spaces counts as no entry point, the same as a missing key.
  ASSERT_TRUE(db_.prepare({{"m-l", "l", "head", "[0]"}, {"m-a", "a", "worker", "[0]"}}, 18001,
                          R"({"torchrun_module":"  "})"));
  auto run = replica_start({"--timeout-secs", "1"});
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "missing_torchrun_entrypoint");
  const std::string message = "torchrun runtime requires torchrun_script or torchrun_module";
  EXPECT_EQ(run.error_message(), message);
  // The start's plan is refused before anything is written or started: no
  // docker call on any node, and the rows stay as they were.
  for (const char* address : {SshNodes::kNodeA, SshNodes::kLocal})
    EXPECT_TRUE(nodes_.docker_argvs(address).empty()) << address;
  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  // A refused start leaves no error text in the row, unlike a start that fails after its first
  // writes.
  EXPECT_EQ(db_.replica_column("last_error"), "");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-l", "m-a"}, "stopped"));
}

TEST_F(TorchrunCommand, StartThenStopLeavesNoContainerOnAnyNode) {
  serve_health(SshNodes::kNodeA, 200);
  ASSERT_TRUE(db_.prepare({{"m-a", "a", "head", "[0,1]"},
                           {"m-b", "b", "worker", "[0,1]"},
                           {"m-l", "l", "worker", "[0,1]"}},
                          health_->port()));
  auto started = replica_start({"--timeout-secs", "5"});
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  ASSERT_EQ(started.data()["status"], "running");

  // The stop is a separate run of the program and shares no memory with the start. It has to find
  // the containers from the database rows and the compose file alone.
  auto stopped = testing::run_engine({"service", "replica-stop", "--db-path", db_path_.string(),
                                      "--replica-id", "rep-1", "--compose-file", compose_.string()},
                                     nodes_.run_spec());
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.data()["status"], "stopped");
  for (const char* address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal}) {
    EXPECT_TRUE(containers(address).empty()) << address;
    EXPECT_EQ(removals(address).size(), 2u) << address;  // "--replace", then the stop
  }
  // Workers last first, then the head.
  EXPECT_LT(removals(SshNodes::kLocal).back().first, removals(SshNodes::kNodeB).back().first);
  EXPECT_LT(removals(SshNodes::kNodeB).back().first, removals(SshNodes::kNodeA).back().first);
  EXPECT_EQ(db_.replica_column("status"), "stopped");
  EXPECT_EQ(db_.replica_column("health_status"), "stopped");
  EXPECT_EQ(db_.member_statuses(), all_statuses({"m-a", "m-b", "m-l"}, "stopped"));
}

}  // namespace
}  // namespace kelv
