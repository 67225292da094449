#include "replicas/remote_replica_deploy.hpp"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "replicas/cluster_node_executor.hpp"
#include "replicas/remote_replica_node_commands.hpp"
#include "support/signalled_engine.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using ::testing::Contains;
using testing::EngineRun;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::SqlValue;
using testing::SshNodes;
using ::testing::StartsWith;
using testing::TcpListener;
using testing::TempDir;
using testing::TestDb;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port on 127.0.0.2 that nothing listens on right now.
std::uint16_t free_node_port() {
  // The listener is a local, so the port is held just until the return. A test that needs the port
  // occupied keeps its own TcpListener alive for its whole body.
  TcpListener probe(SshNodes::kNodeA);
  return probe.port();
}

// Reads row r1 whatever replica a test deploys. SQL NULL comes back as "<null>", so a cleared
// column and an empty string compare as different.
std::string row_text(TestDb& db, const char* column) {
  const SqlValue v = db.column("service_replicas", column, "r1");
  return v.is_null() ? "<null>" : v.bytes;
}

// A new fixture object is built for each test, so the directory, nodes, database and port are not
// shared between tests.
class RemoteDeploy : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and the test body does not run, so no test sees db_ empty or
  // port_ at 0.
  void SetUp() override {
    const std::string why = nodes_.start(dir_.path());
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
    db_.emplace(TestDb::create(dir_ / "state.db"));
    // The seed values differ from what either outcome writes: success sets "running" and clears
    // last_error, failure sets "failed" and replaces "old". That is how expect_row_untouched can
    // tell that nothing was written.
    db_->insert_service_replica(
        {.id = "r1", .status = "stopped", .health_status = "unknown", .last_error = "old"});
    port_ = free_node_port();
  }

  // The node's docker double answers the container's health path with
  // `status` on 127.0.0.2 at the host port, or starts no server at all.
  void node_health(std::optional<int> status, const std::string& name = "kelvm-replica-r1") {
    if (!status) return;
    nodes_.write_docker_scenario(SshNodes::kNodeA,
                                 R"({"run":{"containers":{")" + name +
                                     R"(":{"http":{"host":"127.0.0.2","status":)" +
                                     std::to_string(*status) + "}}}}}");
  }

  // Extras go before the defaults because the tests rely on the first occurrence of an option
  // being the one used. With extra = {"--replica-id", "r-none"} the words hold r-none and later
  // r1, and the deploy acts on r-none. Appending the extras instead would leave such overrides
  // without effect.
  Words options(const Words& extra) const {
    Words words = extra;
    const Words base = {"--db-path",        db_->str(),
                        "--replica-id",     "r1",
                        "--target-node-id", "n1",
                        "--target-host",    SshNodes::kNodeA,
                        "--host-port",      std::to_string(port_),
                        "--gpu-devices",    "0,1",
                        "--image",          "img:1"};
    words.insert(words.end(), base.begin(), base.end());
    return words;
  }

  // Goes through the whole engine command, so tests see the printed result and error as a caller
  // would. Use deploy_here when the pacing of the health wait matters.
  EngineRun deploy(const Words& extra) {
    Words words = {"service", "replica-deploy-remote"};
    const Words opts = options(extra);
    words.insert(words.end(), opts.begin(), opts.end());
    return testing::run_engine(words, nodes_.run_spec());
  }

  // In-process, with a quick health wait.
  Result<std::string> deploy_here(const Words& extra) {
    // The call runs inside the test process, so the nodes' environment has to be in place here for
    // as long as the call lasts. The options are passed without the two command words that deploy
    // adds.
    ScopedEnv env(nodes_.environment());
    return service_replica_deploy_remote(options(extra), RemoteHealthPacing{500, 50ms});
  }

  // The last word of each ssh call: the script as one shell-quoted word.
  std::vector<std::string> scripts_sent() const {
    std::vector<std::string> out;
    // Calls come out in logged order, so comparing the whole list also checks the order of the
    // steps. Expected values must go through shell_quote, since the word is kept as it was sent.
    for (const auto& call : nodes_.ssh_calls())
      out.push_back(call["argv"].back().get<std::string>());
    return out;
  }

  // Takes the message the command reported, so the row and the caller are held to the same text.
  // The endpoint must still be NULL even when the container had started and just its health check
  // failed.
  void expect_recorded_failure(const std::string& message) {
    EXPECT_EQ(row_text(*db_, "status"), "failed");
    EXPECT_EQ(row_text(*db_, "health_status"), "failed");
    EXPECT_EQ(row_text(*db_, "last_error"), message);
    EXPECT_EQ(row_text(*db_, "endpoint_url"), "<null>");
  }

  // Also valid for a test that builds its own table, provided it seeds r1 with "stopped" and
  // "old".
  void expect_row_untouched() {
    EXPECT_EQ(row_text(*db_, "status"), "stopped");
    EXPECT_EQ(row_text(*db_, "last_error"), "old");
  }

  // Declared first and therefore destroyed last: the nodes' files and the database live in this
  // directory.
  TempDir dir_;
  SshNodes nodes_;
  // Optional because it is created after the nodes start, and because some tests drop it to put a
  // different schema at the same path.
  std::optional<TestDb> db_;
  // Read by options() at each call, so a test may replace it before deploying.
  std::uint16_t port_ = 0;
};

