// `service replica-start` of a replica spread over three cluster nodes: the
// local host (in-process) and the real sshd nodes 127.0.0.2 and 127.0.0.5,
// each with its own docker double, and a real state database.
#include "replicas/distributed_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <compare>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell_quote.hpp"
#include "core/unique_fd.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "replicas/error_print.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/signalled_engine.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::EngineRun;
using testing::free_template_port;
using testing::ScopedEnv;
using testing::SqlValue;
using testing::SshNodes;
using testing::TempDir;
using testing::TestDb;
using Json = nlohmann::json;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kImage = "vllm/vllm-openai:v0.8.5";
constexpr const char* kModelDir = "/data/models/qwen";
const Words kMembers = {"m-a", "m-b", "m-c"};

// Where the three nodes a, b, c sit. The head member is on a.
struct Layout {
  const char* label;
  std::string a, b, c;
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.label;
}

const Layout kHeadLocal{"head_local", SshNodes::kLocal, SshNodes::kNodeA, SshNodes::kNodeB};
const Layout kHeadRemote{"head_remote", SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal};

class DistributedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nodes_.start(dir_.path(), nodes_full_home_);
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
    db_.emplace(TestDb::create(dir_ / "state.db"));
    testing::write_file(compose_file(),
                        "services:\n"
                        "  kelvm-dep-1:\n"
                        "    image: vllm/vllm-openai:v0.8.5\n"
                        "    volumes:\n"
                        "      - \"/data/models/qwen:/model:ro\"\n"
                        "      - /data/cache:/root/.cache\n"
                        "  kelvm-dash:\n"
                        "    volumes:\n"
                        "      - \"-v/etc:/model:ro\"\n"
                        "  kelvm-long:\n"
                        "    volumes:\n"
                        "      - type: bind\n"
                        "        source: /data/models/qwen\n"
                        "        target: /model\n");
    port_ = free_template_port();
  }

  std::string compose_file() const { return (dir_ / "compose.yaml").string(); }
  std::string port(int offset = 0) const { return std::to_string(port_ + offset); }

  // The template, the replica, the nodes a, b, c and the members m-a (head,
  // GPUs 0,1 on a), m-b (0,1 on b) and m-c (0 on c).
  void add_replica(const Layout& layout, const SqlValue& runtime = "vllm") {
    layout_ = layout;
    db_->insert_deployment({.id = "dep-1",
                            .runtime = runtime,
                            .image = kImage,
                            .compose_svc = "kelvm-dep-1",
                            .host_port = port_,
                            .launch_overrides = R"({"max_model_len":4096})"});
    db_->insert_service_replica({.id = "rep-1",
                                 .deployment_id = "dep-1",
                                 .status = "stopped",
                                 .health_status = "stopped",
                                 .mode = "distributed"});
    const std::map<std::string, std::string> hosts = {
        {"a", layout.a}, {"b", layout.b}, {"c", layout.c}};
    for (const auto& [id, host] : hosts)
      db_->insert_cluster_node({.id = id, .host = host, .ssh_user = nodes_.user()});
    db_->insert_replica_member({.id = "m-a", .replica_id = "rep-1", .node_id = "a",
                                .role = "head", .gpu_devices = "[0,1]",
                                .created_at = "2026-01-01 00:00:00"});
    db_->insert_replica_member({.id = "m-b", .replica_id = "rep-1", .node_id = "b",
                                .role = "worker", .gpu_devices = "[0,1]",
                                .created_at = "2026-01-01 00:00:01"});
    db_->insert_replica_member({.id = "m-c", .replica_id = "rep-1", .node_id = "c",
                                .role = "worker", .gpu_devices = "[0]",
                                .created_at = "2026-01-01 00:00:02"});
  }

  // Every node's docker double records the replica's and the members'
  // status on each call; the head node's Ray head (and, when asked, its vLLM
  // server) opens a real listener on 127.0.0.1 at the port the launcher
  // waits on. `extra_runs` adds `run` specs by container name on a node.
  void write_scenarios(bool vllm_healthy = true, const std::map<std::string, Json>& extra_runs = {}) {
    Json rows = Json::array();
    rows.push_back({{"db", db_->str()}, {"table", "service_replicas"}, {"id", "rep-1"}});
    for (const auto& member : kMembers)
      rows.push_back({{"db", db_->str()}, {"table", "replica_members"}, {"id", member}});
    for (const auto& address : {layout_.a, layout_.b, layout_.c}) {
      Json runs = Json::object();
      if (address == layout_.a) {
        runs["kelvm-ray-head-rep-1-a"] = {{"http", {{"port", port_ + 1000}}}};
        if (vllm_healthy) runs["kelvm-vllm-dist-rep-1-a"] = {{"http", {{"port", port_}}}};
      }
      if (auto it = extra_runs.find(address); it != extra_runs.end()) runs.update(it->second);
      nodes_.write_docker_scenario(
          address, Json{{"run", {{"containers", runs}}}, {"record_db_status", rows}}.dump());
    }
  }

  EngineRun start(const Words& extra = {"--timeout-secs", "20"}) {
    return start_with(nodes_.run_spec(), extra);
  }
  EngineRun start_with(const testing::RunSpec& spec, const Words& extra) {
    Words words = {"service",      "replica-start", "--db-path",      db_->str(),
                   "--replica-id", "rep-1",         "--compose-file", compose_file()};
    words.insert(words.end(), extra.begin(), extra.end());
    return testing::run_engine(words, spec);
  }

  // The engine as the nodes run it, except for the step of `verb` (the Ray
  // worker's unless said) on `address`, which runs `tail` (shell text;
  // "$engine" is the real engine and "$@" the step's words) in its place.
  // The run spec names it as the nodes' engine.
  testing::RunSpec with_node_engine_wrapper(const std::string& address, const std::string& tail,
                                            const std::string& verb = "start-worker") {
    const fs::path wrapper = dir_ / "node-engine";
    std::string script = "#!/bin/sh\n";
    script += "engine=" + shell_quote(testing::engine_path()) + "\n";
    script += "case \"$SSH_CONNECTION\" in\n";
    script += "  *\" " + address + " \"*) ;;\n";
    script += "  *) exec \"$engine\" \"$@\" ;;\n";
    script += "esac\n";
    script += "case \" $* \" in *\" \"" + shell_quote(verb) + "\" \"*) ;; *) exec \"$engine\" \"$@\" ;; esac\n";
    testing::write_file(wrapper, script + tail);
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    testing::RunSpec spec = nodes_.run_spec();
    for (auto& [name, value] : spec.env) {
      if (name == "KELV_ENGINE_REMOTE_BIN") value = wrapper.string();
    }
    return spec;
  }

  // The internal command words of each step, as the Ray and vLLM launchers
  // are to receive them, in start order.
  std::vector<Words> expected_step_words(const std::string& timeout) const {
    const std::string ray_address = layout_.a + ":" + port(1000);
    return {
        {"ray", "start-head", "--name", "kelvm-ray-head-rep-1-a", "--image", kImage, "--node-ip",
         layout_.a, "--port", port(1000), "--dashboard-port", port(2000), "--gpu-devices", "0,1",
         "--num-gpus", "2", "--model-path", kModelDir, "--replace", "--timeout-secs", timeout},
        {"ray", "start-worker", "--name", "kelvm-ray-worker-rep-1-b", "--image", kImage,
         "--node-ip", layout_.b, "--head-address", ray_address, "--gpu-devices", "0,1",
         "--num-gpus", "2", "--model-path", kModelDir, "--replace", "--timeout-secs", timeout},
        {"ray", "start-worker", "--name", "kelvm-ray-worker-rep-1-c", "--image", kImage,
         "--node-ip", layout_.c, "--head-address", ray_address, "--gpu-devices", "0",
         "--num-gpus", "1", "--model-path", kModelDir, "--replace", "--timeout-secs", timeout},
        {"vllm", "start-distributed", "--name", "kelvm-vllm-dist-rep-1-a", "--image", kImage,
         "--model-path", kModelDir, "--port", port(), "--gpu-devices", "0,1", "--ray-address",
         ray_address, "--tensor-parallel-size", "5", "--pipeline-parallel-size", "1",
         "--served-model-name", "model-1", "--launch-overrides-json", R"({"max_model_len":4096})",
         "--replace", "--timeout-secs", timeout, "--node-ip", layout_.a},
    };
  }

  // The launcher's plan of these words, run here as a dry run.
  static Json dry_run_plan(Words words) {
    words.emplace_back("--dry-run");
    auto plan = dispatch_internal_engine_command(words);
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    return plan.ok() ? *plan : Json();
  }

  const std::string& host_of(const std::string& node_id) const {
    return node_id == "a" ? layout_.a : node_id == "b" ? layout_.b : layout_.c;
  }

  // The docker calls of a node whose argv begins with `verb`.
  std::vector<Json> calls_of(const std::string& address, const std::string& verb) const {
    std::vector<Json> out;
    for (const auto& call : nodes_.docker_calls(address)) {
      if (call["argv"][0] == verb) out.push_back(call);
    }
    return out;
  }

  // The containers a node's docker double holds now.
  std::set<std::string> containers(const std::string& address) const {
    std::set<std::string> names;
    const fs::path state = nodes_.docker_state(address) / "state.json";
    if (!fs::exists(state)) return names;
    const Json held = Json::parse(testing::read_file(state));
    for (const auto& [name, value] : held["containers"].items()) names.insert(name);
    return names;
  }

  // The ssh scripts the engine sent, each as the last word of its ssh call.
  Words ssh_scripts() const {
    Words out;
    for (const auto& call : nodes_.ssh_calls()) out.push_back(call["argv"].back());
    return out;
  }


  std::string replica(const char* column) {
    const SqlValue v = db_->column("service_replicas", column, "rep-1");
    return v.is_null() ? "<null>" : v.bytes;
  }
  std::string member(const std::string& id, const char* column) {
    const SqlValue v = db_->column("replica_members", column, id);
    return v.is_null() ? "<null>" : v.bytes;
  }

  void expect_failed_rows(const std::string& message) {
    EXPECT_EQ(replica("status"), "failed");
    EXPECT_EQ(replica("health_status"), "failed");
    EXPECT_EQ(replica("last_error"), message);
    for (const auto& id : kMembers) {
      EXPECT_EQ(member(id, "status"), "failed") << id;
      EXPECT_EQ(member(id, "last_error"), message) << id;
    }
  }

  // Nothing written, no container touched, no node reached.
  void expect_nothing_done() {
    EXPECT_EQ(replica("status"), "stopped");
    EXPECT_EQ(replica("updated_at"), "<null>");
    for (const auto& id : kMembers) EXPECT_EQ(member(id, "updated_at"), "<null>") << id;
    for (const auto& address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal})
      EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
    EXPECT_TRUE(nodes_.ssh_calls().empty());
  }

  // The replica with its head here (unless `layout` says otherwise), and a
  // folder for a wrapper of a node's engine (with_node_engine_wrapper) and
  // the test to meet in.
  fs::path replica_with_meeting_on_c(const Layout& layout = kHeadLocal) {
    add_replica(layout);
    write_scenarios();
    const fs::path meeting = dir_ / "node-c";
    fs::create_directories(meeting);
    fs::permissions(meeting, fs::perms::all);
    return meeting;
  }

  // The replica (its head here unless `layout` says otherwise), and node c's
  // docker run held until the returned file exists (written at the latest
  // when the test ends).
  fs::path with_docker_run_held_on_c(const Layout& layout = kHeadLocal) {
    add_replica(layout);
    write_scenarios();
    const fs::path release = dir_ / "release-c";
    nodes_.write_docker_scenario(layout_.c, testing::docker_run_held_until(release));
    let_go_.emplace_back(new testing::LetGoAtEnd{release});
    return release;
  }

  // The replica started in a thread of its own ("--timeout-secs" 20, the
  // nodes' engine as `spec` names it); `starting_->join()` gives its outcome.
  void start_in_background(const testing::RunSpec& spec) {
    starting_ = std::make_unique<BackgroundStart>(
        [this, spec] { return start_with(spec, {"--timeout-secs", "20"}); });
  }

  // The replica started in the background with node c's docker run of the
  // Ray worker held until `release` is written; returns once that docker
  // run has begun there.
  void start_until_docker_run_held_on_c(fs::path& release, const Layout& layout = kHeadLocal) {
    release = with_docker_run_held_on_c(layout);
    start_in_background(nodes_.run_spec());
    ASSERT_TRUE(testing::wait_for_docker_call(nodes_.docker_state(layout_.c), {"run", "-d"},
                                              std::chrono::seconds(120)))
        << "the worker's docker run never started on c";
  }

  EngineRun stop() {
    return testing::run_engine({"service", "replica-stop", "--db-path", db_->str(), "--replica-id", "rep-1",
                                "--compose-file", compose_file()},
                               nodes_.run_spec());
  }

  // How many docker runs each node has seen, a, b, c.
  std::vector<std::size_t> docker_runs() const {
    return {calls_of(layout_.a, "run").size(), calls_of(layout_.b, "run").size(),
            calls_of(layout_.c, "run").size()};
  }

  void expect_no_container_anywhere() {
    for (const auto& address : {layout_.a, layout_.b, layout_.c})
      EXPECT_TRUE(containers(address).empty()) << address;
  }

  void expect_stopped_rows() {
    EXPECT_EQ(replica("status"), "stopped");
    EXPECT_EQ(replica("health_status"), "stopped");
    for (const auto& id : kMembers) EXPECT_EQ(member(id, "status"), "stopped") << id;
  }

  // A run of the engine in a thread of its own, joined at the latest when
  // it goes.
  class BackgroundStart {
   public:
    explicit BackgroundStart(std::function<EngineRun()> body)
        : thread_([this, body = std::move(body)] {
            run_ = body();
            done_ = true;
          }) {}
    BackgroundStart(const BackgroundStart&) = delete;
    BackgroundStart& operator=(const BackgroundStart&) = delete;
    ~BackgroundStart() { join(); }
    const EngineRun& join() {
      if (thread_.joinable()) thread_.join();
      return run_;
    }
    // True once the run has ended.
    bool done() const { return done_; }

   private:
    EngineRun run_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  TempDir dir_;
  // The nodes' HOME a full file system (set before SetUp).
  bool nodes_full_home_ = false;
  SshNodes nodes_;
  std::optional<TestDb> db_;
  Layout layout_;
  int port_ = 0;
  // Joined only after every held double below has been let go.
  std::unique_ptr<BackgroundStart> starting_;
  std::vector<std::unique_ptr<testing::LetGoAtEnd>> let_go_;
};

