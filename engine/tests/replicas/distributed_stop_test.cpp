// `service replica-stop` of a replica spread over three cluster nodes: the
// head "a" on 127.0.0.2 and the worker "b" on 127.0.0.5, both reached over
// ssh, and the worker "c" on this host, each with its own docker double.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/http_test_server.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::EngineRun;
using testing::free_template_port;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::HttpTestServerOptions;
using testing::SqlValue;
using testing::SshNodes;
using testing::TempDir;
using testing::TestDb;
using Json = nlohmann::json;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

// Helpers that walk the nodes go a, b, c and each node has its own call log, so a result about
// order across nodes has to be sorted by time, as removals() does.
constexpr const char* kNodeA = SshNodes::kNodeA;
constexpr const char* kNodeB = SshNodes::kNodeB;
constexpr const char* kNodeC = SshNodes::kLocal;

// One container removal as a node's docker saw it.
struct Removal {
  std::string address;
  std::string name;
  // Needed both for comparing whole vectors in EXPECT_EQ and for the std::find over expected
  // removals in the per-runtime test.
  bool operator==(const Removal&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. It has to
// stay in the same namespace as Removal.
void PrintTo(const Removal& r, std::ostream* os) {
  *os << r.address << " " << r.name;
}

// The report's text of one stop step.
std::string step(const char* component, const std::string& name, const char* node,
                 const char* status = "stopped") {
  // The text is compared byte for byte with the command's output, so the keys must stay in
  // alphabetical order and without blanks.
  return std::string(R"({"component":")") + component + R"(","container_name":")" + name +
         R"(","node_id":")" + node + R"(","status":")" + status + R"("})";
}

// Puts a comma before an item once the output has text: {"x","y"} gives "x,y". An empty first item
// would get no comma after it, so the items should not be empty.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Each write to the replica and its members, in the order they happened.
constexpr const char* kWriteLog = R"(
CREATE TABLE write_log (n INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT);
CREATE TRIGGER replica_written AFTER UPDATE ON service_replicas BEGIN
  INSERT INTO write_log (what) VALUES ('replica ' || NEW.status || '/' || NEW.health_status);
END;
CREATE TRIGGER member_written AFTER UPDATE ON replica_members BEGIN
  INSERT INTO write_log (what) VALUES ('member ' || NEW.id || ' ' || NEW.status);
END;
)";