// The full success path: result, row, ssh scripts, ssh options and docker arguments.
TEST_F(RemoteDeploy, StandardHttpRunsOnTheNodeAndIsRecordedHealthy) {
  node_health(200);
  auto run = deploy({"--runtime", "standard_http"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const std::string port = std::to_string(port_);
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(run.data(),
            nlohmann::json::parse(
                R"({"container_name":"kelvm-replica-r1","endpoint_url":"http://127.0.0.2:)" + port +
                R"(","health_status":"healthy","health_url":"http://127.0.0.2:)" + port +
                R"(/health","id":"r1","node_ids":["n1"],"status":"running"})"));

  EXPECT_EQ(row_text(*db_, "status"), "running");
  EXPECT_EQ(row_text(*db_, "health_status"), "healthy");
  EXPECT_EQ(row_text(*db_, "endpoint_url"), "http://127.0.0.2:" + port);
  EXPECT_EQ(row_text(*db_, "node_ids"), R"(["n1"])");
  // The seeded "old" is gone: a success clears the error of an earlier attempt.
  EXPECT_EQ(row_text(*db_, "last_error"), "<null>");
  EXPECT_NE(row_text(*db_, "updated_at"), "<null>");

  // No model path: the docker check, the port check, then the run.
  const auto spec = remote_replica_deploy_spec(options({"--runtime", "standard_http"}));
  // The spec is parsed from the same words the deploy received, so port and docker arguments can
  // be compared exactly.
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(scripts_sent(), (Words{shell_quote(kRemoteDockerCheckScript),
                                   shell_quote(remote_port_check_script(port_)),
                                   shell_quote(docker_step_ending_with_caller_script(
                                       remote_replica_docker_args(*spec), "kelvm-replica-r1"))}));
  // Every step ends by itself when the node stops answering.
  const Words node_shell_options = {"-o", "BatchMode=yes",
                                    "-o", "ConnectTimeout=10",
                                    "-o", "ServerAliveInterval=15",
                                    "-o", "ServerAliveCountMax=4",
                                    "-o", "StrictHostKeyChecking=accept-new",
                                    "-o", "ControlMaster=no",
                                    "-o", "ControlPath=none",
                                    "-o", "ControlPersist=no"};
  // A call has 16 option words in front and 5 words from "--" to the script at the end, hence at
  // least 21. With exactly 21, words 0 to 15 are the options, 16 is "--", 17 the host and 20 the
  // script. Checking the size first keeps the index arithmetic within the vector; words such as
  // further options may sit between the two parts.
  for (const auto& call : nodes_.ssh_calls()) {
    const auto argv = call["argv"].get<Words>();
    ASSERT_GE(argv.size(), 21u);
    EXPECT_EQ(Words(argv.begin(), argv.begin() + 16), node_shell_options);
    EXPECT_EQ(argv[argv.size() - 5], "--");
    EXPECT_EQ(argv[argv.size() - 4], SshNodes::kNodeA);
  }
  const auto argvs = nodes_.docker_argvs(SshNodes::kNodeA);
  // Three scripts were sent but docker ran twice, because the port check does not call it.
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], (Words{"info"}));
  EXPECT_EQ(argvs[1][0], "run");
  // The double quotes belong to the argument. Docker reads the --gpus value as comma-separated
  // fields, so without them "device=0,1" would split into "device=0" and "1".
  EXPECT_THAT(argvs[1], Contains("\"device=0,1\""));
  const auto gpus = std::find(argvs[1].begin(), argvs[1].end(), "--gpus");
  ASSERT_NE(gpus, argvs[1].end());
  EXPECT_EQ(*(gpus + 1), "\"device=0,1\"");
  // The container must start on the target node, not through docker on the machine running the
  // command.
  EXPECT_TRUE(nodes_.docker_argvs(SshNodes::kLocal).empty());
}