// ---- a whole start --------------------------------------------------------------------------

class ThreeNodeStart : public DistributedStart, public ::testing::WithParamInterface<Layout> {};

TEST_P(ThreeNodeStart, RunsEveryStepOnItsNodeWithTheLaunchersWords) {
  add_replica(GetParam());
  write_scenarios();
  const auto run = start();
  ASSERT_TRUE(run.ok()) << run.out << run.err;

  const std::string ray_address = layout_.a + ":" + port(1000);
  const std::string endpoint = "http://" + layout_.a + ":" + port();
  // Keys in byte order at both levels.
  EXPECT_NE(run.out.find(R"("data":{"deployment_id":"dep-1","distributed":{"head_member_id":"m-a",)"
                         R"("head_node_id":"a","node_count":3,"pipeline_parallel_size":1,)"
                         R"("ray_address":")" +
                         ray_address + R"(","steps":[{"component":"ray_head","node_id":"a",)"
                                       R"("result":{)"),
            std::string::npos)
      << run.out;
  Json data = run.data();
  const Json steps = data["distributed"]["steps"];
  data["distributed"].erase("steps");
  EXPECT_EQ(data, Json::parse(R"({"deployment_id":"dep-1","distributed":{"head_member_id":"m-a",)"
                              R"("head_node_id":"a","node_count":3,"pipeline_parallel_size":1,)"
                              R"("ray_address":")" +
                              ray_address + R"(","tensor_parallel_size":5},"endpoint_url":")" +
                              endpoint + R"(","health_status":"healthy","id":"rep-1",)"
                                         R"("mode":"distributed","service_id":"svc-1",)"
                                         R"("status":"running"})"));

  // The steps in order, each run on its own node with the launchers' words:
  // the docker run a node saw is the one the launcher plans for those words.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"ray_head", "a"}, {"ray_worker", "b"}, {"ray_worker", "c"}, {"vllm_distributed", "a"}};
  const auto words = expected_step_words("20");
  ASSERT_EQ(steps.size(), order.size()) << steps.dump();
  // Every step over ssh says when this one start began.
  ASSERT_FALSE(ssh_scripts().empty());
  const std::string began = testing::caller_began_in(ssh_scripts().front());
  EXPECT_FALSE(began.empty()) << ssh_scripts().front();
  Words scripts;
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].first + " on " + order[i].second);
    EXPECT_EQ(steps[i]["component"], order[i].first);
    EXPECT_EQ(steps[i]["node_id"], order[i].second);
    EXPECT_EQ(steps[i]["result"]["status"], "running");
    const Json plan = dry_run_plan(words[i]);
    EXPECT_EQ(steps[i]["result"]["docker_args"], plan["docker_args"]);
    Words docker_run = plan["docker_args"].get<Words>();
    docker_run.erase(docker_run.begin());  // "docker"
    const std::string& name = words[i][3];
    bool seen = false;
    for (const auto& call : calls_of(host_of(order[i].second), "run")) {
      const auto argv = call["argv"].get<Words>();
      if (std::find(argv.begin(), argv.end(), name) == argv.end()) continue;
      seen = true;
      EXPECT_EQ(argv, docker_run);
    }
    EXPECT_TRUE(seen) << "no docker run of " << name;
    if (!cluster_node_is_local(host_of(order[i].second)))
      scripts.push_back(testing::node_step_script(words[i], began));
  }
  EXPECT_EQ(ssh_scripts(), scripts);

  // Every node saw its own containers only: replaced, run, waited for.
  EXPECT_EQ(containers(layout_.a),
            (std::set<std::string>{"kelvm-ray-head-rep-1-a", "kelvm-vllm-dist-rep-1-a"}));
  EXPECT_EQ(containers(layout_.b), (std::set<std::string>{"kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(containers(layout_.c), (std::set<std::string>{"kelvm-ray-worker-rep-1-c"}));

  // The rows as each docker run saw them: replica, m-a, m-b, m-c.
  const std::map<std::string, Json> seen_rows = {
      {"kelvm-ray-head-rep-1-a", {"starting", "starting", "starting", "starting"}},
      {"kelvm-ray-worker-rep-1-b", {"starting", "running", "starting", "starting"}},
      {"kelvm-ray-worker-rep-1-c", {"starting", "running", "running", "starting"}},
      {"kelvm-vllm-dist-rep-1-a", {"starting", "running", "running", "running"}}};
  std::size_t runs = 0;
  for (const auto& address : {layout_.a, layout_.b, layout_.c}) {
    for (const auto& call : calls_of(address, "run")) {
      const auto argv = call["argv"].get<Words>();
      const auto at = std::find(argv.begin(), argv.end(), "--name");
      ASSERT_NE(at, argv.end());
      EXPECT_EQ(call["db_status"], seen_rows.at(*(at + 1))) << *(at + 1);
      ++runs;
    }
  }
  EXPECT_EQ(runs, 4u);

  EXPECT_EQ(replica("status"), "running");
  EXPECT_EQ(replica("health_status"), "healthy");
  EXPECT_EQ(replica("endpoint_url"), endpoint);
  EXPECT_EQ(replica("node_ids"), R"(["a","b","c"])");
  EXPECT_EQ(replica("last_error"), "<null>");
  for (const auto& id : kMembers) {
    EXPECT_EQ(member(id, "status"), "running") << id;
    EXPECT_EQ(member(id, "last_error"), "<null>") << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ThreeNodeStart, ::testing::Values(kHeadLocal, kHeadRemote),
                         [](const auto& item) { return std::string(item.param.label); });

TEST_F(DistributedStart, VllmNotHealthyInTimeStillStarts) {
  add_replica(kHeadLocal);
  write_scenarios(/*vllm_healthy=*/false);
  const auto run = start({"--timeout-secs", "1"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "starting");
  EXPECT_EQ(run.data()["health_status"], "unknown");
  EXPECT_EQ(run.data()["distributed"]["steps"][3]["result"]["status"], "starting");
  EXPECT_EQ(replica("status"), "starting");
  EXPECT_EQ(replica("health_status"), "unknown");
  EXPECT_EQ(replica("node_ids"), R"(["a","b","c"])");
  for (const auto& id : kMembers) EXPECT_EQ(member(id, "status"), "starting") << id;
  // The server keeps running for the operator to watch.
  EXPECT_EQ(containers(layout_.a).count("kelvm-vllm-dist-rep-1-a"), 1u);
}

// ---- dry run ---------------------------------------------------------------------------------

TEST_F(DistributedStart, DryRunOnRemoteNodesStartsNoSshAndWritesNothing) {
  // c is unreachable: a dry run never goes there. The runtime is read
  // trimmed and in any letter case.
  add_replica({"remote", SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kUnreachable}, "  VLLM ");
  write_scenarios();
  const auto run = start({"--timeout-secs", "20", "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "planned");
  EXPECT_EQ(run.data()["health_status"], "planned");
  const auto words = expected_step_words("20");
  const Json steps = run.data()["distributed"]["steps"];
  ASSERT_EQ(steps.size(), 4u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Each step is the launcher's own plan of its words with "--dry-run" last.
    EXPECT_EQ(steps[i]["result"], dry_run_plan(words[i])) << i;
    EXPECT_EQ(steps[i]["result"]["status"], "planned");
    EXPECT_EQ(steps[i]["result"]["dry_run"], true);
  }

  EXPECT_FALSE(fs::exists(nodes_.ssh_log()));
  EXPECT_TRUE(nodes_.ssh_calls().empty());
  for (const auto& address : {SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kLocal})
    EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  EXPECT_EQ(replica("status"), "stopped");
  EXPECT_EQ(replica("updated_at"), "<null>");
  EXPECT_EQ(replica("node_ids"), "<null>");
  for (const auto& id : kMembers) EXPECT_EQ(member(id, "updated_at"), "<null>") << id;
}

// A bind mount written in the long syntax (type, source, target) names the
// model directory as the short entry does: the plan is the same.
TEST_F(DistributedStart, DryRunWithLongVolumeSyntaxPlansItsSourceAsTheModelPath) {
  add_replica({"remote", SshNodes::kNodeA, SshNodes::kNodeB, SshNodes::kUnreachable});
  write_scenarios();
  db_->exec("UPDATE deployments SET compose_svc = 'kelvm-long'");
  const auto run = start({"--timeout-secs", "20", "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const auto words = expected_step_words("20");
  const Json steps = run.data()["distributed"]["steps"];
  ASSERT_EQ(steps.size(), 4u);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]["result"], dry_run_plan(words[i])) << i;
}

// ---- failures after something started ----------------------------------------------------------

class WorkerFailure : public DistributedStart, public ::testing::WithParamInterface<Layout> {};

// Node c's docker refuses the worker: b's worker is removed first, then a's
// head, and every row records the worker's error.
TEST_P(WorkerFailure, OnNodeCRemovesTheEarlierContainersLastFirst) {
  add_replica(GetParam());
  write_scenarios(true, {{layout_.c,
                          {{"kelvm-ray-worker-rep-1-c",
                            {{"exit", 125},
                             {"stderr",
                              "docker: Error response from daemon: could not select device "
                              "driver\n"}}}}}});
  const auto run = start();
  ASSERT_FALSE(run.ok()) << run.out;
  const std::string refused =
      "docker run failed: docker: Error response from daemon: could not select device driver";
  if (cluster_node_is_local(layout_.c)) {
    // In-process: the launcher's own error.
    EXPECT_EQ(run.error_code(), "docker_run_failed");
    EXPECT_EQ(run.error_message(), refused);
  } else {
    // Over ssh: the node engine's code and message, from its envelope.
    EXPECT_EQ(run.error_code(), "remote_engine_command_failed");
    EXPECT_EQ(run.error_message(), "remote kelv-engine command failed on c: docker_run_failed: " + refused);
  }
  expect_failed_rows(run.error_message());
  EXPECT_EQ(replica("node_ids"), "<null>");

  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.a).back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  const double worker_removed = nodes_.docker_calls(layout_.b).back()["time"];
  const double head_removed = nodes_.docker_calls(layout_.a).back()["time"];
  EXPECT_LT(worker_removed, head_removed);
  // c's refused run left nothing, and removing nothing succeeds: its
  // container's removal comes first all the same.
  EXPECT_EQ(nodes_.docker_argvs(layout_.c).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-c"}));
  EXPECT_LT(nodes_.docker_calls(layout_.c).back()["time"].get<double>(), worker_removed);
  EXPECT_TRUE(calls_of(layout_.a, "run").size() == 1u);  // the vLLM server never ran
  expect_no_container_anywhere();
}

INSTANTIATE_TEST_SUITE_P(Layouts, WorkerFailure, ::testing::Values(kHeadLocal, kHeadRemote),
                         [](const auto& item) { return std::string(item.param.label); });

// The node ran the worker's docker run, but its reply never came back: the
// worker's container is removed on c first, then b's worker and a's head.
struct LostReplyCase {
  const char* label;
  std::string tail;  // what the node does in place of the worker step
  std::string code;
};

void PrintTo(const LostReplyCase& c, std::ostream* os) {
  *os << c.label;
}

class LostReply : public DistributedStart, public ::testing::WithParamInterface<LostReplyCase> {};

TEST_P(LostReply, RemovesTheContainerOfTheFailingStepFirst) {
  add_replica(kHeadLocal);
  write_scenarios();
  const auto spec = with_node_engine_wrapper(layout_.c, GetParam().tail);
  const auto run = start_with(spec, {"--timeout-secs", "20"});
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), GetParam().code) << run.error_message();
  if (GetParam().code == "remote_engine_command_failed") {
    EXPECT_EQ(run.error_message().rfind("remote kelv-engine command failed on c: ", 0), 0u)
        << run.error_message();
  }
  expect_failed_rows(run.error_message());

  // c ran the worker ("--replace" removes first), then lost the reply.
  const auto on_c = calls_of(layout_.c, "run");
  ASSERT_EQ(on_c.size(), 1u);
  EXPECT_EQ(nodes_.docker_argvs(layout_.c).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-c"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.a).back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  const double c_removed = nodes_.docker_calls(layout_.c).back()["time"];
  const double b_removed = nodes_.docker_calls(layout_.b).back()["time"];
  const double a_removed = nodes_.docker_calls(layout_.a).back()["time"];
  EXPECT_LT(c_removed, b_removed);
  EXPECT_LT(b_removed, a_removed);
  EXPECT_TRUE(calls_of(layout_.a, "run").size() == 1u);  // the vLLM server never ran
  expect_no_container_anywhere();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LostReply,
    ::testing::Values(LostReplyCase{"ssh_session_ended",
                                    "\"$engine\" \"$@\" >/dev/null\nexit 255\n",
                                    "remote_engine_command_failed"},
                      LostReplyCase{"remote_engine_killed",
                                    "\"$engine\" \"$@\" >/dev/null\nkill -KILL $$\n",
                                    "remote_engine_command_failed"},
                      LostReplyCase{"login_shell_printed_after_the_envelope",
                                    "\"$engine\" \"$@\"\necho logout\n", "json_decode_failed"}),
    [](const auto& item) { return std::string(item.param.label); });

// A Ray worker that is not running within the limit is still a started
// worker: its member row says "starting" until the end of the start.
TEST_F(DistributedStart, WorkerStillStartingIsRecordedAsStarting) {
  add_replica(kHeadLocal);
  write_scenarios(true, {{layout_.c, {{"kelvm-ray-worker-rep-1-c", {{"states", {"created"}}}}}}});
  const auto run = start({"--timeout-secs", "3"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const Json steps = run.data()["distributed"]["steps"];
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2]["result"]["status"], "starting");
  // The rows as the vLLM server's docker run saw them: replica, m-a, m-b, m-c.
  const auto runs = calls_of(layout_.a, "run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["db_status"][3], "starting") << runs[1]["db_status"];
}

TEST_F(DistributedStart, FailingTopologyWriteRemovesEveryContainer) {
  add_replica(kHeadLocal);
  db_->exec(
      "CREATE TRIGGER refuse_topology BEFORE UPDATE OF node_ids ON service_replicas "
      "BEGIN SELECT RAISE(ABORT, 'topology write refused'); END;");
  write_scenarios();
  const auto run = start();
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "sqlite_update_failed");
  EXPECT_NE(run.error_message().find("topology write refused"), std::string::npos)
      << run.error_message();
  expect_failed_rows(run.error_message());
  EXPECT_EQ(replica("node_ids"), "<null>");

  // The vLLM server first (a, here), then c's and b's workers over ssh, then the head.
  const auto a_calls = nodes_.docker_argvs(layout_.a);
  ASSERT_GE(a_calls.size(), 2u);
  EXPECT_EQ(a_calls[a_calls.size() - 2], (Words{"rm", "-f", "kelvm-vllm-dist-rep-1-a"}));
  EXPECT_EQ(a_calls.back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.c).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-c"}));
  const auto scripts = ssh_scripts();
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_NE(scripts[2].find("kelvm-ray-worker-rep-1-c"), std::string::npos) << scripts[2];
  EXPECT_NE(scripts[3].find("kelvm-ray-worker-rep-1-b"), std::string::npos) << scripts[3];
  const double vllm_removed = calls_of(layout_.a, "rm")[2]["time"];
  const double c_removed = calls_of(layout_.c, "rm").back()["time"];
  const double head_removed = calls_of(layout_.a, "rm").back()["time"];
  EXPECT_LT(vllm_removed, c_removed);
  EXPECT_LT(c_removed, head_removed);
  expect_no_container_anywhere();
}

// A member write that fails right after its step: the container that step
// started is removed too.
TEST_F(DistributedStart, FailingMemberWriteAfterAStepRemovesThatContainer) {
  add_replica(kHeadLocal);
  db_->exec(
      "CREATE TRIGGER refuse_member BEFORE UPDATE ON replica_members "
      "WHEN NEW.id = 'm-b' AND NEW.status = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'member write refused'); END;");
  write_scenarios();
  const auto run = start();
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "sqlite_update_failed");
  EXPECT_NE(run.error_message().find("member write refused"), std::string::npos)
      << run.error_message();
  expect_failed_rows(run.error_message());
  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.a).back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  EXPECT_TRUE(nodes_.docker_calls(layout_.c).empty());
  expect_no_container_anywhere();
}

// ---- refused before anything is written ----------------------------------------------------

struct RefusalCase {
  const char* label;
  std::string arrange_sql;  // run after the replica is in place
  Words extra;
  std::string code;
  std::string message;
  bool compose_missing = false;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.label;
}

class StartRefused : public DistributedStart, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefused, WritesNothingAndReachesNoNode) {
  const RefusalCase& c = GetParam();
  add_replica(kHeadRemote);
  write_scenarios();
  if (!c.arrange_sql.empty()) db_->exec(c.arrange_sql);
  if (c.compose_missing) fs::remove(compose_file());
  Words extra = {"--timeout-secs", "20"};
  extra.insert(extra.end(), c.extra.begin(), c.extra.end());
  const auto run = start(extra);
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), c.code);
  EXPECT_EQ(run.error_message(), c.message);
  expect_nothing_done();
}