// Holds a three-node replica in a fresh database together with the ssh nodes and their docker
// doubles. Tests change rows or seed containers, run the real command through stop(), then read
// back what the doubles logged and what the triggers recorded.
class DistributedStop : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() returns an empty string on success and otherwise the reason. A machine without a
    // usable ssh server skips the tests instead of failing them, and db_ then stays empty.
    const std::string why = nodes_.start(dir_.path());
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
    db_.emplace(TestDb::create(dir_ / "state.db"));
    // The nodes' login user reads the database for the docker doubles' records.
    fs::permissions(db_->path(), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
    // The triggers fire on UPDATE, so the inserts below leave the log empty and a test starts with
    // no entries of its own setup.
    db_->exec(kWriteLog);
    // The expected reports derive their second port from this one: 18001 plus 1000 gives the 19001
    // in ray_address and master_port.
    db_->insert_deployment({.id = "dep-1", .runtime = "vllm", .host_port = 18001});
    db_->insert_cluster_node({.id = "a", .host = kNodeA, .ssh_user = nodes_.user()});
    db_->insert_cluster_node({.id = "b", .host = kNodeB, .ssh_user = nodes_.user()});
    // This node has no ssh user: its address is the local one, so its steps run docker directly
    // and fail with the local error code instead of the remote one.
    db_->insert_cluster_node({.id = "c", .host = kNodeC});
    // The old error text makes its clearing visible. node_ids and updated_at are left out here,
    // and expect_rows_untouched() counts on them being NULL.
    db_->insert_service_replica({.id = "rep-1",
                                 .deployment_id = "dep-1",
                                 .endpoint_url = "http://127.0.0.2:18001",
                                 .status = "running",
                                 .health_status = "healthy",
                                 .mode = "distributed",
                                 .last_error = "old"});
    // The members' creation times rise one second at a time from m-a to m-c, in step with their
    // ids. The expected stop order runs against it, with c's worker removed before b's.
    db_->insert_replica_member({.id = "m-a",
                                .node_id = "a",
                                .role = "head",
                                .gpu_devices = "[0,1]",
                                .status = "running",
                                .created_at = "2026-01-01 00:00:00"});
    db_->insert_replica_member({.id = "m-b",
                                .node_id = "b",
                                .role = "worker",
                                .gpu_devices = "[0]",
                                .status = "running",
                                .created_at = "2026-01-01 00:00:01"});
    db_->insert_replica_member({.id = "m-c",
                                .node_id = "c",
                                .role = "worker",
                                .gpu_devices = "[1]",
                                .status = "running",
                                .created_at = "2026-01-01 00:00:02"});
  }

  // Changes the template row, not the replica: the stop takes the runtime from the deployment that
  // the replica points to.
  void set_runtime(const char* runtime) {
    db_->run("UPDATE deployments SET runtime = ?1 WHERE id = 'dep-1'", {runtime});
  }

  // The containers a node starts with, beside one the stop must leave alone;
  // every docker call records the replica's status at that moment.
  void seed(const std::string& address, const std::vector<std::string>& names,
            const Json& extra = Json::object()) {
    // The extra JSON is the base and the containers are added to it, so a caller can pass
    // overrides for docker commands without losing the seeded names.
    Json scenario = extra;
    // This name is on every seeded node, and a stop that removed by anything wider than an exact
    // container name would take it along.
    scenario["containers"]["not-ours"] = {"running"};
    for (const auto& name : names) scenario["containers"][name] = {"running"};
    // The double looks up this row's status on each call, which is how a test can tell whether a
    // removal ran before or after the replica was marked as stopping.
    scenario["record_db_status"] = {
        {"db", db_->str()}, {"table", "service_replicas"}, {"id", "rep-1"}};
    nodes_.write_docker_scenario(address, scenario.dump());
  }

  // Runs the engine as a separate process with the nodes' environment, so stdout, exit code and
  // the logs are those of the real command.
  EngineRun stop(const Words& extra = {}) {
    Words words = extra;
    const Words base = {"service", "replica-stop", "--db-path", db_->str(), "--replica-id",
                        "rep-1"};
    // The base words go in front, which leaves the extra ones at the end of the command line:
    // stop({"--dry-run"}) ends with --dry-run.
    words.insert(words.begin(), base.begin(), base.end());
    return testing::run_engine(words, nodes_.run_spec());
  }

  // Every "rm -f NAME" the nodes saw, in the order they ran.
  std::vector<Removal> removals() const {
    // Each node logs its own calls, so the lists are merged by the recorded time to get one order
    // across all three.
    std::vector<std::pair<double, Removal>> timed;
    for (const char* address : {kNodeA, kNodeB, kNodeC}) {
      for (const auto& call : nodes_.docker_calls(address)) {
        const auto argv = call["argv"].get<Words>();
        // Exactly three words are accepted. A removal with more flags or several names would not
        // be counted here, but would still show in a node's total number of calls.
        if (argv.size() == 3 && argv[0] == "rm" && argv[1] == "-f")
          timed.push_back({call["time"].get<double>(), {address, argv[2]}});
      }
    }
    // A stable sort keeps calls with equal times in the order they were collected: node by node,
    // and within a node as logged.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<Removal> out;
    for (auto& entry : timed) out.push_back(std::move(entry.second));
    return out;
  }

  // The replica status each docker call saw.
  std::vector<std::string> statuses_seen_by_docker() const {
    std::vector<std::string> out;
    for (const char* address : {kNodeA, kNodeB, kNodeC}) {
      for (const auto& call : nodes_.docker_calls(address))
        out.push_back(call.value("db_status", Json()).is_string()
                          ? call["db_status"].get<std::string>()
                          : "<none>");
    }
    return out;
  }

  // The containers a node's docker double holds now: those of its state, or
  // the scenario's seeds when it was never called.
  std::vector<std::string> containers(const std::string& address) const {
    // state.json holds the changes made by docker calls, so it wins over the scenario. Reading the
    // scenario alone would show removed containers as still there.
    fs::path state = nodes_.docker_state(address) / "state.json";
    if (!fs::exists(state)) state = nodes_.docker_state(address) / "scenario.json";
    std::vector<std::string> out;
    // A node that was neither seeded nor called has no file at all and counts as having no
    // containers.
    if (!fs::exists(state)) return out;
    const Json held = Json::parse(testing::read_file(state)).value("containers", Json::object());
    for (const auto& entry : held.items()) out.push_back(entry.key());
    // Callers compare with lists in name order, such as kRayHead before "not-ours".
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> write_log() {
    std::vector<std::string> out;
    // The autoincrement key gives the order of the writes, including those to different tables.
    for (const auto& row : db_->query("SELECT what FROM write_log ORDER BY n"))
      out.push_back(row[0].bytes);
    return out;
  }

  std::string replica(const char* column) {
    // NULL is turned into a visible word, so an expectation can tell it from an empty text in the
    // column.
    const SqlValue v = db_->column("service_replicas", column, "rep-1");
    return v.is_null() ? "<null>" : v.bytes;
  }

  std::vector<std::string> member_statuses() {
    std::vector<std::string> out;
    // Ordered by id, so the three positions are m-a, m-b and m-c whatever order the stop updated
    // them in.
    for (const auto& row : db_->query("SELECT status FROM replica_members ORDER BY id"))
      out.push_back(row[0].bytes);
    return out;
  }

  // Nothing was written: the rows are as SetUp left them.
  void expect_rows_untouched() {
    // The log catches more than the column checks below: an UPDATE that sets the same values again
    // still fires the trigger.
    EXPECT_TRUE(write_log().empty()) << joined(write_log());
    EXPECT_EQ(replica("status"), "running");
    EXPECT_EQ(replica("health_status"), "healthy");
    EXPECT_EQ(replica("last_error"), "old");
    EXPECT_EQ(replica("node_ids"), "<null>");
    EXPECT_EQ(replica("updated_at"), "<null>");
    EXPECT_EQ(member_statuses(), (Words{"running", "running", "running"}));
  }

  void expect_nothing_run() {
    // Checks ssh as well as docker, since a command could reach a node over ssh without getting as
    // far as its docker.
    EXPECT_TRUE(nodes_.ssh_calls().empty());
    for (const char* address : {kNodeA, kNodeB, kNodeC})
      EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  }

  // Takes the payload as raw JSON text and adds the trailing newline, so that the whole of stdout
  // can be compared at once.
  static std::string envelope(const std::string& data) {
    return R"({"ok":true,"version":"0.1.0","data":)" + data + "}\n";
  }

  // The outcome fills both health_status and status, and the endpoint is passed as JSON text with
  // its own quotes, so a caller can hand in a bare null. Keys are in alphabetical order to match
  // the output.
  static std::string report(const std::string& distributed, const char* outcome = "stopped",
                            const char* endpoint = R"("http://127.0.0.2:18001")") {
    return std::string(R"({"deployment_id":"dep-1","distributed":{)") + distributed +
           R"(},"endpoint_url":)" + endpoint + R"(,"health_status":")" + outcome +
           R"(","id":"rep-1","mode":"distributed","service_id":"svc-1","status":")" + outcome +
           R"("})";
  }

  // Members are destroyed in reverse order, so the database and the nodes, which both keep files
  // in this directory, are gone before it is. Keep it first.
  TempDir dir_;
  SshNodes nodes_;
  std::optional<TestDb> db_;
};