// The path with a space, the apostrophe and the JSON values would be split or altered by the
// node's shell if any quoting step were missing.
TEST_F(RemoteDeploy, VllmReachesTheNodeWordForWord) {
  const fs::path models = dir_ / "models";
  fs::create_directories(models / "q 1");
  // Sets mode 0755 explicitly, so access to the directory does not depend on the umask of the test
  // run.
  fs::permissions(models, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  node_health(200);
  const Words extra = {
      "--model-path",
      (models / "q 1").string(),
      "--ssh-user",
      nodes_.user(),
      "--api-config-json",
      R"({"health_path":"/ready"})",
      "--environment-json",
      R"({"HF_TOKEN":"hf_real","NOTE":"it's a b"})",
      "--launch-overrides-json",
      R"({"enforce_eager":true,"max_num_seqs":4,"quantization":"fp8","swap_space":null})"};
  auto run = deploy(extra);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  // The health_path from the API config replaces the "/health" seen in the standard_http test.
  EXPECT_EQ(run.data()["health_url"], "http://127.0.0.2:" + std::to_string(port_) + "/ready");

  const auto spec = remote_replica_deploy_spec(options(extra));
  ASSERT_TRUE(spec.ok());
  // Expected words come from the same builder the deploy uses, so this comparison proves delivery,
  // not the choice of arguments. The HF_TOKEN check below pins one of them to a literal.
  Words expected = remote_replica_docker_args(*spec);
  expected.erase(expected.begin());  // "docker"
  const auto argvs = nodes_.docker_argvs(SshNodes::kNodeA);
  ASSERT_EQ(argvs.size(), 2u);
  // The real secret value reaches the node's docker.
  EXPECT_EQ(argvs[1], expected);
  EXPECT_THAT(argvs[1], Contains("HF_TOKEN=hf_real"));

  const auto scripts = scripts_sent();
  // A model path adds one check in front of the docker check, port check and run.
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[0], shell_quote(remote_model_path_check_script((models / "q 1").string())));
  for (const auto& call : nodes_.ssh_calls()) {
    // With --ssh-user the destination becomes user@host; without it, the bare host is passed.
    EXPECT_THAT(call["argv"].get<Words>(), Contains(nodes_.user() + "@127.0.0.2"));
  }
}