const std::string kUnsupported =
    "distributed replica currently supports vllm or torchrun_transformers templates only (got "
    "runtime: ";
const std::string kModelPathMissing = "failed to resolve /model host path from compose service";
const std::string kSharedNode = "members of a multi-node replica must sit on distinct nodes: ";

INSTANTIATE_TEST_SUITE_P(
    Table, StartRefused,
    ::testing::Values(
        RefusalCase{"no_template",
                    "UPDATE service_replicas SET deployment_id = NULL",
                    {},
                    "distributed_replica_requires_deployment_template",
                    "distributed replica requires deployment_id template"},
        // Refused by the last step's launcher (the vLLM server's words):
        // every step is planned before the first one runs, a dry run alike.
        RefusalCase{"server_override_holding_nul",
                    R"(UPDATE deployments SET launch_overrides = '{"max_model_len":"4096\u0000x"}')",
                    {},
                    "invalid_argument_nul",
                    "argument contains a NUL character"},
        RefusalCase{"server_override_holding_nul_dry_run",
                    R"(UPDATE deployments SET launch_overrides = '{"max_model_len":"4096\u0000x"}')",
                    {"--dry-run"},
                    "invalid_argument_nul",
                    "argument contains a NUL character"},
        RefusalCase{"unknown_template",
                    "UPDATE service_replicas SET deployment_id = 'dep-9'",
                    {},
                    "unknown_deployment",
                    "unknown deployment: dep-9"},
        RefusalCase{"bare_torchrun",
                    "UPDATE deployments SET runtime = 'torchrun'",
                    {},
                    "distributed_replica_runtime_unsupported",
                    kUnsupported + "torchrun)"},
        RefusalCase{"runtime_as_stored",
                    "UPDATE deployments SET runtime = ' Standard_HTTP '",
                    {"--dry-run"},
                    "distributed_replica_runtime_unsupported",
                    kUnsupported + " Standard_HTTP )"},
        RefusalCase{"service_without_model_volume",
                    "UPDATE deployments SET compose_svc = 'kelvm-other'",
                    {},
                    "distributed_replica_model_path_missing",
                    kModelPathMissing},
        RefusalCase{"compose_file_missing",
                    "",
                    {},
                    "distributed_replica_model_path_missing",
                    kModelPathMissing,
                    true},
        RefusalCase{"unknown_node",
                    "UPDATE replica_members SET node_id = 'zz' WHERE id = 'm-c'",
                    {},
                    "unknown_cluster_node",
                    "unknown cluster node: zz"},
        RefusalCase{"head_without_gpus",
                    "UPDATE replica_members SET gpu_devices = '[]' WHERE id = 'm-a'",
                    {},
                    "head_member_missing_gpu_devices",
                    "head member requires at least one GPU"},
        RefusalCase{"sglang_template",
                    "UPDATE deployments SET runtime = 'SGLang'",
                    {},
                    "distributed_sglang_multi_node_unsupported",
                    "sglang distributed replica currently supports a single replica member only"},
        RefusalCase{"two_workers_on_one_node",
                    "UPDATE replica_members SET node_id = 'b' WHERE id = 'm-c'",
                    {},
                    "distributed_replica_members_share_node",
                    kSharedNode + "b"},
        RefusalCase{"worker_on_the_heads_node_in_a_dry_run",
                    "UPDATE replica_members SET node_id = 'a' WHERE id = 'm-b'",
                    {"--dry-run"},
                    "distributed_replica_members_share_node",
                    kSharedNode + "a"},
        RefusalCase{"shared_node_on_a_sglang_template",
                    "UPDATE deployments SET runtime = 'sglang'; "
                    "UPDATE replica_members SET node_id = 'c' WHERE id = 'm-b'",
                    {},
                    "distributed_replica_members_share_node",
                    kSharedNode + "c"},
        // Values that become launcher words must not read as options there.
        RefusalCase{"model_id_read_as_an_option",
                    "UPDATE deployments SET model_id = '--dry-run'",
                    {},
                    "invalid_template_value",
                    "model id must not begin with \"-\": --dry-run"},
        RefusalCase{"model_id_read_as_an_option_in_a_dry_run",
                    "UPDATE deployments SET model_id = '-h'",
                    {"--dry-run"},
                    "invalid_template_value",
                    "model id must not begin with \"-\": -h"},
        RefusalCase{"image_read_as_an_option",
                    "UPDATE deployments SET image = '--privileged'",
                    {},
                    "invalid_template_value",
                    "image must not begin with \"-\": --privileged"},
        RefusalCase{"model_path_read_as_an_option",
                    "UPDATE deployments SET compose_svc = 'kelvm-dash'",
                    {},
                    "invalid_template_value",
                    "model path must not begin with \"-\": -v/etc"},
        // So must the stored values of the nodes: an rdma host of "--dry-run"
        // would make the launchers only plan.
        RefusalCase{"rdma_host_read_as_an_option",
                    "UPDATE cluster_nodes SET rdma_host = '--dry-run' WHERE id = 'b'",
                    {},
                    "invalid_template_value",
                    "rdma host of cluster node b must not begin with \"-\": --dry-run"},
        RefusalCase{"rdma_host_of_the_head_with_blanks",
                    "UPDATE cluster_nodes SET rdma_host = ' --dry-run' WHERE id = 'a'",
                    {"--dry-run"},
                    "invalid_template_value",
                    "rdma host of cluster node a must not begin with \"-\": --dry-run"},
        RefusalCase{"host_read_as_an_option",
                    "UPDATE cluster_nodes SET host = '-oProxyCommand=x' WHERE id = 'c'",
                    {},
                    "invalid_template_value",
                    "host of cluster node c must not begin with \"-\": -oProxyCommand=x"},
        RefusalCase{"ssh_user_read_as_an_option",
                    "UPDATE cluster_nodes SET ssh_user = '-lroot' WHERE id = 'b'",
                    {},
                    "invalid_template_value",
                    "ssh user of cluster node b must not begin with \"-\": -lroot"},
        RefusalCase{"node_id_read_as_an_option",
                    "UPDATE cluster_nodes SET id = '--replace' WHERE id = 'c'; "
                    "UPDATE replica_members SET node_id = '--replace' WHERE id = 'm-c'",
                    {},
                    "invalid_template_value",
                    "node id of member m-c must not begin with \"-\": --replace"}),
    [](const auto& item) { return std::string(item.param.label); });