// The names are a fixed prefix, the replica id and the node id. Nothing in them tells members
// apart, so two workers on one node get the same name.
const std::string kVllmHead = "kelvm-vllm-dist-rep-1-a";
const std::string kRayHead = "kelvm-ray-head-rep-1-a";
const std::string kRayWorkerB = "kelvm-ray-worker-rep-1-b";
const std::string kRayWorkerC = "kelvm-ray-worker-rep-1-c";
const std::string kTorchrunA = "kelvm-torchrun-rep-1-a";
const std::string kTorchrunB = "kelvm-torchrun-rep-1-b";
const std::string kTorchrunC = "kelvm-torchrun-rep-1-c";
const std::string kSglangA = "kelvm-sglang-rep-1-a";

// Gives the inside of the "distributed" object without its braces, which report() adds. The steps
// are in stop order: the server that uses the Ray cluster goes first, then the workers from last
// to first, and the Ray head last.
std::string vllm_distributed(const char* status = "stopped") {
  return R"("head_member_id":"m-a","head_node_id":"a","ray_address":"127.0.0.2:19001","steps":[)" +
         joined({step("vllm_distributed", kVllmHead, "a", status),
                 step("ray_worker", kRayWorkerC, "c", status),
                 step("ray_worker", kRayWorkerB, "b", status),
                 step("ray_head", kRayHead, "a", status)}) +
         "]";
}

// Torchrun has no separate server container, so there is one step per node, with the head last.
// The runtime is named in this report, whereas the vLLM one leaves it out.
std::string torchrun_distributed(const char* status = "stopped") {
  return R"("head_member_id":"m-a","head_node_id":"a","master_addr":"127.0.0.2",)"
         R"("master_port":19001,"runtime":"torchrun_transformers","steps":[)" +
         joined({step("torchrun_worker", kTorchrunC, "c", status),
                 step("torchrun_worker", kTorchrunB, "b", status),
                 step("torchrun_head", kTorchrunA, "a", status)}) +
         "]";
}

// One step on the head's node is the whole plan, although the replica still has three members.
std::string sglang_distributed(const char* status = "stopped") {
  return R"("head_member_id":"m-a","head_node_id":"a","runtime":"sglang","steps":[)" +
         step("sglang_node", kSglangA, "a", status) + "]";
}

// ---- one stop per runtime --------------------------------------------------------

struct RuntimeCase {
  // Used as the test name suffix, for which GoogleTest accepts letters, digits and underscores.
  const char* label;
  const char* runtime;
  // The containers an earlier start left on a, b and c.
  std::vector<std::string> on_a, on_b, on_c;
  // What the three nodes' logs must show together, in time order.
  std::vector<Removal> removals;
  // Called with "stopped" for a real run and "planned" for a dry run, since the two reports differ
  // just in that word.
  std::function<std::string(const char*)> distributed;
};

// Without this GoogleTest would print the parameter as raw bytes in test listings and failures.
void PrintTo(const RuntimeCase& c, std::ostream* os) {
  *os << c.label;
}

// Copies the name constants while the program initialises its globals, which happens in the order
// of definition within a source file. The table therefore has to stay below kVllmHead and the
// others, or it would copy strings that are not built yet.
const RuntimeCase kRuntimes[] = {
    {"vllm",
     "vllm",
     {kVllmHead, kRayHead},
     {kRayWorkerB},
     {kRayWorkerC},
     {{kNodeA, kVllmHead}, {kNodeC, kRayWorkerC}, {kNodeB, kRayWorkerB}, {kNodeA, kRayHead}},
     vllm_distributed},
    {"torchrun",
     "torchrun_transformers",
     {kTorchrunA},
     {kTorchrunB},
     {kTorchrunC},
     {{kNodeC, kTorchrunC}, {kNodeB, kTorchrunB}, {kNodeA, kTorchrunA}},
     torchrun_distributed},
    // Blanks and capitals around the word; the workers' nodes are not touched.
    {"sglang", " SGLang ", {kSglangA}, {kTorchrunB}, {}, {{kNodeA, kSglangA}}, sglang_distributed},
};

// Joins the replica fixture with a runtime as parameter, so both tests below run once per entry of
// kRuntimes.
class StopPerRuntime : public DistributedStop, public ::testing::WithParamInterface<RuntimeCase> {};