// The node's docker run has not ended when the deploy's limit for it comes:
// the deploy fails naming the limit, and on the node the docker run ends and
// what it was making is removed, so that no container appears afterwards.
TEST_F(RemoteDeploy, DockerRunCutOffByItsLimitEndsOnTheNode) {
  const fs::path release = dir_ / "release-run";
  nodes_.write_docker_scenario(SshNodes::kNodeA, testing::docker_run_held_until(release));
  const testing::LetGoAtEnd let_go{release};
  // The limit must come after the docker run has reached the node, which
  // takes a session and a few programs' start on a loaded machine.
  auto run = deploy({"--runtime", "standard_http", "--node-step-margin-secs", "10"});
  // The docker run is still held at this point, so the failure can come from the limit alone.
  ASSERT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(run.error_code(), "remote_docker_run_failed");
  EXPECT_EQ(run.error_message(), "docker run failed on target node: no answer within 10 s");
  expect_recorded_failure(run.error_message());

  // Let the held run go only after the deploy has failed and the row is checked. Releasing it
  // earlier could let docker run finish within the 10 s and turn this into a success.
  testing::write_file(release, "go");
  std::optional<pid_t> docker_run;
  for (const auto& call : nodes_.docker_calls(SshNodes::kNodeA)) {
    // The log also holds the earlier "info" call, so the run is picked out by its first word.
    if (call["argv"][0] == "run") docker_run = call["pid"].get<pid_t>();
  }
  ASSERT_TRUE(docker_run) << "no docker run reached the node";
  // The run may outlive the deploy command, so its process must end before the container list
  // means anything. Looking sooner could find an empty list merely because nothing had been made
  // yet.
  ASSERT_TRUE(testing::wait_for_process_end(*docker_run, 120s)) << "the docker run on the node never ended";
  EXPECT_TRUE(testing::docker_double_containers(nodes_.docker_state(SshNodes::kNodeA)).empty());
}

TEST_F(RemoteDeploy, MissingModelPathOnTheNodeIsRecorded) {
  auto run = deploy({"--model-path", (dir_ / "absent").string()});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_model_path_unreadable");
  EXPECT_EQ(run.error_message(), "shared model path is missing or unreadable on target node");
  expect_recorded_failure(run.error_message());
  // The model path check is the first step, and its failure stops the deploy before docker is
  // asked anything.
  EXPECT_EQ(scripts_sent().size(), 1u);
  EXPECT_TRUE(nodes_.docker_argvs(SshNodes::kNodeA).empty());
}