// A starting write that fails ends the start as it is: no container, no
// "failed" write over what was written.
TEST_F(DistributedStart, FailingStartingWriteStartsNothing) {
  add_replica(kHeadLocal);
  db_->exec(
      "CREATE TRIGGER refuse_starting BEFORE UPDATE ON replica_members "
      "WHEN NEW.id = 'm-b' AND NEW.status = 'starting' "
      "BEGIN SELECT RAISE(ABORT, 'starting write refused'); END;");
  write_scenarios();
  const auto run = start();
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "sqlite_update_failed");
  EXPECT_NE(run.error_message().find("starting write refused"), std::string::npos);
  EXPECT_EQ(replica("status"), "starting");
  EXPECT_EQ(replica("last_error"), "<null>");
  EXPECT_EQ(member("m-a", "status"), "starting");
  EXPECT_EQ(member("m-b", "status"), "stopped");
  EXPECT_EQ(member("m-c", "updated_at"), "<null>");
  for (const auto& address : {layout_.a, layout_.b, layout_.c})
    EXPECT_TRUE(nodes_.docker_calls(address).empty()) << address;
  EXPECT_TRUE(nodes_.ssh_calls().empty());
}

// ---- a node that stops answering in the middle of a step -------------------------------

// One TCP socket of /proc/net/tcp: its two ends as the kernel writes them
// ("0100007F:1F90") and its inode.
struct TcpSocket {
  std::string local;
  std::string remote;
  std::string inode;
};

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  std::istringstream table(testing::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode) {
      out.push_back({local, remote, inode});
    }
  }
  return out;
}