// Follows one stop from both sides: the doubles' logs show what was removed and when, and the
// trigger log shows what was written afterwards.
TEST_P(StopPerRuntime, RemovesInReverseStartOrderThenRecordsStopped) {
  const RuntimeCase& c = GetParam();
  set_runtime(c.runtime);
  seed(kNodeA, c.on_a);
  seed(kNodeB, c.on_b);
  seed(kNodeC, c.on_c);

  auto run = stop();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Compares the full text, so an added key, a changed key order or other output on stdout fails
  // the test.
  EXPECT_EQ(run.out, envelope(report(c.distributed("stopped"))));
  EXPECT_EQ(removals(), c.removals);
  // Only the replica's own containers went; the removals ran before any write.
  const std::vector<std::pair<const char*, const Words*>> seeded = {
      {kNodeA, &c.on_a}, {kNodeB, &c.on_b}, {kNodeC, &c.on_c}};
  std::size_t calls = 0;
  // Works out what should remain on each node: "not-ours" plus the seeded names that no expected
  // removal covers. In the sglang case node b keeps its torchrun container, so its list has two
  // names.
  for (const auto& [address, names] : seeded) {
    Words left{"not-ours"};
    for (const auto& name : *names) {
      if (std::find(c.removals.begin(), c.removals.end(), Removal{address, name}) ==
          c.removals.end())
        left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(containers(address), left) << address;
    calls += nodes_.docker_calls(address).size();
  }
  // Every docker call must be one of the expected removals. An extra inspect or list command on
  // one of the nodes would raise the total and fail here.
  EXPECT_EQ(calls, c.removals.size());
  // All removals saw "running", so even the "stopping" mark is written after the last container is
  // gone, not before the first.
  for (const auto& seen : statuses_seen_by_docker()) EXPECT_EQ(seen, "running");

  // Five updates: the replica twice, then each member. A reader of the database can see the
  // replica as stopped while its members are still being updated.
  EXPECT_EQ(write_log(), (Words{"replica stopping/unknown", "replica stopped/stopped",
                                "member m-a stopped", "member m-b stopped", "member m-c stopped"}));
  EXPECT_EQ(replica("status"), "stopped");
  EXPECT_EQ(replica("health_status"), "stopped");
  EXPECT_EQ(replica("last_error"), "<null>");
  EXPECT_EQ(replica("endpoint_url"), "http://127.0.0.2:18001");
  // Listed in member order, a to c, and not in the reversed order of the removals.
  EXPECT_EQ(replica("node_ids"), R"(["a","b","c"])");
  EXPECT_NE(replica("updated_at"), "<null>");
  // All members end as stopped, including the sglang workers, whose nodes the stop did not
  // contact.
  EXPECT_EQ(member_statuses(), (Words{"stopped", "stopped", "stopped"}));
}

// No node is seeded, because a dry run must get by with the database rows alone.
TEST_P(StopPerRuntime, DryRunPlansWithoutTouchingAnything) {
  const RuntimeCase& c = GetParam();
  set_runtime(c.runtime);
  auto run = stop({"--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The word "planned" is used at both levels, in each step and in the replica's status fields,
  // while the container names and their order equal those of a real stop.
  EXPECT_EQ(run.out, envelope(report(c.distributed("planned"), "planned")));
  expect_nothing_run();
  expect_rows_untouched();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, StopPerRuntime, ::testing::ValuesIn(kRuntimes),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- options and stored rows -------------------------------------------------------

TEST_F(DistributedStop, DryRunWordWithAValueIsARealStop) {
  // Only the head's node gets containers. The workers' removals still have to run, and finding
  // nothing there counts as success.
  seed(kNodeA, {kVllmHead, kRayHead});
  auto run = stop({"--dry-run=1"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "stopped");
  // Server, two workers and Ray head: four attempts, even though only two of those containers
  // existed.
  EXPECT_EQ(removals().size(), 4u);
  EXPECT_EQ(containers(kNodeA), (Words{"not-ours"}));
  EXPECT_EQ(replica("status"), "stopped");
}

// A plan needs the runtime from the template, so a replica that points to a missing deployment is
// refused in a dry run just as in a real one.
TEST_F(DistributedStop, DryRunStillReadsTheTemplate) {
  db_->run("UPDATE service_replicas SET deployment_id = 'dep-gone' WHERE id = 'rep-1'");
  auto run = stop({"--dry-run"});
  EXPECT_EQ(run.error_code(), "unknown_deployment");
  EXPECT_EQ(run.error_message(), "unknown deployment: dep-gone");
}

TEST_F(DistributedStop, NullEndpointStaysNull) {
  db_->run("UPDATE service_replicas SET endpoint_url = NULL WHERE id = 'rep-1'");
  auto run = stop();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The endpoint is handed over as a bare JSON null. A stop that put an empty text or a rebuilt
  // address there would not match.
  EXPECT_EQ(run.out, envelope(report(vllm_distributed(), "stopped", "null")));
  EXPECT_EQ(replica("endpoint_url"), "<null>");
  EXPECT_EQ(replica("status"), "stopped");
}

TEST_F(DistributedStop, EmptyEndpointStaysEmpty) {
  db_->run("UPDATE service_replicas SET endpoint_url = '' WHERE id = 'rep-1'");
  auto run = stop();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["endpoint_url"], "");
  EXPECT_EQ(db_->column("service_replicas", "endpoint_url", "rep-1"), SqlValue(""));
}

TEST_F(DistributedStop, WorkersSharingANodeShareOneContainer) {
  // Moves the third member to b, so both workers get the name kelvm-ray-worker-rep-1-b and node c
  // has no part in the stop.
  db_->run("UPDATE replica_members SET node_id = 'b' WHERE id = 'm-c'");
  seed(kNodeB, {kRayWorkerB});
  auto run = stop();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The second removal of the same name finds it gone and still succeeds.
  EXPECT_EQ(removals(), (std::vector<Removal>{{kNodeA, kVllmHead},
                                              {kNodeB, kRayWorkerB},
                                              {kNodeB, kRayWorkerB},
                                              {kNodeA, kRayHead}}));
  // One entry per member, without removing duplicates, so the list keeps the same length as the
  // members.
  EXPECT_EQ(replica("node_ids"), R"(["a","b","b"])");
  EXPECT_EQ(member_statuses(), (Words{"stopped", "stopped", "stopped"}));
}

// The current status is no reason to refuse or to cut the work short: the second stop removes and
// writes everything again and gives the same report.
TEST_F(DistributedStop, StoppingAStoppedReplicaRunsAgain) {
  ASSERT_EQ(stop().exit_code, 0);
  auto again = stop();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, envelope(report(vllm_distributed())));
  // Two stops with four removals each.
  EXPECT_EQ(removals().size(), 8u);
  // Two stops with five writes each: two for the replica and three for the members.
  EXPECT_EQ(write_log().size(), 10u);
}

// ---- refusals before any removal ----------------------------------------------------

struct StopRefusalCase {
  // Becomes the test's name suffix, so letters, digits and underscores.
  const char* label;
  const char* sql;  // makes the stored rows refuse
  const char* code;
  // Compared in full, unlike the broken-node cases below, which match just the start of the
  // message.
  const char* message;
};

void PrintTo(const StopRefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class StopRefused : public DistributedStop, public ::testing::WithParamInterface<StopRefusalCase> {};

// A refusal has to come before the first contact with a node, since a removal cannot be undone.
// That is why the calls are checked as well as the rows.
TEST_P(StopRefused, RemovesAndWritesNothing) {
  // The trigger log would see the test's own change; start it afresh.
  db_->exec(GetParam().sql);
  db_->exec("DELETE FROM write_log");
  auto run = stop();
  EXPECT_EQ(run.error_code(), GetParam().code) << run.out;
  EXPECT_EQ(run.error_message(), GetParam().message);
  expect_nothing_run();
  expect_rows_untouched();
}

// The first case shows that the runtime is trimmed and lower-cased before it is judged: ' TorchRun
// ' is reported as 'torchrun', and that word is not accepted, while torchrun_transformers is. The
// other cases each take away one thing the plan needs: the head's GPUs, a cluster node, the
// template, or the link to it.
INSTANTIATE_TEST_SUITE_P(
    Table, StopRefused,
    ::testing::Values(
        StopRefusalCase{"torchrun_runtime", "UPDATE deployments SET runtime = ' TorchRun '",
                    "distributed_replica_runtime_unsupported",
                    "distributed replica runtime 'torchrun' is unsupported"},
        StopRefusalCase{"head_without_gpus", "UPDATE replica_members SET gpu_devices = '[]' WHERE id = 'm-a'",
                    "head_member_missing_gpu_devices", "head member requires at least one GPU"},
        StopRefusalCase{"cluster_node_gone", "DELETE FROM cluster_nodes WHERE id = 'b'",
                    "unknown_cluster_node", "unknown cluster node: b"},
        StopRefusalCase{"template_gone", "DELETE FROM deployments", "unknown_deployment",
                    "unknown deployment: dep-1"},
        StopRefusalCase{"no_template",
                    "UPDATE service_replicas SET deployment_id = NULL",
                    "distributed_replica_requires_deployment_template",
                    "distributed replica requires deployment_id template"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- a removal that fails part-way ---------------------------------------------------

struct BrokenNodeCase {
  const char* label;
  // Null means that the stored rows stay as SetUp made them.
  const char* sql;             // run on the state database, when given
  // Null means that every docker double works and the failure comes from the rows instead.
  const char* broken_docker;   // the node whose docker cannot remove, when given
  const char* code;
  // A prefix, because the rest can hold text from ssh or docker that differs between machines.
  const char* message_start;
  std::vector<Removal> removals;  // attempted, the failing one last
};

void PrintTo(const BrokenNodeCase& c, std::ostream* os) {
  *os << c.label;
}

class StopOnABrokenNode : public DistributedStop,
                          public ::testing::WithParamInterface<BrokenNodeCase> {};

// The stop ends at the first removal that fails. It neither goes on to later containers nor brings
// back those already removed, and it has written nothing by then.
TEST_P(StopOnABrokenNode, EndsWithItsErrorAndKeepsEarlierRemovals) {
  const BrokenNodeCase& c = GetParam();
  // Makes each docker call that matches "rm" exit with 1 and this error text. The call is still
  // logged, so a failed attempt appears among the removals.
  const Json broken = Json::parse(
      R"({"overrides": [{"match": ["rm"], "exit": 1, "stderr": "Cannot connect to the Docker daemon\n"}]})");
  for (const auto& [address, names] : std::vector<std::pair<const char*, Words>>{
           {kNodeA, {kVllmHead, kRayHead}}, {kNodeB, {kRayWorkerB}}, {kNodeC, {kRayWorkerC}}}) {
    // Goes through std::string so that the text is compared. Two C string pointers would compare
    // by address.
    const bool is_broken = c.broken_docker != nullptr && std::string(c.broken_docker) == address;
    seed(address, names, is_broken ? broken : Json::object());
  }
  // The one statement in the table changes cluster_nodes, which no trigger watches. Clearing the
  // log keeps the check valid for a case that edits replica or member rows.
  if (c.sql != nullptr) {
    db_->exec(c.sql);
    db_->exec("DELETE FROM write_log");
  }

  auto run = stop();
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  EXPECT_TRUE(starts_with(run.error_message(), c.message_start)) << run.error_message();
  // The order is server, c, b, Ray head, so a failure on c leaves b untouched, while a failure on
  // b comes after c's worker is gone.
  EXPECT_EQ(removals(), c.removals);
  // The vLLM server went before the failure; the Ray head was never reached.
  EXPECT_EQ(containers(kNodeA), (Words{kRayHead, "not-ours"}));
  // The rows still say "running" although the server container has been removed, because writing
  // begins once every removal has succeeded.
  expect_rows_untouched();
}

// In the first case c's row gets another address and user, so it counts as remote and the login
// fails. No docker sees that attempt, and the list ends with the server. In the other two the
// attempt reaches a docker that refuses, so it is listed. The local error has no node name in it,
// while the remote ones say "on c" or "on b".
INSTANTIATE_TEST_SUITE_P(
    Table, StopOnABrokenNode,
    ::testing::Values(
        BrokenNodeCase{"unreachable_worker",
                       "UPDATE cluster_nodes SET host = '127.0.0.4', ssh_user = 'nobody' "
                       "WHERE id = 'c'",
                       nullptr,
                       "remote_docker_rm_failed",
                       "remote docker rm -f kelvm-ray-worker-rep-1-c failed on c",
                       {{kNodeA, kVllmHead}}},
        BrokenNodeCase{"local_docker_failing",
                       nullptr,
                       kNodeC,
                       "docker_rm_failed",
                       "docker rm -f kelvm-ray-worker-rep-1-c failed: Cannot connect to the "
                       "Docker daemon",
                       {{kNodeA, kVllmHead}, {kNodeC, kRayWorkerC}}},
        BrokenNodeCase{"remote_docker_failing",
                       nullptr,
                       kNodeB,
                       "remote_docker_rm_failed",
                       "remote docker rm -f kelvm-ray-worker-rep-1-b failed on b: Cannot "
                       "connect to the Docker daemon",
                       {{kNodeA, kVllmHead}, {kNodeC, kRayWorkerC}, {kNodeB, kRayWorkerB}}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- a write that fails --------------------------------------------------------------

struct FailingWriteCase {
  const char* label;
  // A BEFORE trigger that raises ABORT makes the chosen UPDATE fail with its text, which then
  // comes back as the command's error message.
  const char* trigger;
  const char* message;
  // A refused update does not appear, as the logging triggers run after an update that went
  // through.
  std::vector<std::string> writes;  // made before the failing one
  const char* replica_status;
  // In id order: m-a, m-b, m-c.
  std::vector<std::string> member_statuses;
};

void PrintTo(const FailingWriteCase& c, std::ostream* os) {
  *os << c.label;
}

class StopWithAFailingWrite : public DistributedStop,
                              public ::testing::WithParamInterface<FailingWriteCase> {};

// By the time of the first write all containers are gone, so the four removals are the same in
// each case and only the rows differ.
TEST_P(StopWithAFailingWrite, EndsAfterTheRemovals) {
  const FailingWriteCase& c = GetParam();
  db_->exec(c.trigger);
  auto run = stop();
  EXPECT_EQ(run.error_code(), "sqlite_update_failed") << run.out;
  EXPECT_EQ(run.error_message(), c.message);
  EXPECT_EQ(removals().size(), 4u);
  // Writes made before the failing one stay in place: the updates are not undone as a group when a
  // later one is refused.
  EXPECT_EQ(write_log(), c.writes);
  EXPECT_EQ(replica("status"), c.replica_status);
  EXPECT_EQ(member_statuses(), c.member_statuses);
}

// The cases fail at the first, second and fourth write. A refused "stopping" leaves all rows as
// they were, a refused "stopped" leaves the replica at "stopping", and a refused m-b leaves a
// stopped replica with one stopped and two running members, since m-c is not tried after it.
INSTANTIATE_TEST_SUITE_P(
    Table, StopWithAFailingWrite,
    ::testing::Values(
        FailingWriteCase{"replica_row_locked",
                         "CREATE TRIGGER locked BEFORE UPDATE ON service_replicas BEGIN "
                         "SELECT RAISE(ABORT, 'replica row is locked'); END;",
                         "replica row is locked",
                         {},
                         "running",
                         {"running", "running", "running"}},
        FailingWriteCase{"stopped_refused",
                         "CREATE TRIGGER no_stop BEFORE UPDATE ON service_replicas "
                         "WHEN NEW.status = 'stopped' BEGIN "
                         "SELECT RAISE(ABORT, 'not now'); END;",
                         "not now",
                         {"replica stopping/unknown"},
                         "stopping",
                         {"running", "running", "running"}},
        FailingWriteCase{"second_member_locked",
                         "CREATE TRIGGER member_locked BEFORE UPDATE ON replica_members "
                         "WHEN OLD.id = 'm-b' BEGIN SELECT RAISE(ABORT, 'member is locked'); END;",
                         "member is locked",
                         {"replica stopping/unknown", "replica stopped/stopped",
                          "member m-a stopped"},
                         "stopped",
                         {"stopped", "running", "running"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- a start, then a stop ----------------------------------------------------------------

// One node step of the start: the node and the internal command words its
// launcher is given.
struct StartStep {
  // Also decides how the step travels: the local address runs it directly, another one sends it
  // over ssh.
  std::string address;
  // Index 3 must be the container name, as the checks below read it from there.
  Words words;
};

// `service replica-start` brings the replica up on the three nodes, then
// `service replica-stop` takes it down again.
class StartThenStop : public DistributedStop {
 protected:
  void SetUp() override {
    DistributedStop::SetUp();
    // A skip in the base SetUp returns from that function alone. Without this check the lines
    // below would use db_ while it is empty.
    if (IsSkipped()) return;
    // The start reads the image and the model directory from the template's service here: the host
    // side of the volume, /data/models/qwen, is what the expected words carry as --model-path.
    testing::write_file(compose_file(), "services:\n"
                                        "  kelvm-dep-1:\n"
                                        "    image: img:1\n"
                                        "    volumes:\n"
                                        "      - \"/data/models/qwen:/model:ro\"\n");
    // Two GPUs on each of the three members make six in all, the --tensor-parallel-size expected
    // for vLLM, and two processes per node for torchrun.
    db_->exec("UPDATE replica_members SET gpu_devices = '[0,1]'");
    db_->run("UPDATE deployments SET image = 'img:1' WHERE id = 'dep-1'");
    // The member update above fired the logging trigger, so the log is emptied again.
    db_->exec("DELETE FROM write_log");
  }

  std::string compose_file() const { return (dir_ / "compose.yaml").string(); }

  // Must be called before port() or start(), as the other ports are counted from this one: plus
  // 1000 for the Ray head or the torchrun master, plus 2000 for the Ray dashboard.
  void use_template(const char* runtime, int host_port, const char* overrides) {
    port_ = host_port;
    db_->run("UPDATE deployments SET runtime = ?1, host_port = ?2, launch_overrides = ?3",
             {runtime, host_port, overrides});
  }
  std::string port(int offset = 0) const { return std::to_string(port_ + offset); }

  // The timeout is text because the same word is expected again after --timeout-secs in each
  // launcher's words.
  EngineRun start(const std::string& timeout) {
    return testing::run_engine({"service", "replica-start", "--db-path", db_->str(),
                                "--replica-id", "rep-1", "--compose-file", compose_file(),
                                "--timeout-secs", timeout},
                               nodes_.run_spec());
  }

  // The docker argv a launcher runs for these words: its own plan of them.
  static Words docker_run_of(Words words) {
    // Works on its own copy of the words, so the caller's list stays free of the dry-run flag. The
    // plan is made inside the test process and starts nothing.
    words.emplace_back("--dry-run");
    auto plan = dispatch_internal_engine_command(words);
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty list is returned.
    if (!plan.ok()) return {};
    Words argv = (*plan)["docker_args"].get<Words>();
    // The doubles log their arguments without the program name, so it is dropped from the plan
    // before comparing.
    argv.erase(argv.begin());  // "docker"
    return argv;
  }

  // Each node saw exactly, in order: per start step on it, the launcher's
  // "--replace" removal and its docker run (with any wait for the container
  // in between, each an inspect of that container's state), then the stop's
  // removals on it. Across the nodes the start's steps went over ssh with
  // the launchers' words.
  void expect_launcher_words_then_removals(const std::vector<StartStep>& steps,
                                           const std::vector<Removal>& stop_removals) {
    Words scripts;
    // Each node is compared separately, which fixes the order within a node. The order across
    // nodes is checked through the ssh calls further down.
    for (const char* address : {kNodeA, kNodeB, kNodeC}) {
      SCOPED_TRACE(address);
      std::vector<Words> expected;
      Words names;
      for (const auto& step : steps) {
        if (step.address != address) continue;
        names.push_back(step.words[3]);
        // Comes from the --replace word: the launcher removes a container of the same name before
        // it runs the new one, even on a first start.
        expected.push_back({"rm", "-f", step.words[3]});
        expected.push_back(docker_run_of(step.words));
      }
      for (const auto& removal : stop_removals) {
        if (removal.address == address) expected.push_back({"rm", "-f", removal.name});
      }
      std::vector<Words> seen;
      for (auto& argv : nodes_.docker_argvs(address)) {
        // How often a launcher polls depends on timing, so these calls are left out. The filter is
        // narrow: an inspect with another format, or of a container that is not in the steps,
        // stays in the list and fails the comparison.
        if (argv.size() == 6 && argv[0] == "inspect" && argv[2] == "--format" &&
            argv[3].rfind("{{.Name}} {{.State.Status}}", 0) == 0 &&
            std::find(names.begin(), names.end(), argv[1]) != names.end())
          continue;
        seen.push_back(std::move(argv));
      }
      EXPECT_EQ(seen, expected);
    }
    const auto calls = nodes_.ssh_calls();
    // The lines below read the first call, which an empty list does not have.
    ASSERT_FALSE(calls.empty());
    // Every step over ssh says when the one start began.
    const std::string began =
        testing::caller_began_in(calls.front()["argv"].back().get<std::string>());
    EXPECT_FALSE(began.empty()) << calls.front()["argv"].back();
    for (const auto& step : steps) {
      // Steps on this host do not pass through ssh and have no script to compare.
      if (cluster_node_is_local(step.address)) continue;
      scripts.push_back(testing::node_step_script(step.words, began));
    }
    // The stop's own ssh calls come after those of the start, so there may be more calls than
    // scripts and just the leading ones are compared.
    ASSERT_GE(calls.size(), scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(calls[i]["argv"].back(), scripts[i]);
  }

  void expect_stopped_everywhere() {
    // Empty, without "not-ours", because these tests do not use seed().
    for (const char* address : {kNodeA, kNodeB, kNodeC})
      EXPECT_EQ(containers(address), Words{}) << address;
    EXPECT_EQ(replica("status"), "stopped");
    EXPECT_EQ(replica("health_status"), "stopped");
    EXPECT_EQ(replica("last_error"), "<null>");
    EXPECT_EQ(member_statuses(), (Words{"stopped", "stopped", "stopped"}));
  }

  // Zero until use_template() sets it.
  int port_ = 0;
};


// Runs a full start and stop and then checks them together, so the containers the stop removes are
// those the start really made and not seeded ones.
TEST_F(StartThenStop, VllmLeavesNoContainerOnAnyNode) {
  use_template("vllm", free_template_port(), "{}");
  // The Ray head's port and the vLLM server's health answer on the head
  // node's own loopback address, where the launchers wait.
  nodes_.write_docker_scenario(
      kNodeA, Json{{"run",
                    {{"containers",
                      {{kRayHead, {{"http", {{"port", port_ + 1000}}}}},
                       {kVllmHead, {{"http", {{"port", port_}}}}}}}}}}
                  .dump());

  // The launchers' waits end when the ports answer, so the 20 seconds are an upper limit and also
  // the value expected in each step.
  auto started = start("20");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data()["status"], "running") << started.out;
  EXPECT_EQ(replica("status"), "running");

  auto stopped = stop();
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.data()["status"], "stopped");
  expect_stopped_everywhere();

  const std::string ray_address = std::string(kNodeA) + ":" + port(1000);
  // In start order: the Ray head before the workers that join it, and the server last. The steps
  // on b and c differ just in name and node address.
  const std::vector<StartStep> steps = {
      {kNodeA,
       {"ray", "start-head", "--name", kRayHead, "--image", "img:1", "--node-ip", kNodeA, "--port",
        port(1000), "--dashboard-port", port(2000), "--gpu-devices", "0,1", "--num-gpus", "2",
        "--model-path", "/data/models/qwen", "--replace", "--timeout-secs", "20"}},
      {kNodeB,
       {"ray", "start-worker", "--name", kRayWorkerB, "--image", "img:1", "--node-ip", kNodeB,
        "--head-address", ray_address, "--gpu-devices", "0,1", "--num-gpus", "2", "--model-path",
        "/data/models/qwen", "--replace", "--timeout-secs", "20"}},
      {kNodeC,
       {"ray", "start-worker", "--name", kRayWorkerC, "--image", "img:1", "--node-ip", kNodeC,
        "--head-address", ray_address, "--gpu-devices", "0,1", "--num-gpus", "2", "--model-path",
        "/data/models/qwen", "--replace", "--timeout-secs", "20"}},
      {kNodeA,
       {"vllm", "start-distributed", "--name", kVllmHead, "--image", "img:1", "--model-path",
        "/data/models/qwen", "--port", port(), "--gpu-devices", "0,1", "--ray-address",
        ray_address, "--tensor-parallel-size", "6", "--pipeline-parallel-size", "1",
        "--served-model-name", "model-1", "--launch-overrides-json", "{}", "--replace",
        "--timeout-secs", "20", "--node-ip", kNodeA}},
  };
  // The removals are the four steps above in reverse order.
  expect_launcher_words_then_removals(
      steps,
      {{kNodeA, kVllmHead}, {kNodeC, kRayWorkerC}, {kNodeB, kRayWorkerB}, {kNodeA, kRayHead}});
}

TEST_F(StartThenStop, TorchrunLeavesNoContainerOnAnyNode) {
  // The replica's endpoint on the head node answers its health path.
  HttpTestServerOptions options;
  // Binds to the head node's loopback address, since the replica's endpoint points there and not
  // to 127.0.0.1.
  options.host = kNodeA;
  HttpTestServer health(
      [](const HttpRequest& request) {
        // Other paths get a 404, so a check against the wrong path cannot succeed by accident.
        return request.path == "/health" ? HttpReply::text(200, "ok")
                                         : HttpReply::text(404, "not found");
      },
      options);
  // The system picks the server's port, and the master port is 1000 above it. A pick such as 64600
  // would give 65600, beyond the last valid port, so the test stops here.
  ASSERT_LE(health.port() + 1000, 65535);
  const char* overrides = R"({"torchrun_script":"serve.py"})";
  // The template takes the port the server already holds, so the endpoint answers as soon as the
  // start asks it.
  use_template("torchrun_transformers", health.port(), overrides);

  auto started = start("10");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data()["status"], "running") << started.out;

  auto stopped = stop();
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.data()["status"], "stopped");
  expect_stopped_everywhere();

  // Builds the words the nodes have in common. Name, address, rank and role are the differences,
  // and the master address stays that of the head for all three.
  const auto node_words = [&](const char* address, const std::string& name, const char* rank,
                              const char* role) {
    return Words{"torchrun",   "start-node",   "--name",
                 name,         "--image",      "img:1",
                 "--model-path", "/data/models/qwen", "--gpu-devices",
                 "0,1",        "--nnodes",     "3",
                 "--node-rank", rank,          "--nproc-per-node",
                 "2",          "--master-addr", kNodeA,
                 "--master-port", port(1000),  "--node-ip",
                 address,      "--served-model-name", "model-1",
                 "--launch-overrides-json", overrides, "--rdzv-id",
                 "rep-1",      "--role",       role,
                 "--replace",  "--timeout-secs", "10"};
  };
  Words head = node_words(kNodeA, kTorchrunA, "0", "head");
  // Only the head gets these, placed after the timeout as the builder does it. Its launcher skips
  // the health check, and the start checks the endpoint itself.
  head.insert(head.end(), {"--api-port", port(), "--skip-healthcheck"});
  // Ranks 0, 1 and 2 start in the order a, b, c, and the stop goes the other way, so the head is
  // the last to be removed.
  expect_launcher_words_then_removals(
      {{kNodeA, head},
       {kNodeB, node_words(kNodeB, kTorchrunB, "1", "worker")},
       {kNodeC, node_words(kNodeC, kTorchrunC, "2", "worker")}},
      {{kNodeC, kTorchrunC}, {kNodeB, kTorchrunB}, {kNodeA, kTorchrunA}});
}

}  // namespace
}  // namespace kelv