TEST_F(RemoteDeploy, DockerUnavailableOnTheNodeIsRecorded) {
  nodes_.write_docker_scenario(
      SshNodes::kNodeA,
      R"({"overrides":[{"match":["info"],"exit":1,"stderr":"Cannot connect\n"}]})");
  auto run = deploy({"--runtime", "standard_http"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_docker_unavailable");
  // The message stays fixed here: docker's own "Cannot connect" is not added to it. Compare the
  // unreachable cases, where ssh's text is.
  EXPECT_EQ(run.error_message(), "docker is unavailable on target node");
  expect_recorded_failure(run.error_message());
  EXPECT_EQ(nodes_.docker_argvs(SshNodes::kNodeA).size(), 1u);
}

TEST_F(RemoteDeploy, HostPortHeldOnTheNodeIsInUse) {
  // Must stay alive until the end of the test; its destruction would free the port the deploy is
  // meant to find taken.
  TcpListener held(SshNodes::kNodeA);
  port_ = held.port();
  auto run = deploy({"--runtime", "standard_http"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_port_in_use");
  EXPECT_EQ(run.error_message(), "target host port is already in use");
  expect_recorded_failure(run.error_message());
  // docker info ran, docker run did not.
  EXPECT_EQ(nodes_.docker_argvs(SshNodes::kNodeA), (std::vector<Words>{{"info"}}));
}

// The name clash is found by docker run itself, after the checks have passed, so it surfaces as a
// run failure with docker's text attached.
TEST_F(RemoteDeploy, ExistingContainerOfTheSameNameFailsTheRun) {
  nodes_.write_docker_scenario(SshNodes::kNodeA,
                               R"({"containers":{"kelvm-replica-r1":["running"]}})");
  auto run = deploy({"--runtime", "standard_http"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_docker_run_failed");
  EXPECT_THAT(
      run.error_message(),
      StartsWith("docker run failed on target node: docker: Error response from daemon: Conflict. "
                 "The container name \"/kelvm-replica-r1\" is already in use"));
  expect_recorded_failure(run.error_message());
  // Nothing was removed first.
  for (const auto& argv : nodes_.docker_argvs(SshNodes::kNodeA)) EXPECT_NE(argv[0], "rm");
}

// The scripted docker error repeats the secret, as a real one might when it quotes its arguments.
// The mask replaces the value and keeps the name: HF_TOKEN=hf_real becomes HF_TOKEN=***.
TEST_F(RemoteDeploy, SecretValuesAreMaskedInTheErrorAndTheRow) {
  nodes_.write_docker_scenario(
      SshNodes::kNodeA,
      R"({"overrides":[{"match":["run"],"exit":125,"stderr":"docker: invalid argument HF_TOKEN=hf_real for -e\n"}]})");
  auto run =
      deploy({"--runtime", "standard_http", "--environment-json", R"({"HF_TOKEN":"hf_real"})"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_docker_run_failed");
  EXPECT_EQ(run.error_message(),
            "docker run failed on target node: docker: invalid argument HF_TOKEN=*** for -e");
  // Searches all of the output rather than the message alone, so the value cannot slip through in
  // another field.
  EXPECT_EQ(run.out.find("hf_real"), std::string::npos);
  expect_recorded_failure(run.error_message());
  // The node's docker got the real value.
  const auto argvs = nodes_.docker_argvs(SshNodes::kNodeA);
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_THAT(argvs[1], Contains("HF_TOKEN=hf_real"));
}

// One deploy to a host that refuses ssh. The extra options decide which check comes first and so
// which code and message are expected.
struct UnreachableCase {
  const char* name;
  Words extra;
  const char* code;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const UnreachableCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteDeployUnreachable : public RemoteDeploy,
                                public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(RemoteDeployUnreachable, FailsTheFirstCheckWithSshsText) {
  const auto& c = GetParam();
  Words extra = {"--target-host", SshNodes::kUnreachable};
  // The target host given here comes before the default one added by options(), so it is the one
  // used.
  extra.insert(extra.end(), c.extra.begin(), c.extra.end());
  auto run = deploy(extra);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), c.code);
  EXPECT_THAT(run.error_message(),
              StartsWith(std::string(c.message) + ": ssh: connect to host 127.0.0.4"));
  EXPECT_THAT(run.error_message(), HasSubstr("Connection refused"));
  expect_recorded_failure(run.error_message());
  // A single call shows that the first failure ends the deploy, with no retry and no later step.
  EXPECT_EQ(nodes_.ssh_calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteDeployUnreachable,
    ::testing::Values(UnreachableCase{"with_model_path",
                                      {"--model-path", "/models/q"},
                                      "remote_model_path_unreadable",
                                      "shared model path is missing or unreadable on target node"},
                      UnreachableCase{"without_model_path",
                                      {"--runtime", "standard_http"},
                                      "remote_docker_unavailable",
                                      "docker is unavailable on target node"}));

// Only a status from 200 to 399 is healthy: a server error, a missing
// health path and a refused request alike are not.
class RemoteDeployUnhealthy : public RemoteDeploy, public ::testing::WithParamInterface<int> {};

// With a timeout of 0 the health path is still probed at least once before the deploy gives up.
TEST_P(RemoteDeployUnhealthy, UntilTheDeadlineTimesOutAndKeepsTheContainer) {
  node_health(GetParam());
  auto result = deploy_here({"--runtime", "standard_http", "--timeout-secs", "0"});
  ASSERT_FALSE(result.ok());
  const std::string url = "http://127.0.0.2:" + std::to_string(port_) + "/health";
  // Nothing follows the last colon because the server did answer, so there is no connection error
  // to report. When nothing answers, the probe's error stands there instead.
  EXPECT_EQ(result.error(), EngineError::make("remote_healthcheck_timeout",
                                              "health check failed for " + url + ": "));
  expect_recorded_failure(result.error().message);
  const auto probes = testing::read_json_lines(nodes_.docker_state(SshNodes::kNodeA) / "http.log");
  ASSERT_GE(probes.size(), 1u);
  EXPECT_EQ(probes[0]["status"], GetParam());
  // A failed health check leaves the container in place; no docker rm is sent.
  for (const auto& argv : nodes_.docker_argvs(SshNodes::kNodeA)) EXPECT_NE(argv[0], "rm");
}

INSTANTIATE_TEST_SUITE_P(Statuses, RemoteDeployUnhealthy, ::testing::Values(503, 404, 401),
                         [](const auto& item) { return "status_" + std::to_string(item.param); });

// No node_health call is made, so the container starts but its port stays closed.
TEST_F(RemoteDeploy, NothingAnsweringTimesOutWithTheProbeError) {
  auto result = deploy_here({"--runtime", "standard_http", "--timeout-secs", "1"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_healthcheck_timeout");
  EXPECT_THAT(result.error().message,
              StartsWith("health check failed for http://127.0.0.2:" + std::to_string(port_) +
                         "/health: Connection refused"));
  expect_recorded_failure(result.error().message);
}

// Input the node or the health wait would refuse only once the container
// runs is refused before the database is opened or any node reached: no
// container is left, the row stays as it was.
struct RefusedDeployCase {
  // Becomes part of the test's name, so use just letters, digits and underscores, and keep it
  // unique within the suite.
  const char* label;
  Words extra;
  EngineError expected;
};

void PrintTo(const RefusedDeployCase& c, std::ostream* os) { *os << c.label; }

class RemoteDeployRefused : public RemoteDeploy, public ::testing::WithParamInterface<RefusedDeployCase> {};

TEST_P(RemoteDeployRefused, BeforeAnythingStarts) {
  // A healthy answer is prepared so that input wrongly let through would lead to a quick success,
  // which the checks below reject.
  node_health(200);
  Words extra = {"--runtime", "standard_http"};
  extra.insert(extra.end(), GetParam().extra.begin(), GetParam().extra.end());
  auto run = deploy(extra);
  EXPECT_EQ(run.error_code(), GetParam().expected.code) << run.out << run.err;
  EXPECT_EQ(run.error_message(), GetParam().expected.message);
  EXPECT_TRUE(nodes_.ssh_calls().empty());
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
  expect_row_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RemoteDeployRefused,
    ::testing::Values(
        RefusedDeployCase{"health_path_with_a_space",
                          {"--api-config-json", R"({"health_path":"/v1/health check"})"},
                          EngineError::make("invalid_url", "url must not contain spaces or control characters")},
        RefusedDeployCase{"health_path_without_a_slash",
                          {"--api-config-json", R"({"health_path":"ready"})"},
                          EngineError::make("invalid_url", "invalid port")},
        RefusedDeployCase{"variable_value_holding_nul",
                          {"--environment-json", R"({"A":"x\u0000y"})"},
                          EngineError::make("invalid_argument_nul", "argument contains a NUL character")},
        RefusedDeployCase{"volume_holding_nul",
                          {"--volumes-json", R"(["/a\u0000:/b"])"},
                          EngineError::make("invalid_argument_nul", "argument contains a NUL character")},
        RefusedDeployCase{"variable_name_holding_equals",
                          {"--environment-json", R"({"HF_HOME=/x":"y"})"},
                          EngineError::make("invalid_environment_name",
                                            "environment variable name must not hold \"=\": HF_HOME=/x")},
        RefusedDeployCase{"empty_variable_name",
                          {"--environment-json", R"({"":"y"})"},
                          EngineError::make("invalid_environment_name",
                                            "environment variable name must not be empty")}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Updating a row that does not exist is not an error: the deploy reports success and leaves r1
// alone.
TEST_F(RemoteDeploy, ReplicaWithoutARowStillSucceeds) {
  node_health(200, "kelvm-replica-r-none");
  auto run = deploy({"--replica-id", "r-none", "--runtime", "standard_http"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["id"], "r-none");
  expect_row_untouched();
}

TEST_F(RemoteDeploy, OptionErrorsWriteNothingAndReachNoNode) {
  // A lone comma names no device, so it counts as missing rather than as a malformed list. Port 0
  // below is treated the same way.
  auto run = deploy({"--gpu-devices", ","});
  EXPECT_EQ(run.error_code(), "missing_gpu_devices");
  run = deploy({"--host-port", "0"});
  EXPECT_EQ(run.error_code(), "missing_host_port");
  // Calls the engine directly because deploy() adds --db-path to every command.
  run = testing::run_engine({"service", "replica-deploy-remote", "--replica-id", "r1"},
                            nodes_.run_spec());
  EXPECT_EQ(run.error_code(), "missing_db_path");
  EXPECT_EQ(run.error_message(), "--db-path is required");
  expect_row_untouched();
  EXPECT_TRUE(nodes_.ssh_calls().empty());
}

// The parent directory does not exist, so SQLite cannot create the file. The other options are
// complete, which leaves the open as the one thing to fail, and it does so before any ssh call.
TEST_F(RemoteDeploy, DatabaseThatCannotOpenReachesNoNode) {
  auto run = testing::run_engine(
      {"service", "replica-deploy-remote", "--db-path", (dir_ / "no/such/dir/db").string(),
       "--replica-id", "r1", "--target-node-id", "n1", "--target-host", "127.0.0.2", "--host-port",
       "1234", "--gpu-devices", "0", "--runtime", "standard_http", "--image", "img:1"},
      nodes_.run_spec());
  EXPECT_EQ(run.error_code(), "sqlite_open_failed");
  EXPECT_TRUE(nodes_.ssh_calls().empty());
}

TEST_F(RemoteDeploy, FailedSuccessWriteIsTheErrorAndRecordsNoFailure) {
  // A replica table without node_ids: the success statement cannot run.
  db_.reset();
  fs::remove(dir_ / "state.db");
  // Every column that expect_recorded_failure reads is present, so recording a failure here would
  // be possible. The untouched row therefore shows that none was attempted.
  db_.emplace(TestDb::create_with(
      dir_ / "state.db",
      "CREATE TABLE service_replicas (id TEXT PRIMARY KEY, endpoint_url TEXT, status TEXT,"
      " health_status TEXT, last_error TEXT, updated_at TEXT);"
      "INSERT INTO service_replicas (id, status, last_error) VALUES ('r1', 'stopped', 'old');"));
  node_health(200);
  auto run = deploy({"--runtime", "standard_http"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "sqlite_update_failed");
  EXPECT_THAT(run.error_message(), HasSubstr("node_ids"));
  expect_row_untouched();
  // The container was started and stays.
  EXPECT_EQ(nodes_.docker_argvs(SshNodes::kNodeA).size(), 2u);
}

// The database opens but has no service_replicas table, so recording the failure cannot work. The
// caller must still get the error that stopped the deploy, not the SQLite one.
TEST_F(RemoteDeploy, FailedFailureWriteKeepsTheFirstError) {
  db_.reset();
  fs::remove(dir_ / "state.db");
  db_.emplace(TestDb::create_with(dir_ / "state.db", "CREATE TABLE other (id TEXT);"));
  auto run = deploy({"--target-host", SshNodes::kUnreachable, "--runtime", "standard_http"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error_code(), "remote_docker_unavailable");
}

}  // namespace
}  // namespace kelv