// The inodes of the sockets a process holds open; none once it is gone.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0 && target.back() == ']')
      out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The sshd processes serving the ssh client `client`: those that hold the
// server's end of the client's connection, whose peer is the client's own
// address and port.
std::vector<pid_t> sshd_session_pids(pid_t client) {
  const auto sockets = tcp_sockets();
  const auto held = socket_inodes(client);
  std::vector<std::string> server_inodes;
  for (const auto& mine : sockets) {
    if (held.count(mine.inode) == 0) continue;
    for (const auto& other : sockets) {
      if (other.local == mine.remote && other.remote == mine.local)
        server_inodes.push_back(other.inode);
    }
  }
  std::vector<pid_t> out;
  if (server_inodes.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::ifstream comm(it->path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "sshd") continue;
    const auto inodes = socket_inodes(pid);
    for (const auto& inode : server_inodes) {
      if (inodes.count(inode) != 0) out.push_back(pid);
    }
  }
  return out;
}

// Waits for one byte on a FIFO, for at most `limit`.
bool read_from_fifo(const fs::path& fifo, std::chrono::seconds limit) {
  UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  pollfd waiting{fd.get(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count() * 1000)) <= 0) return false;
  char byte = 0;
  return ::read(fd.get(), &byte, 1) == 1;
}

void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read |
                            fs::perms::others_write);
}

// At the end of the test: the stopped sshd processes are killed, and the
// node's stalled step is let go (it then finds its session gone).
struct StalledNode {
  fs::path release;
  std::vector<pid_t> stopped;

  ~StalledNode() {
    for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
    UniqueFd writer(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
};

// Node c runs the Ray worker and then, before its reply leaves, its sshd
// session stops: no answer reaches the engine any more, not even to ssh's
// keepalives. The step ends once those go unanswered (about 75 s), as an ssh
// failure naming the node, and the clean-up removes every container (c's
// through a new session).
TEST_F(DistributedStart, NodeWhoseSessionStopsAnsweringEndsTheStep) {
  const fs::path meeting = replica_with_meeting_on_c();
  make_fifo(meeting / "reached");
  make_fifo(meeting / "release");
  // The worker runs for real; then the node meets the test and holds its
  // reply until the test lets go (each wait ends by itself in the end).
  const std::string reply = shell_quote((meeting / "reply").string());
  std::string tail = "\"$engine\" \"$@\" >" + reply + "\n";
  tail += "timeout 150 sh -c 'echo reached >\"$0\"' " +
          shell_quote((meeting / "reached").string()) + "\n";
  tail += "timeout 300 cat " + shell_quote((meeting / "release").string()) + " >/dev/null\n";
  tail += "cat " + reply + "\n";
  const auto spec = with_node_engine_wrapper(layout_.c, tail);

  // Far beyond the keepalives' minute and a quarter: the engine is ended
  // here only when the step never ends.
  testing::RunSpec limited = spec;
  limited.time_limit = std::chrono::seconds(240);
  EngineRun run;
  std::thread engine([&] { run = start_with(limited, {"--timeout-secs", "20"}); });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{engine};
  StalledNode stalled{meeting / "release", {}};

  ASSERT_TRUE(read_from_fifo(meeting / "reached", std::chrono::seconds(120)))
      << "the worker step never reached node c";
  pid_t client = 0;
  for (const auto& call : nodes_.ssh_calls()) {
    const auto argv = call["argv"].get<Words>();
    if (argv[argv.size() - 4] == nodes_.user() + "@" + layout_.c &&
        argv.back().find("start-worker") != std::string::npos)
      client = call["pid"].get<pid_t>();
  }
  ASSERT_NE(client, 0) << "no ssh call of the worker step on c";
  const auto session = sshd_session_pids(client);
  ASSERT_FALSE(session.empty()) << "no sshd process serves ssh " << client;
  for (const pid_t pid : session) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
    stalled.stopped.push_back(pid);
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  engine.join();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - stopped_at);
  RecordProperty("seconds_after_the_stop", static_cast<int>(after.count()));

  ASSERT_NE(run.exit_code, -1) << "the step on the silent node never ended";
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "remote_engine_command_failed");
  EXPECT_EQ(run.error_message().rfind("remote kelv-engine command failed on c: ", 0), 0u)
      << run.error_message();
  EXPECT_NE(run.error_message().find("not responding"), std::string::npos) << run.error_message();
  expect_failed_rows(run.error_message());
  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.a).back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  expect_no_container_anywhere();
}

// Node c runs the Ray worker and then holds its reply for good while its
// session lives (its sshd still answers the keepalives): the step ends at its
// limit, the launcher's wait plus the margin, as a lost reply does.
TEST_F(DistributedStart, StepThatNeverAnswersEndsAtItsLimit) {
  const fs::path meeting = replica_with_meeting_on_c();
  make_fifo(meeting / "release");
  std::string tail = "\"$engine\" \"$@\" >/dev/null\n";
  tail += "timeout 300 cat " + shell_quote((meeting / "release").string()) + " >/dev/null\n";
  const auto spec = with_node_engine_wrapper(layout_.c, tail);
  StalledNode stalled{meeting / "release", {}};

  const auto run = start_with(spec, {"--timeout-secs", "5", "--node-step-margin-secs", "15"});
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "remote_engine_command_timed_out");
  EXPECT_EQ(run.error_message(), "remote kelv-engine command on c gave no answer within 20 s");
  expect_failed_rows(run.error_message());
  // c's worker first, then b's, then the head.
  EXPECT_EQ(nodes_.docker_argvs(layout_.c).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-c"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.b).back(), (Words{"rm", "-f", "kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(nodes_.docker_argvs(layout_.a).back(), (Words{"rm", "-f", "kelvm-ray-head-rep-1-a"}));
  expect_no_container_anywhere();
}

// The engine interrupted, terminated or killed while node c's docker run of
// the Ray worker is still running, or that step cut off by its limit; the
// stop run at once, and only then the docker run let go: nothing the engine
// started on this host remains, the node's step has ended with its docker
// run, and no container appears after the stop.
// Node c is another node, or this host (its step then runs in a worker of
// the engine, which ends with the engine however it ends: KILL stands for
// every signal there).
struct StepEnding {
  const char* label;
  Layout layout;
  int signal_number;  // 0: the step's limit
};

void PrintTo(const StepEnding& c, std::ostream* os) { *os << c.label; }

class SignalDuringNodeStep : public DistributedStart, public ::testing::WithParamInterface<StepEnding> {};

std::vector<StepEnding> node_step_endings() {
  std::vector<StepEnding> cases;
  for (const auto& signal : testing::engine_signals()) cases.push_back({signal.name, kHeadLocal, signal.signal_number});
  cases.push_back({"step_limit", kHeadLocal, 0});
  cases.push_back({"this_host_kill", kHeadRemote, SIGKILL});
  return cases;
}

TEST_P(SignalDuringNodeStep, LeavesNoProcessHereAndTheNextStopRemovesEveryContainer) {
  const fs::path release = with_docker_run_held_on_c(GetParam().layout);

  if (GetParam().signal_number != 0) {
    Words words = {"service",      "replica-start", "--db-path",      db_->str(),
                   "--replica-id", "rep-1",         "--compose-file", compose_file(),
                   "--timeout-secs", "20"};
    testing::SignalledEngine engine(words, nodes_.run_spec(), dir_.str());
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(testing::wait_for_docker_call(nodes_.docker_state(layout_.c), {"run", "-d"},
                                              std::chrono::seconds(120)))
        << "the worker's docker run never started on c";
    EXPECT_TRUE(engine.signal_and_wait(GetParam().signal_number)) << "the engine should end by the signal";
    const auto left = engine.wait_for_no_leftovers(std::chrono::seconds(30));
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(replica("status"), "starting");
  } else {
    // c's step must have reached its docker run before its limit, which
    // takes sessions and a few programs' start on a loaded machine.
    const auto run = start({"--timeout-secs", "5", "--node-step-margin-secs", "10"});
    ASSERT_FALSE(run.ok()) << run.out;
    EXPECT_EQ(run.error_code(), "remote_engine_command_timed_out") << run.out;
    expect_failed_rows(run.error_message());
  }
  const auto runs = calls_of(layout_.c, "run");
  ASSERT_EQ(runs.size(), 1u) << "the worker's docker run never started on c";

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(replica("status"), "stopped");

  // Let go of the node's docker run, if anything of it is left, and see it end.
  testing::write_file(release, "go");
  ASSERT_TRUE(testing::wait_for_process_end(runs[0]["pid"].get<pid_t>(), std::chrono::seconds(120)))
      << "the docker run on c never ended";
  expect_no_container_anywhere();
  EXPECT_EQ(calls_of(layout_.c, "run").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringNodeStep, ::testing::ValuesIn(node_step_endings()),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

// A stop while a start still runs and node c's docker run has not ended (a
// large pull, say): the stop ends that step on the node and waits for it
// before its own removal there, so that nothing of the start makes a
// container after the stop; the start then fails on c. Node c is another
// node (its engine reached over ssh) or this host (the launcher run by the
// start itself), with the error of each.
struct InFlightCase {
  const char* label;
  Layout layout;
  const char* error_code;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.label; }

class StopDuringAStep : public DistributedStart, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(StopDuringAStep, EndsTheStepStillInFlight) {
  fs::path release;
  ASSERT_NO_FATAL_FAILURE(start_until_docker_run_held_on_c(release, GetParam().layout));

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  testing::write_file(release, "go");
  ASSERT_TRUE(testing::wait_for_process_end(calls_of(layout_.c, "run").at(0)["pid"].get<pid_t>(),
                                            std::chrono::seconds(120)))
      << "the docker run on c never ended";
  const EngineRun& started = starting_->join();
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), GetParam().error_code) << started.out;
  EXPECT_NE(started.error_message().find("the step was ended"), std::string::npos) << started.error_message();
  expect_no_container_anywhere();
  EXPECT_EQ(calls_of(layout_.c, "run").size(), 1u);
  // The stop took the replica over: the start's failure, whenever it is
  // written, leaves the rows as the stop wrote them.
  expect_stopped_rows();
}

INSTANTIATE_TEST_SUITE_P(
    NodeC, StopDuringAStep,
    ::testing::Values(InFlightCase{"another_node", kHeadLocal, "remote_engine_command_failed"},
                      InFlightCase{"this_host", kHeadRemote, "node_step_ended"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A stop while a start's step for node c has been sent but has not begun
// there (the node's engine has not even started, so it holds nothing on the
// node): the stop finds nothing of it and ends. Let go only then, the step
// does not begin, and the start fails having made no container after the
// stop. A start run after the stop makes every container again.
TEST_F(DistributedStart, StepThatBeginsOnlyAfterTheStopDoesNothing) {
  const fs::path meeting = replica_with_meeting_on_c();
  make_fifo(meeting / "reached");
  const fs::path release = meeting / "release";
  let_go_.emplace_back(new testing::LetGoAtEnd{release});
  // The worker's step on c meets the test, then waits for the file before
  // the node's engine starts (each wait ends by itself in the end).
  std::string tail = "timeout 150 sh -c 'echo reached >\"$0\"' " +
                     shell_quote((meeting / "reached").string()) + "\n";
  tail += "i=0; while [ ! -e " + shell_quote(release.string()) +
          " ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done\n";
  tail += "exec \"$engine\" \"$@\"\n";
  start_in_background(with_node_engine_wrapper(layout_.c, tail));
  ASSERT_TRUE(read_from_fifo(meeting / "reached", std::chrono::seconds(120)))
      << "the worker step never reached node c";

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  expect_stopped_rows();
  const auto runs_at_the_stop = docker_runs();
  EXPECT_EQ(runs_at_the_stop, (std::vector<std::size_t>{1, 1, 0}));

  testing::write_file(release, "go");
  const EngineRun& started = starting_->join();
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), "remote_engine_command_failed") << started.out;
  EXPECT_NE(started.error_message().find("kelvm-ray-worker-rep-1-c was removed"), std::string::npos)
      << started.error_message();
  EXPECT_EQ(docker_runs(), runs_at_the_stop) << "a docker run began after the stop";
  expect_no_container_anywhere();
  expect_stopped_rows();

  // The stop holds back only what began before it.
  const auto later = start();
  ASSERT_TRUE(later.ok()) << later.out << later.err;
  EXPECT_EQ(containers(layout_.c), (std::set<std::string>{"kelvm-ray-worker-rep-1-c"}));
  EXPECT_EQ(replica("status"), "running");
}

// A stop between a start's last step and its final write (the head node's
// reply to the vLLM server's step held back): the stop removes every
// container and records the replica stopped; the start, let go only then,
// leaves the stop's rows as they are and fails, having made nothing after
// the stop.
TEST_F(DistributedStart, StopBeforeTheFinalWriteKeepsTheStoppedRows) {
  const fs::path meeting = replica_with_meeting_on_c(kHeadRemote);
  make_fifo(meeting / "reached");
  const fs::path release = meeting / "release";
  let_go_.emplace_back(new testing::LetGoAtEnd{release});
  // The vLLM server's step runs for real on a; then the node meets the test
  // and holds its reply until the file exists (each wait ends by itself).
  const std::string reply = shell_quote((meeting / "reply").string());
  std::string tail = "\"$engine\" \"$@\" >" + reply + "\n";
  tail += "timeout 150 sh -c 'echo reached >\"$0\"' " + shell_quote((meeting / "reached").string()) + "\n";
  tail += "i=0; while [ ! -e " + shell_quote(release.string()) +
          " ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done\n";
  tail += "cat " + reply + "\n";
  start_in_background(with_node_engine_wrapper(layout_.a, tail, "start-distributed"));
  ASSERT_TRUE(read_from_fifo(meeting / "reached", std::chrono::seconds(120)))
      << "the vLLM server's step never ran on a";

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  expect_stopped_rows();
  expect_no_container_anywhere();
  const auto runs_at_the_stop = docker_runs();

  testing::write_file(release, "go");
  const EngineRun& started = starting_->join();
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), "start_superseded") << started.out;
  EXPECT_EQ(started.error_message(), "a later stop or start of this replica took it over while this start ran");
  expect_stopped_rows();
  EXPECT_EQ(replica("health_status"), "stopped");
  EXPECT_EQ(replica("last_error"), "<null>");
  EXPECT_EQ(docker_runs(), runs_at_the_stop);
  expect_no_container_anywhere();
}

// True when a process of this host has a file under `folder` open.
bool has_open_file_under(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(it->path(), link_error);
    if (!link_error && target.parent_path() == folder) return true;
  }
  return false;
}

// A start while a stop still runs (the stop's last removal, of the Ray head
// on this host, held back): the start waits for the stop to end, then comes
// after it in every respect and leaves every container running under rows
// that say so. The stop's late removal takes nothing of the start away, and
// its "stopped" is not written over the start's outcome.
TEST_F(DistributedStart, StartDuringAStopBeginsOnceTheStopHasEnded) {
  add_replica(kHeadLocal);
  write_scenarios();
  const fs::path release = dir_ / "release-rm";
  const fs::path scenario_file = nodes_.docker_state(layout_.a) / "scenario.json";
  Json scenario = Json::parse(testing::read_file(scenario_file));
  // The stop's removal only, not the Ray head launcher's own of an earlier container.
  scenario["overrides"] = Json::array({{{"match", {"rm", "-f", "kelvm-ray-head-rep-1-a"}},
                                        {"times", 1},
                                        {"wait_for_file", release.string()},
                                        {"wait_timeout", 300},
                                        {"passthrough", true}}});
  testing::write_file(scenario_file, scenario.dump());

  BackgroundStart stopping([this] { return stop(); });
  // Let go before the stop is waited for, however the test ends.
  const testing::LetGoAtEnd let_go_of_the_stop{release};
  ASSERT_TRUE(testing::wait_for_docker_call(nodes_.docker_state(layout_.a), {"rm", "-f", "kelvm-ray-head-rep-1-a"},
                                            std::chrono::seconds(120)))
      << "the stop never reached the Ray head";
  start_in_background(nodes_.run_spec());
  // Until the start has ended, or waits with the replica's turn open.
  const fs::path turns = nodes_.local_home() / ".cache" / "kelvm-replica-commands";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool waits = false;
  while (!starting_->done() && !waits && std::chrono::steady_clock::now() < deadline) {
    for (const auto& process : testing::processes_naming(db_->str())) {
      if (process.find("replica-start") == std::string::npos) continue;
      waits = waits || has_open_file_under(static_cast<pid_t>(std::stol(process)), turns);
    }
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  testing::write_file(release, "go");
  const EngineRun& stopped = stopping.join();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;

  const EngineRun& started = starting_->join();
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data()["status"], "running");
  EXPECT_EQ(replica("status"), "running");
  for (const auto& id : kMembers) EXPECT_EQ(member(id, "status"), "running") << id;
  EXPECT_EQ(containers(layout_.a), (std::set<std::string>{"kelvm-ray-head-rep-1-a", "kelvm-vllm-dist-rep-1-a"}));
  EXPECT_EQ(containers(layout_.b), (std::set<std::string>{"kelvm-ray-worker-rep-1-b"}));
  EXPECT_EQ(containers(layout_.c), (std::set<std::string>{"kelvm-ray-worker-rep-1-c"}));
}

// A restart while a start is still in flight: a stop ends the start's step
// on node c, whose answer (the step's failure) comes back only after a later
// start has made the replica anew. The earlier start, no longer the
// replica's latest command, then removes nothing of the later one's and
// writes nothing over its rows.
TEST_F(DistributedStart, StartThatEndsAfterALaterStartLeavesItAlone) {
  const fs::path meeting = replica_with_meeting_on_c();
  const fs::path held_run = dir_ / "release-run";
  const fs::path answer = meeting / "release";
  let_go_.emplace_back(new testing::LetGoAtEnd{held_run});
  let_go_.emplace_back(new testing::LetGoAtEnd{answer});
  // c's first docker run of the worker goes on (a large pull) until it is ended.
  nodes_.write_docker_scenario(layout_.c, Json{{"overrides", Json::array({{{"match", {"run", "-d"}},
                                                                            {"times", 1},
                                                                            {"wait_for_file", held_run.string()},
                                                                            {"wait_timeout", 300},
                                                                            {"passthrough", true}}})}}
                                              .dump());
  // A worker step that fails on c holds its answer until the file exists.
  std::string tail = "\"$engine\" \"$@\"; s=$?\n";
  tail += "[ $s = 0 ] || { i=0; while [ ! -e " + shell_quote(answer.string()) +
          " ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done; }\n";
  tail += "exit $s\n";
  const auto spec = with_node_engine_wrapper(layout_.c, tail);
  start_in_background(spec);
  ASSERT_TRUE(testing::wait_for_docker_call(nodes_.docker_state(layout_.c), {"run", "-d"}, std::chrono::seconds(120)))
      << "the worker's docker run never started on c";

  const auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  expect_stopped_rows();
  const auto again = start_with(spec, {"--timeout-secs", "20"});
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_EQ(replica("status"), "running");
  const auto made = std::vector<std::set<std::string>>{containers(layout_.a), containers(layout_.b),
                                                       containers(layout_.c)};
  EXPECT_EQ(made[2], (std::set<std::string>{"kelvm-ray-worker-rep-1-c"}));

  testing::write_file(answer, "go");
  const EngineRun& first = starting_->join();
  ASSERT_FALSE(first.ok()) << first.out;
  EXPECT_NE(first.error_message().find("the step was ended"), std::string::npos) << first.error_message();
  EXPECT_EQ((std::vector<std::set<std::string>>{containers(layout_.a), containers(layout_.b), containers(layout_.c)}),
            made);
  EXPECT_EQ(replica("status"), "running");
  EXPECT_EQ(replica("last_error"), "<null>");
  for (const auto& id : kMembers) EXPECT_EQ(member(id, "status"), "running") << id;
}

// The parent of a process of this host (the nodes are loopback addresses).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(") ");
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The node's engine killed outright while its docker run is still going on:
// its worker ends that docker run before anything is made, and the start,
// whose step failed, removes what it had started.
TEST_F(DistributedStart, NodeEngineKilledEndsItsDockerRun) {
  fs::path release;
  ASSERT_NO_FATAL_FAILURE(start_until_docker_run_held_on_c(release));
  const pid_t docker_run = calls_of(layout_.c, "run").at(0)["pid"].get<pid_t>();
  const pid_t worker = parent_of(docker_run);
  const pid_t guard = parent_of(worker);
  ASSERT_GT(guard, 1);
  const std::string guard_line = testing::read_file("/proc/" + std::to_string(guard) + "/cmdline");
  ASSERT_NE(guard_line.find("--end-with-stdin"), std::string::npos) << guard_line;
  ASSERT_EQ(::kill(guard, SIGKILL), 0);

  EXPECT_TRUE(testing::wait_for_process_end(docker_run, std::chrono::seconds(120)))
      << "the docker run on c goes on without its engine";
  EXPECT_TRUE(testing::wait_for_process_end(worker, std::chrono::seconds(120)))
      << "the node's worker goes on without its guard";
  const EngineRun& started = starting_->join();
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), "remote_engine_command_failed") << started.out;
  testing::write_file(release, "go");
  expect_no_container_anywhere();
  EXPECT_EQ(replica("status"), "failed");
}


// A stop while a start is still in its body (the Ray head's docker run on a
// held): the stop removes the vLLM server's container on a, then fails on
// node c, which no longer answers, before it writes "stopped". It has taken
// the replica over all the same: the start, let go, writes nothing more and
// ends superseded, and no row says "running".
TEST_F(DistributedStart, StopThatFailsAfterARemovalStillSupersedesTheStart) {
  add_replica(kHeadRemote);
  write_scenarios();
  const fs::path release = dir_ / "release-head";
  let_go_.emplace_back(new testing::LetGoAtEnd{release});
  const fs::path scenario_file = nodes_.docker_state(layout_.a) / "scenario.json";
  Json scenario = Json::parse(testing::read_file(scenario_file));
  scenario["overrides"] = Json::array({{{"match", {"run", "-d", "--name", "kelvm-ray-head-rep-1-a"}},
                                        {"times", 1},
                                        {"wait_for_file", release.string()},
                                        {"wait_timeout", 300},
                                        {"passthrough", true}}});
  testing::write_file(scenario_file, scenario.dump());
  start_in_background(nodes_.run_spec());
  ASSERT_TRUE(testing::wait_for_docker_call(nodes_.docker_state(layout_.a), {"run", "-d"}, std::chrono::seconds(120)))
      << "the Ray head's docker run never started on a";

  db_->run("UPDATE cluster_nodes SET host = ?1 WHERE id = 'c'", {SqlValue(SshNodes::kUnreachable)});
  const auto stopped = stop();
  ASSERT_FALSE(stopped.ok()) << stopped.out;
  EXPECT_EQ(stopped.error_code(), "remote_docker_rm_failed") << stopped.out;
  EXPECT_EQ(calls_of(layout_.a, "rm").back()["argv"], Json({"rm", "-f", "kelvm-vllm-dist-rep-1-a"}));

  testing::write_file(release, "go");
  const EngineRun& started = starting_->join();
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), "start_superseded") << started.out;
  EXPECT_NE(replica("status"), "running");
  for (const auto& id : kMembers) EXPECT_NE(member(id, "status"), "running") << id;
  EXPECT_EQ(docker_runs(), (std::vector<std::size_t>{1, 0, 0}));
}

// A node step that cannot be guarded, for each way the field gets there,
// the worker's docker run on b held (b is the first node reached over ssh;
// b and c share one HOME): the step never begins there, and the start fails
// naming the node, having removed what it made. A removal there cannot be
// guarded either, so a stop fails too instead of answering "stopped". The
// same for this host's own lock and for the replica's turn here. A node
// engine that does not guard (one from before the guard, one that runs the
// step without the guard's words) is refused as one to update; what the
// latter made is removed by the start.
struct UnguardedCause {
  const char* label;
  bool full_home;
  // Prepares the field: the nodes' HOME, this host's, the engine's run.
  void (*arrange)(const fs::path& node_home, const fs::path& local_home, testing::RunSpec& spec);
  // Shell text run in place of b's engine for its worker step; empty: the engine.
  const char* engine_on_b;
  const char* code;
  // The start's message; "NODE_HOME" and "LOCAL_HOME" stand for the folders.
  const char* message;
  // What a stop then fails with ("" when it succeeds), and a text its
  // message holds.
  const char* stop_code;
  const char* stop_says;
  // How many docker runs b sees.
  std::size_t runs_on_b;
};

void PrintTo(const UnguardedCause& c, std::ostream* os) { *os << c.label; }

void nothing_to_arrange(const fs::path&, const fs::path&, testing::RunSpec&) {}

// A file where HOME's folder `folder` under .cache should be.
void file_where_the_folder_is(const fs::path& home, const char* folder) {
  fs::create_directories(home / ".cache");
  fs::permissions(home / ".cache", fs::perms::all);
  testing::write_file(home / ".cache" / folder, "");
}

void file_where_the_nodes_lock_folder_is(const fs::path& node_home, const fs::path&, testing::RunSpec&) {
  file_where_the_folder_is(node_home, "kelvm-node-steps");
}

void nodes_home_unset(const fs::path& node_home, const fs::path&, testing::RunSpec&) {
  testing::write_file(node_home / ".profile", testing::read_file(node_home / ".profile") + "unset HOME\n");
}

void nodes_home_relative(const fs::path& node_home, const fs::path&, testing::RunSpec&) {
  testing::write_file(node_home / ".profile",
                      testing::read_file(node_home / ".profile") + "HOME=relative-home; export HOME\n");
}

void file_where_this_hosts_lock_folder_is(const fs::path&, const fs::path& local_home, testing::RunSpec&) {
  file_where_the_folder_is(local_home, "kelvm-node-steps");
}

void file_where_this_hosts_turn_folder_is(const fs::path&, const fs::path& local_home, testing::RunSpec&) {
  file_where_the_folder_is(local_home, "kelvm-replica-commands");
}

void this_hosts_home_unset(const fs::path&, const fs::path&, testing::RunSpec& spec) {
  spec.launcher = {"env", "-u", "HOME"};
}

// An engine from before the guard: its command is its first two words and it
// ignores option words it does not know, so the guard's words in front are
// no command of its own; it answers as the engine answers any unknown one.
constexpr const char* kEngineFromBeforeTheGuard =
    "printf '%s\\n' '{\"ok\":false,\"error\":{\"code\":\"invalid_args\",\"message\":\"usage: kelv-engine "
    "<ray start-worker>\",\"detail\":{}}}'\nexit 1\n";
// An engine that runs the step's words without the guard's.
constexpr const char* kEngineIgnoringTheGuardWords =
    "while [ $# -gt 0 ]; do case \"$1\" in --end-with-stdin) shift;; --caller-began-at) shift 2;; *) break;; esac; "
    "done\nexec \"$engine\" \"$@\"\n";

constexpr const char* kOutdatedB =
    "the kelv-engine on b does not guard node steps and must be updated before steps run there";

const UnguardedCause kUnguardedCauses[] = {
    {"lock_folder_is_a_file", false, file_where_the_nodes_lock_folder_is, "", "node_step_unguarded",
     "node step on b cannot be guarded, so it did not begin: NODE_HOME/.cache/kelvm-node-steps: Not a directory "
     "(os error 20)",
     "node_step_unguarded", "kelvm-node-steps: mkdir: ", 0},
    {"full_home", true, nothing_to_arrange, "", "node_step_unguarded",
     "node step on b cannot be guarded, so it did not begin: "
     "NODE_HOME/.cache/kelvm-node-steps/kelvm-ray-worker-rep-1-b.lock: the step's pid cannot be written: No space "
     "left on device (os error 28)",
     "node_step_unguarded", "kelvm-ray-worker-rep-1-c.removed: the removal's mark cannot be written", 0},
    {"home_unset", false, nodes_home_unset, "", "node_step_unguarded",
     "node step on b cannot be guarded, so it did not begin: $HOME/.cache/kelvm-node-steps: HOME is not set",
     "node_step_unguarded", "removal of kelvm-ray-worker-rep-1-c on c cannot be guarded, so it was not made: $HOME: HOME is not set", 0},
    {"home_relative", false, nodes_home_relative, "", "node_step_unguarded",
     "node step on b cannot be guarded, so it did not begin: $HOME/.cache/kelvm-node-steps: HOME is not an "
     "absolute path (relative-home)",
     "node_step_unguarded", "$HOME: HOME is not an absolute path (relative-home)", 0},
    {"engine_from_before_the_guard", false, nothing_to_arrange, kEngineFromBeforeTheGuard, "node_engine_outdated",
     kOutdatedB, "", "", 0},
    {"engine_ignoring_the_guard_words", false, nothing_to_arrange, kEngineIgnoringTheGuardWords,
     "node_engine_outdated", kOutdatedB, "", "", 1},
    {"this_hosts_lock_folder_is_a_file", false, file_where_this_hosts_lock_folder_is, "", "node_step_unguarded",
     "node step on a cannot be guarded, so it did not begin: LOCAL_HOME/.cache/kelvm-node-steps: Not a directory "
     "(os error 20)",
     "node_step_unguarded", "removal of kelvm-vllm-dist-rep-1-a on a cannot be guarded", 0},
    {"this_hosts_turn_folder_is_a_file", false, file_where_this_hosts_turn_folder_is, "", "replica_turn_unguarded",
     "the turn of the replica's commands on this host cannot be kept: LOCAL_HOME/.cache/kelvm-replica-commands: Not "
     "a directory (os error 20)",
     "replica_turn_unguarded", "kelvm-replica-commands: Not a directory", 0},
    {"this_hosts_home_unset", false, this_hosts_home_unset, "", "replica_turn_unguarded",
     "the turn of the replica's commands on this host cannot be kept: $HOME/.cache/kelvm-replica-commands: HOME is "
     "not set",
     "replica_turn_unguarded", "HOME is not set", 0},
};

class UnguardedStep : public DistributedStart, public ::testing::WithParamInterface<UnguardedCause> {
 protected:
  void SetUp() override {
    nodes_full_home_ = GetParam().full_home;
    DistributedStart::SetUp();
  }
};

std::string with_folders(std::string text, const fs::path& node_home, const fs::path& local_home) {
  for (const auto& [word, folder] : {std::pair{"NODE_HOME", node_home}, std::pair{"LOCAL_HOME", local_home}}) {
    const auto at = text.find(word);
    if (at != std::string::npos) text.replace(at, std::string(word).size(), folder.string());
  }
  return text;
}

TEST_P(UnguardedStep, NeverBeginsAndTheStartFailsNamingTheNode) {
  const auto& c = GetParam();
  const bool held = c.runs_on_b == 0;
  add_replica(kHeadLocal);
  write_scenarios();
  const fs::path release = dir_ / "release-b";
  if (held) {
    nodes_.write_docker_scenario(layout_.b, testing::docker_run_held_until(release));
    let_go_.emplace_back(new testing::LetGoAtEnd{release});
  }
  const fs::path node_home = dir_ / "node-home";
  testing::RunSpec spec = *c.engine_on_b != '\0' ? with_node_engine_wrapper(layout_.b, c.engine_on_b) : nodes_.run_spec();
  c.arrange(node_home, nodes_.local_home(), spec);

  const auto started = start_with(spec, {"--timeout-secs", "20"});
  ASSERT_FALSE(started.ok()) << started.out;
  EXPECT_EQ(started.error_code(), c.code) << started.out;
  const std::string message = with_folders(c.message, node_home, nodes_.local_home());
  EXPECT_EQ(started.error_message(), message);
  if (std::string(c.code) == "replica_turn_unguarded") {
    expect_nothing_done();
  } else {
    expect_failed_rows(message);
  }

  const std::string rows_before_the_stop = replica("status") + " " + replica("updated_at");
  testing::RunSpec stop_spec = nodes_.run_spec();
  stop_spec.launcher = spec.launcher;
  const auto stopped = testing::run_engine({"service", "replica-stop", "--db-path", db_->str(), "--replica-id",
                                            "rep-1", "--compose-file", compose_file()},
                                           stop_spec);
  if (*c.stop_code == '\0') {
    ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
    expect_stopped_rows();
  } else {
    ASSERT_FALSE(stopped.ok()) << stopped.out;
    EXPECT_EQ(stopped.error_code(), c.stop_code) << stopped.out;
    EXPECT_NE(stopped.error_message().find(c.stop_says), std::string::npos) << stopped.error_message();
    EXPECT_EQ(replica("status") + " " + replica("updated_at"), rows_before_the_stop);
  }

  if (held) testing::write_file(release, "go");
  EXPECT_EQ(calls_of(layout_.b, "run").size(), c.runs_on_b);
  expect_no_container_anywhere();
}

INSTANTIATE_TEST_SUITE_P(Causes, UnguardedStep, ::testing::ValuesIn(kUnguardedCauses),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kelv
