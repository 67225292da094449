#include "replicas/cluster_node_executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/shell_quote.hpp"
#include "core/ssh_command.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "replicas/error_print.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_support.hpp"

namespace kelv {

namespace {

using testing::ScopedEnv;
using testing::SshNodes;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Far beyond any command here: only a hung one reaches it.
constexpr NodeStepLimit kLimit{600};

std::string describe(const EngineError& error) {
  return error.code + ": " + error.message;
}

// ---- which node is this host ----------------------------------------------------

struct LocalHostCase {
  const char* label;
  std::string host;
  bool local;
};

void PrintTo(const LocalHostCase& c, std::ostream* os) {
  *os << c.label;
}

class LocalHost : public ::testing::TestWithParam<LocalHostCase> {};

TEST_P(LocalHost, Decides) {
  EXPECT_EQ(cluster_node_is_local(GetParam().host), GetParam().local);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalHost,
    ::testing::Values(LocalHostCase{"empty", "", true}, LocalHostCase{"blank", " \t", true},
                      LocalHostCase{"loopback", "127.0.0.1", true},
                      LocalHostCase{"localhost_spaced", "  localhost \n", true},
                      LocalHostCase{"localhost_capitals", "LocalHost", true},
                      LocalHostCase{"no_break_space", "\u00a0localhost", true},
                      LocalHostCase{"other_loopback", "127.0.0.2", false},
                      LocalHostCase{"ipv6_loopback", "::1", false},
                      LocalHostCase{"named_host", "gpu-01", false}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(RayHost, PrefersTheFastInterconnect) {
  EXPECT_EQ(*cluster_node_ray_host({"n", " 10.0.0.5 ", std::nullopt, " 192.168.9.5 "}),
            "192.168.9.5");
  EXPECT_EQ(*cluster_node_ray_host({"n", " 10.0.0.5 ", std::nullopt, "  "}), "10.0.0.5");
  EXPECT_EQ(*cluster_node_ray_host({"n", "10.0.0.5", std::nullopt, std::nullopt}), "10.0.0.5");
  auto blank = cluster_node_ray_host({"n", " ", std::nullopt, ""});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(),
            EngineError::make("cluster_node_missing_host", "cluster node host is empty"));
}

TEST(SshCommand, TargetAfterDoubleDashAndScriptAsOneQuotedWord) {
  auto command = ssh_cluster_node_command(
      {"n", "-oProxyCommand=x", std::string("ops"), std::nullopt}, "echo 'hi'");
  EXPECT_EQ(command.program, "ssh");
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o", "ControlMaster=no",
                                      "-o", "ControlPath=none", "-o", "ControlPersist=no", "--",
                                      "ops@-oProxyCommand=x", "sh", "-lc", "'echo '\\''hi'\\'''"}));
  EXPECT_EQ(ssh_destination("10.0.0.5", std::string()), "10.0.0.5");
  EXPECT_EQ(ssh_destination("10.0.0.5", std::nullopt), "10.0.0.5");
}

// ---- the remote reply -----------------------------------------------------------

TEST(RemoteReply, ReadsTheEnvelope) {
  EXPECT_EQ(*remote_envelope_data(R"({"ok":true,"version":"0.1.0","data":{"status":"planned"}})"
                                  "\n", "n1"),
            Json({{"status", "planned"}}));
  EXPECT_EQ(*remote_envelope_data(R"({"ok":true})", "n1"), Json::object());
  // A login banner before the envelope.
  EXPECT_EQ(*remote_envelope_data("Welcome to node 7\n\n{\"ok\":true,\"data\":[1]}\n  \n", "n1"),
            Json({1}));
  // Longer than the 4000 characters kept of an error text.
  const std::string long_text(9000, 'x');
  auto long_reply =
      remote_envelope_data(R"({"ok":true,"data":{"shell_command":")" + long_text + "\"}}", "n1");
  ASSERT_TRUE(long_reply.ok()) << describe(long_reply.error());
  EXPECT_EQ((*long_reply)["shell_command"], long_text);
}

struct ReplyErrorCase {
  const char* label;
  std::string reply;
  EngineError error;
};

void PrintTo(const ReplyErrorCase& c, std::ostream* os) {
  *os << c.label;
}

class RemoteReplyErrors : public ::testing::TestWithParam<ReplyErrorCase> {};

TEST_P(RemoteReplyErrors, Fail) {
  auto result = remote_envelope_data(GetParam().reply, "n1");
  ASSERT_FALSE(result.ok());
  if (GetParam().error.code == "json_decode_failed") {
    EXPECT_EQ(result.error().code, "json_decode_failed");
    // The reader's own text, after the node that sent the reply.
    EXPECT_TRUE(starts_with(result.error().message, "reply of the remote kelv-engine on n1 is not JSON: "))
        << result.error().message;
    EXPECT_GT(result.error().message.size(), std::string("reply of the remote kelv-engine on n1 is not JSON: ").size());
  } else {
    EXPECT_EQ(result.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteReplyErrors,
    ::testing::Values(
        ReplyErrorCase{"ok_as_string",
                       R"({"ok":"true","data":{}})",
                       {"remote_engine_error", "remote engine returned error"}},
        ReplyErrorCase{"error_message",
                       R"({"ok":false,"error":{"code":"x","message":"it broke","detail":{}}})",
                       {"remote_engine_error", "it broke"}},
        ReplyErrorCase{"error_message_not_text",
                       R"({"ok":false,"error":{"message":7}})",
                       {"remote_engine_error", "remote engine returned error"}},
        ReplyErrorCase{
            "not_an_object", "[true]", {"remote_engine_error", "remote engine returned error"}},
        ReplyErrorCase{"empty", "", {"json_decode_failed", ""}},
        ReplyErrorCase{
            "not_json", "bash: kelv-engine: command not found\n", {"json_decode_failed", ""}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- in-process -----------------------------------------------------------------

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "docker");
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"PATH", testing::fakes_dir() + "/ssh:" + testing::fakes_dir() + ":/usr/bin:/bin"},
        {"FAKE_DOCKER_STATE", (dir_ / "docker").string()},
        {"FAKE_SSH_LOG", (dir_ / "ssh.log").string()},
        {"HOME", (dir_ / "home").string()}});
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    testing::stop_fake_docker_servers(dir_ / "docker");
  }
  std::vector<Json> docker_calls() const {
    return testing::read_json_lines(dir_ / "docker/calls.log");
  }

  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

TEST_F(InProcess, LocalNodeRunsTheLauncherHere) {
  auto result = execute_engine_on_node(
      {"local", " LOCALHOST ", std::nullopt, std::nullopt},
      {"ray", "start-head", "--name", "h1", "--image", "ray:1", "--node-ip", "127.0.0.1", "--port",
       std::to_string(testing::unused_local_port()), "--timeout-secs", "1"},
      false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_EQ((*result)["component"], "ray_head");
  EXPECT_EQ((*result)["name"], "h1");
  // Nothing listens on the Ray port: started, not ready in time.
  EXPECT_EQ((*result)["status"], "starting");
  ASSERT_EQ(docker_calls().size(), 1u);
  EXPECT_EQ(docker_calls()[0]["argv"][0], "run");
  EXPECT_FALSE(fs::exists(dir_ / "ssh.log"));
}

TEST_F(InProcess, DryRunForARemoteNodeNeverStartsSsh) {
  auto result = execute_engine_on_node(
      {"far", "127.0.0.4", std::string("ops"), std::nullopt},
      {"ray", "start-worker", "--name", "w1", "--image", "ray:1", "--node-ip", "127.0.0.4",
       "--head-address", "127.0.0.2:7000", "--dry-run"},
      true, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_EQ((*result)["status"], "planned");
  EXPECT_EQ((*result)["dry_run"], true);
  EXPECT_FALSE(fs::exists(dir_ / "ssh.log"));
  EXPECT_TRUE(docker_calls().empty());
}

TEST_F(InProcess, SglangNodeRunsInProcessOnly) {
  auto result = execute_engine_on_node(
      {"local", "", std::nullopt, std::nullopt},
      {"sglang", "start-node", "--name", "s1", "--image", "sglang:1", "--model-path", "/models/m",
       "--api-port", "18123", "--gpu-devices", "0", "--dry-run"},
      false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_EQ((*result)["component"], "sglang_node");
}

TEST_F(InProcess, UnknownCommandsAndLauncherErrors) {
  const ClusterNodeRow local{"local", "127.0.0.1", std::nullopt, std::nullopt};
  const EngineError unsupported{"unsupported_internal_command",
                                "unsupported internal engine command"};
  for (const auto& words : std::vector<std::vector<std::string>>{{},
                                                                 {"ray"},
                                                                 {"ray", "start-HEAD"},
                                                                 {"Ray", "start-head"},
                                                                 {"service", "replica-start"}}) {
    auto result = execute_engine_on_node(local, words, false, kLimit);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), unsupported) << ::testing::PrintToString(words);
  }
  auto missing = execute_engine_on_node(local, {"ray", "start-head", "--name", "h1"}, false, kLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), EngineError::make("missing_image", "--image is required"));
}

TEST_F(InProcess, LocalRemovalIgnoresOnlyAMissingContainer) {
  const ClusterNodeRow local{"local", "127.0.0.1", std::nullopt, std::nullopt};
  EXPECT_TRUE(remove_container_on_node(local, "gone", kLimit).ok());
  write_file(dir_ / "docker/scenario.json", R"({"containers": {"c1": ["running"]}})");
  EXPECT_TRUE(remove_container_on_node(local, "c1", kLimit).ok());
  write_file(
      dir_ / "docker/scenario.json",
      R"({"overrides": [{"match": ["rm", "-f"], "exit": 1, "stderr": "Cannot connect to the Docker daemon\n"},
                        {"match": ["inspect"], "exit": 1, "stderr": "Cannot connect to the Docker daemon\n"}]})");
  auto broken = remove_container_on_node(local, "c2", kLimit);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(),
            EngineError::make("docker_rm_failed",
                              "docker rm -f c2 failed: Cannot connect to the Docker daemon"));
  auto calls = docker_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2]["argv"], Json({"rm", "-f", "c2"}));
  // Before the removal counts as failed, the container is looked for.
  EXPECT_EQ(calls[3]["argv"], Json({"inspect", "--format", "{{.Id}}", "c2"}));
}

// Reading the ssh route from the user's configuration is part of a node
// step: a "Match exec" there that never ends leaves each step its own limit,
// at which it ends as a step whose node never answered.
struct SlowRouteCase {
  const char* label;
  Result<void> (*step)(const ClusterNodeRow& node, NodeStepLimit limit);
  EngineError error;
};

void PrintTo(const SlowRouteCase& c, std::ostream* os) { *os << c.label; }

class SlowRoute : public InProcess, public ::testing::WithParamInterface<SlowRouteCase> {};

TEST_P(SlowRoute, StepEndsAtItsLimit) {
  const fs::path never = dir_ / "never";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  // Nobody ever opens the FIFO for writing: the exec blocks for good.
  write_file(dir_ / "ssh_config", "Match exec \"cat " + never.string() + "\"\n  Port 1\n");
  const ScopedEnv config("FAKE_SSH_CONFIG", (dir_ / "ssh_config").string());
  const auto result = GetParam().step({"node-x", "127.0.0.4", std::nullopt, std::nullopt}, NodeStepLimit(2));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);
  // The limit ran out while the route was read: no session was started.
  EXPECT_FALSE(fs::exists(dir_ / "ssh.log"));
  const auto left = testing::wait_until_no_process_names(never.string(), std::chrono::seconds(30));
  EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowRoute,
    ::testing::Values(
        SlowRouteCase{"engine_step",
                      [](const ClusterNodeRow& node, NodeStepLimit limit) -> Result<void> {
                        KELV_CHECK(execute_engine_on_node(node, {"ray", "start-head"}, false, limit));
                        return Ok{};
                      },
                      {"remote_engine_command_timed_out",
                       "remote kelv-engine command on node-x gave no answer within 2 s"}},
        SlowRouteCase{"check",
                      [](const ClusterNodeRow& node, NodeStepLimit limit) {
                        return run_remote_check(node.host, node.ssh_user, "true", "c", "m", limit);
                      },
                      {"c", "m: no answer within 2 s"}},
        SlowRouteCase{"container_step",
                      [](const ClusterNodeRow& node, NodeStepLimit limit) {
                        return run_remote_container_step(node.host, node.ssh_user, {"docker", "run", "-d", "x"},
                                                         "x", "c", "m", limit);
                      },
                      {"c", "m: no answer within 2 s"}},
        SlowRouteCase{"removal",
                      [](const ClusterNodeRow& node, NodeStepLimit limit) {
                        return remove_container_on_node(node, "c1", limit);
                      },
                      {"remote_docker_rm_failed", "remote docker rm -f c1 failed on node-x: no answer within 2 s"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(InProcess, StopStepInADryRunRunsNothing) {
  auto step = stop_container_step({"far", "127.0.0.4", std::nullopt, std::nullopt},
                                  "kelvm-ray-worker-r-far", "ray_worker", true, kLimit);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(
      json_dump(*step),
      R"({"component":"ray_worker","container_name":"kelvm-ray-worker-r-far","node_id":"far","status":"planned"})");
  EXPECT_FALSE(fs::exists(dir_ / "ssh.log"));
  EXPECT_TRUE(docker_calls().empty());
}

// ---- over ssh to real nodes -------------------------------------------------------

class OverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nodes_.start(dir_.path());
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
    env_.emplace(nodes_.environment());
  }

  ClusterNodeRow node(const std::string& id, const std::string& host) const {
    return ClusterNodeRow{id, host, nodes_.user(), std::nullopt};
  }

  // A stand-in for the node's engine that prints its guard's line (unless
  // `guarded` is false), then `out`, and exits with `code`.
  std::string fake_engine(const std::string& out, int code, bool guarded = true) {
    const fs::path script = dir_ / ("engine-" + std::to_string(scripts_++));
    const std::string guard_line = guarded ? "echo " + shell_quote(std::string(kNodeStepGuardedLine)) + "\n" : "";
    write_file(script, "#!/bin/sh\n" + guard_line + "printf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::all);
    return script.string();
  }

  std::vector<std::string> ray_head(const std::vector<std::string>& extra = {"--dry-run"}) const {
    std::vector<std::string> words{"ray",     "start-head", "--name",    "kelvm-ray-head-r1-a",
                                   "--image", "ray:1",      "--node-ip", "127.0.0.2"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  TempDir dir_;
  SshNodes nodes_;
  std::optional<ScopedEnv> env_;
  int scripts_ = 0;
};

TEST_F(OverSsh, DryRunRayHeadRunsTheEngineOnTheNode) {
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head(), false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_EQ((*result)["status"], "planned");
  EXPECT_EQ((*result)["component"], "ray_head");
  EXPECT_EQ((*result)["name"], "kelvm-ray-head-r1-a");

  auto calls = nodes_.ssh_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0]["argv"],
      Json({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
            "ServerAliveCountMax=4", "-o", "StrictHostKeyChecking=accept-new", "-o",
            "ControlMaster=no", "-o", "ControlPath=none", "-o", "ControlPersist=no", "--",
            nodes_.user() + "@127.0.0.2", "sh", "-lc", testing::node_step_script(ray_head())}));
}

TEST_F(OverSsh, RealStartUsesThatNodesDocker) {
  auto result = execute_engine_on_node(
      node("node-b", SshNodes::kNodeB),
      {"ray", "start-worker", "--name", "w1", "--image", "ray:1", "--node-ip", "127.0.0.5",
       "--head-address", "127.0.0.2:7000", "--timeout-secs", "5"},
      false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_EQ((*result)["status"], "running") << result->dump();
  auto argvs = nodes_.docker_argvs(SshNodes::kNodeB);
  ASSERT_FALSE(argvs.empty());
  EXPECT_EQ(argvs[0][0], "run");
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kLocal).empty());
}

TEST_F(OverSsh, EmptyValueReachesTheNodeAsAnEmptyWord) {
  auto result =
      execute_engine_on_node(node("node-a", SshNodes::kNodeA),
                             {"vllm", "start-distributed", "--name", "d1", "--image", "vllm:1",
                              "--model-path", "/models/m", "--ray-address", "127.0.0.2:9001",
                              "--gpu-devices", "0,1", "--served-model-name", "", "--dry-run"},
                             false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  // The server words inside the container carry the empty name as ''.
  EXPECT_TRUE(ends_with((*result)["vllm_command"].get<std::string>(),
                        " --served-model-name '' --tensor-parallel-size 2"))
      << result->dump();
}

TEST_F(OverSsh, ReplyLongerThanFourThousandCharacters) {
  const std::string model_path = "/models/" + std::string(5000, 'm');
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA),
                                       ray_head({"--model-path", model_path, "--dry-run"}), false, kLimit);
  ASSERT_TRUE(result.ok()) << describe(result.error());
  EXPECT_NE((*result)["shell_command"].get<std::string>().find(model_path), std::string::npos);
}

// The node's engine prints its failure envelope and writes nothing to
// standard error: its code and message are the reason the caller gets.
struct NodeFailureCase {
  const char* label;
  std::vector<std::string> words;
  std::string reason;
};

void PrintTo(const NodeFailureCase& c, std::ostream* os) { *os << c.label; }

class NodeEngineFailure : public OverSsh, public ::testing::WithParamInterface<NodeFailureCase> {};

TEST_P(NodeEngineFailure, CarriesTheNodesCodeAndMessage) {
  nodes_.write_docker_scenario(
      SshNodes::kNodeA,
      R"({"run":{"containers":{"w1":{"exit":125,"stderr":"docker: Error response from daemon: could not select device driver\n"}}}})");
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA), GetParam().words, false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::make("remote_engine_command_failed",
                                              "remote kelv-engine command failed on node-a: " + GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NodeEngineFailure,
    ::testing::Values(
        NodeFailureCase{"missing_option", {"ray", "start-head", "--name", "h"}, "missing_image: --image is required"},
        NodeFailureCase{"docker_run_refused",
                        {"ray", "start-worker", "--name", "w1", "--image", "ray:1", "--node-ip", "127.0.0.5",
                         "--head-address", "127.0.0.2:7000", "--timeout-secs", "5"},
                        "docker_run_failed: docker run failed: docker: Error response from daemon: could not "
                        "select device driver"},
        NodeFailureCase{"fixed_label_from_the_input",
                        {"ray", "start-head", "--name", "h", "--image", "ray:1", "--node-ip", "127.0.0.2",
                         "--input-json", R"({"labels":{"kelvm.managed=false":"x"}})"},
                        "invalid_label_name: label name must not hold \"=\": kelvm.managed=false"},
        NodeFailureCase{"fixed_variable_from_the_input",
                        {"vllm", "start-distributed", "--name", "d1", "--image", "vllm:1", "--model-path",
                         "/models/m", "--ray-address", "127.0.0.2:9001", "--gpu-devices", "0", "--input-json",
                         R"({"environment":{"RAY_ADDRESS=9.9.9.9:1":"z"}})"},
                        "invalid_environment_name: environment variable name must not hold \"=\": "
                        "RAY_ADDRESS=9.9.9.9:1"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(OverSsh, RefusedInputReachesNoDockerOfTheNode) {
  auto result = execute_engine_on_node(
      node("node-a", SshNodes::kNodeA),
      {"ray", "start-head", "--name", "h", "--image", "ray:1", "--node-ip", "127.0.0.2", "--replace",
       "--input-json", R"({"environment":{"A":"x\u0000y"}})"},
      false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "remote kelv-engine command failed on node-a: invalid_argument_nul: argument contains a NUL character");
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
}

TEST_F(OverSsh, SglangNodeIsNotACommandOfTheNodesEngine) {
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA),
                                       {"sglang", "start-node", "--name", "s", "--dry-run"}, false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_engine_command_failed");
  // The node's engine refused it before anything ran: no lock, no docker.
  EXPECT_NE(result.error().message.find("comes only before a node step"), std::string::npos)
      << result.error().message;
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
}

TEST_F(OverSsh, UnreachableNodeNamesTheNode) {
  auto result = execute_engine_on_node(node("node-x", SshNodes::kUnreachable), ray_head(), false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_engine_command_failed");
  EXPECT_TRUE(starts_with(result.error().message, "remote kelv-engine command failed on node-x: "))
      << result.error().message;
  EXPECT_NE(result.error().message.find("Connection refused"), std::string::npos)
      << result.error().message;
}

TEST_F(OverSsh, RepliesOfOtherEngines) {
  ScopedEnv ok_string({{"KELV_ENGINE_REMOTE_BIN", fake_engine(R"({"ok":"true","data":{}})", 0)}});
  auto as_string = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head(), false, kLimit);
  ASSERT_FALSE(as_string.ok());
  EXPECT_EQ(as_string.error(),
            EngineError::make("remote_engine_error", "remote engine returned error"));

  ScopedEnv no_data({{"KELV_ENGINE_REMOTE_BIN", fake_engine(R"(banner line
{"ok":true})",
                                                            0)}});
  auto empty = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head(), false, kLimit);
  ASSERT_TRUE(empty.ok()) << describe(empty.error());
  EXPECT_EQ(*empty, Json::object());
}

// What the caller makes of a node's engine that does not guard its step:
// one from before the guard refuses the guard's words as no command of its
// own (its usage error), one that runs the step without them answers without
// the guard's line; either must be updated. A guard that could not guard
// says why, and the step did not begin.
struct UnguardedReplyCase {
  const char* label;
  std::string out;
  int exit_code;
  bool guard_line;
  EngineError expected;
};

void PrintTo(const UnguardedReplyCase& c, std::ostream* os) { *os << c.label; }

const EngineError kOutdated = EngineError::make(
    "node_engine_outdated", "the kelv-engine on node-a does not guard node steps and must be updated before steps run there");

class UnguardedReply : public OverSsh, public ::testing::WithParamInterface<UnguardedReplyCase> {};

TEST_P(UnguardedReply, IsRefusedNamingTheNode) {
  const auto& c = GetParam();
  ScopedEnv remote_bin({{"KELV_ENGINE_REMOTE_BIN", fake_engine(c.out, c.exit_code, c.guard_line)}});
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head(), false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, UnguardedReply,
    ::testing::Values(
        UnguardedReplyCase{"from_before_the_guard",
                           R"({"ok":false,"error":{"code":"invalid_args","message":"usage: kelv-engine <ray start-head>","detail":{}}})",
                           1, false, kOutdated},
        UnguardedReplyCase{"ran_the_step_unguarded", R"({"ok":true,"data":{"status":"planned"}})", 0, false, kOutdated},
        UnguardedReplyCase{"could_not_guard",
                           std::string(kNodeStepUnguardedLine) + "/home/n/.cache/kelvm-node-steps/x.lock: No space left on device",
                           1, false,
                           EngineError::make("node_step_unguarded",
                                             "node step on node-a cannot be guarded, so it did not begin: "
                                             "/home/n/.cache/kelvm-node-steps/x.lock: No space left on device")},
        UnguardedReplyCase{"failed_once_guarded", R"({"ok":false,"error":{"code":"x","message":"m"}})", 1, true,
                           EngineError::make("remote_engine_command_failed",
                                             "remote kelv-engine command failed on node-a: x: m")}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Whatever size of text a node's reply holds (a code, a message, the
// guard's reason), the caller keeps of it what it keeps of any program's
// output, its last 4000 characters: the text goes into the caller's
// envelope and every row's last_error.
const std::string kHugeText = std::string(6000, 'a') + std::string(4000, 'z');
const std::string kKeptText(4000, 'z');

INSTANTIATE_TEST_SUITE_P(
    HugeTexts, UnguardedReply,
    ::testing::Values(
        UnguardedReplyCase{"message", R"({"ok":false,"error":{"code":"x","message":")" + kHugeText + R"("}})", 1,
                           true,
                           EngineError::make("remote_engine_command_failed",
                                             "remote kelv-engine command failed on node-a: x: " + kKeptText)},
        UnguardedReplyCase{"code", R"({"ok":false,"error":{"code":")" + kHugeText + R"(","message":"m"}})", 1, true,
                           EngineError::make("remote_engine_command_failed",
                                             "remote kelv-engine command failed on node-a: " + kKeptText + ": m")},
        UnguardedReplyCase{"message_of_a_reply_that_exited_0",
                           R"({"ok":false,"error":{"code":"x","message":")" + kHugeText + R"("}})", 0, true,
                           EngineError::make("remote_engine_error", kKeptText)},
        UnguardedReplyCase{"reason_it_could_not_guard", std::string(kNodeStepUnguardedLine) + kHugeText, 1, false,
                           EngineError::make("node_step_unguarded",
                                             "node step on node-a cannot be guarded, so it did not begin: " +
                                                 kKeptText)},
        UnguardedReplyCase{"refusal_as_no_node_step",
                           R"({"ok":false,"error":{"code":"not_a_node_step","message":")" + kHugeText + R"("}})",
                           1, false,
                           EngineError::make("remote_engine_command_failed",
                                             "remote kelv-engine command failed on node-a: " + kKeptText)}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A host's engine from before the guard's words came first sends them after
// the step's (and its removals do not fail closed): the node's engine does
// not run such a step, guarded or not, and says that the caller's engine
// must be updated; nothing reaches the node's docker.
struct OlderCallerCase {
  const char* label;
  bool with_moment;
};

void PrintTo(const OlderCallerCase& c, std::ostream* os) { *os << c.label; }

class OlderCaller : public OverSsh, public ::testing::WithParamInterface<OlderCallerCase> {};

TEST_P(OlderCaller, StepIsRefusedBeforeItBegins) {
  std::vector<std::string> script{testing::engine_path(), "ray", "start-worker", "--name", "w1", "--image", "ray:1",
                                  "--node-ip", "127.0.0.5", "--head-address", "127.0.0.2:7000", "--timeout-secs", "5",
                                  std::string(kEndWithStdinFlag)};
  if (GetParam().with_moment) {
    const auto now = command_began_now();
    ASSERT_TRUE(now.has_value());
    script.emplace_back(kCallerBeganFlag);
    script.push_back(command_began_word(*now));
  }
  auto output = run_capture(ssh_cluster_node_command(node("node-b", SshNodes::kNodeB), shell_join(script)),
                            "ssh_unavailable");
  ASSERT_TRUE(output.ok()) << describe(output.error());
  EXPECT_EQ(output->exit_code, 1) << output->stdout_bytes << output->stderr_bytes;
  EXPECT_NE(output->stderr_bytes.find("the calling engine sends the guard's words after the step's"),
            std::string::npos)
      << output->stderr_bytes;
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeB).empty());
}

INSTANTIATE_TEST_SUITE_P(Words, OlderCaller,
                         ::testing::Values(OlderCallerCase{"flag_only", false}, OlderCallerCase{"with_moment", true}),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(OverSsh, DefaultEngineNameAndBareHost) {
  ::unsetenv("KELV_ENGINE_REMOTE_BIN");
  auto result = execute_engine_on_node({"node-a", SshNodes::kNodeA, std::string(), std::nullopt},
                                       ray_head(), false, kLimit);
  // The login user has no kelv-engine on its search path.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_engine_command_failed");
  auto calls = nodes_.ssh_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][17], "127.0.0.2");
  EXPECT_TRUE(starts_with(calls[0]["argv"][20].get<std::string>(), "'kelv-engine --end-with-stdin ray start-head "))
      << calls[0]["argv"];
}

TEST_F(OverSsh, HostBeginningWithADashIsTheDestination) {
  const fs::path marker = dir_ / "proxy-ran";
  const std::string host = "-oProxyCommand=touch " + marker.string();
  auto result =
      execute_engine_on_node({"evil", host, std::nullopt, std::nullopt}, ray_head(), false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_engine_command_failed");
  EXPECT_FALSE(fs::exists(marker));
  auto calls = nodes_.ssh_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][16], "--");
  EXPECT_EQ(calls[0]["argv"][17], host);
}

TEST_F(OverSsh, RemoteRemoval) {
  nodes_.write_docker_scenario(SshNodes::kNodeA, R"({"containers": {"c1": ["running"]}})");
  const auto a = node("node-a", SshNodes::kNodeA);
  EXPECT_TRUE(remove_container_on_node(a, "c1", kLimit).ok());
  // A container that is not there is removed already.
  auto missing = remove_container_on_node(a, "c1", kLimit);
  EXPECT_TRUE(missing.ok()) << describe(missing.error());
  EXPECT_EQ(nodes_.docker_argvs(SshNodes::kNodeA),
            (std::vector<std::vector<std::string>>{{"rm", "-f", "c1"}, {"rm", "-f", "c1"}}));
  // A removal ends by itself too when the node stops answering.
  const Json removal = nodes_.ssh_calls().at(0)["argv"];
  EXPECT_EQ(removal[4], "-o");
  EXPECT_EQ(removal[5], "ServerAliveInterval=15");
  EXPECT_EQ(removal[7], "ServerAliveCountMax=4");

  auto step = stop_container_step(a, "it's", "torchrun", false, kLimit);
  ASSERT_TRUE(step.ok()) << describe(step.error());
  EXPECT_EQ((*step)["status"], "stopped");
  EXPECT_EQ(nodes_.docker_argvs(SshNodes::kNodeA).back(),
            (std::vector<std::string>{"rm", "-f", "it's"}));
}

// A process that runs, neither gone nor a zombie left unreaped.
bool alive(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto state_at = stat.rfind(") ");
  return state_at != std::string::npos && state_at + 2 < stat.size() && stat[state_at + 2] != 'Z';
}

// The step lock of a name is held (here by this test, as a step that has
// just taken it and not yet written its pid, or another removal's own brief
// look at it) while the file still names the pid of a step killed earlier,
// now a process of the user that has nothing to do with any step: the
// removal leaves that process alone.
TEST_F(OverSsh, RemovalSparesAProcessNamedByAStaleLock) {
  nodes_.write_docker_scenario(SshNodes::kNodeA, R"({"containers": {"c1": ["running"]}})");
  auto started = run_capture(
      ssh_target_command(SshNodes::kNodeA, nodes_.user(), "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"),
      "ssh_unavailable");
  ASSERT_TRUE(started.ok() && started->exit_code == 0) << (started.ok() ? started->stderr_bytes : "");
  const pid_t bystander = static_cast<pid_t>(std::stol(trim_ascii(started->stdout_bytes)));
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }
  } end_at_exit{bystander};

  const fs::path locks = dir_ / "node-home" / ".cache" / "kelvm-node-steps";
  fs::create_directories(locks);
  fs::permissions(dir_ / "node-home" / ".cache", fs::perms::all);
  fs::permissions(locks, fs::perms::all);
  const fs::path lock = locks / "c1.lock";
  write_file(lock, std::to_string(bystander) + "\n");
  fs::permissions(lock, fs::perms::all);
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct CloseAtExit {
    int fd;
    ~CloseAtExit() { ::close(fd); }
  } close_at_exit{held};
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(alive(bystander));

  // The lock is never let go: the removal waits half its limit for it, and
  // has the other half for the session, seconds on a loaded machine. It
  // then fails without its docker rm: what holds the lock may still make
  // the container.
  auto removed = remove_container_on_node(node("node-a", SshNodes::kNodeA), "c1", NodeStepLimit{12});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(),
            EngineError::make("node_step_unguarded",
                              "removal of c1 on node-a cannot be guarded, so it was not made: " + lock.string() +
                                  ": the step in flight did not end within 6 s"));
  EXPECT_TRUE(nodes_.docker_argvs(SshNodes::kNodeA).empty());
  EXPECT_TRUE(alive(bystander)) << "the removal signalled a process that holds no step";
}

// Each removal leaves its mark on its node, the latest beginning kept: a
// step sent by a command that began before the latest removal of its
// container does not begin there; one whose command began after it, in
// another boot of the calling host, or that says nothing of its beginning,
// runs. The same on another node (its engine over ssh) and on this host (the
// launcher in-process).
TEST_F(OverSsh, StepBeginsOnlyAfterTheLatestRemovalOfItsContainer) {
  const auto now = command_began_now();
  ASSERT_TRUE(now.has_value()) << "no boot id on this host";
  const std::string name = "kelvm-ray-head-r1-a";
  const std::string refused_note =
      name + " was removed by a command that began after the one that sent this step; the step did not begin";
  struct Where {
    const char* label;
    ClusterNodeRow node;
    fs::path home;
    EngineError refused;
  };
  const Where places[] = {
      {"another_node", node("node-a", SshNodes::kNodeA), dir_ / "node-home",
       EngineError::make("remote_engine_command_failed",
                         "remote kelv-engine command failed on node-a: kelv-engine: " + refused_note)},
      {"this_host", node("here", SshNodes::kLocal), nodes_.local_home(),
       EngineError::make("node_step_superseded", refused_note)},
  };
  for (const auto& where : places) {
    SCOPED_TRACE(where.label);
    ASSERT_TRUE(remove_container_on_node(where.node, name, kLimit, CommandBegan{now->boot_id, 2000}).ok());
    ASSERT_TRUE(remove_container_on_node(where.node, name, kLimit, CommandBegan{now->boot_id, 1000}).ok());
    EXPECT_EQ(testing::read_file(where.home / ".cache" / "kelvm-node-steps" / (name + ".removed")),
              now->boot_id + " 2000\n");

    struct Case {
      const char* label;
      std::optional<CommandBegan> began;
      bool begins;
    };
    const Case cases[] = {
        {"began_before_the_latest_removal", CommandBegan{now->boot_id, 1500}, false},
        {"began_after_it", CommandBegan{now->boot_id, 2500}, true},
        {"another_boot", CommandBegan{"00000000-0000-0000-0000-000000000000", 1500}, true},
        {"says_nothing", std::nullopt, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto result = execute_engine_on_node(where.node, ray_head(), false, kLimit, c.began);
      if (c.begins) {
        ASSERT_TRUE(result.ok()) << describe(result.error());
        EXPECT_EQ((*result)["status"], "planned");
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), where.refused);
      }
    }
  }
}

// A removal's mark that cannot be read, or that holds no moment of a
// command, cannot say whether the step was superseded: the step does not
// begin, on another node as on this host, and the error names the mark.
struct UnreadableMarkCase {
  const char* label;
  // Makes the mark at the path.
  void (*make)(const fs::path& mark);
  const char* reason;
};

void PrintTo(const UnreadableMarkCase& c, std::ostream* os) { *os << c.label; }

class UnreadableMark : public OverSsh, public ::testing::WithParamInterface<UnreadableMarkCase> {};

TEST_P(UnreadableMark, StepDoesNotBegin) {
  const auto now = command_began_now();
  ASSERT_TRUE(now.has_value()) << "no boot id on this host";
  const std::string name = "kelvm-ray-head-r1-a";
  const std::pair<ClusterNodeRow, fs::path> places[] = {
      {node("node-a", SshNodes::kNodeA), dir_ / "node-home"},
      {node("here", SshNodes::kLocal), nodes_.local_home()},
  };
  for (const auto& [where, home] : places) {
    SCOPED_TRACE(where.id);
    const fs::path folder = home / ".cache" / "kelvm-node-steps";
    fs::create_directories(folder);
    fs::permissions(home / ".cache", fs::perms::all);
    fs::permissions(folder, fs::perms::all);
    const fs::path mark = folder / (name + ".removed");
    GetParam().make(mark);
    auto result = execute_engine_on_node(where, ray_head(), false, kLimit, now);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), EngineError::make("node_step_unguarded", "node step on " + where.id +
                                                                           " cannot be guarded, so it did not "
                                                                           "begin: " +
                                                                           mark.string() + ": " + GetParam().reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, UnreadableMark,
    ::testing::Values(
        UnreadableMarkCase{"holds_no_moment",
                           [](const fs::path& mark) {
                             write_file(mark, "not a moment\n");
                             fs::permissions(mark, fs::perms::all);
                           },
                           "the removal's mark holds no moment of a command"},
        UnreadableMarkCase{"is_a_folder",
                           [](const fs::path& mark) {
                             fs::create_directories(mark);
                             fs::permissions(mark, fs::perms::all);
                           },
                           "the removal's mark cannot be read: Is a directory (os error 21)"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The node's user is not root, and the folder of the steps' locks and marks
// may hold what a run as root left there (under sudo): a lock or a mark that
// user cannot open guards nothing, so the step does not begin, and the error
// names the file. A mark that cannot be opened is no missing mark.
struct NodeUserLockedOutCase {
  const char* label;
  const char* file;  // the step's file the error names: ".lock" or ".removed"
  // Root's file, only root may read or write it, in a folder open to all;
  // otherwise root's folder, which others may only read, without the file.
  bool root_file;
  const char* reason;
};

void PrintTo(const NodeUserLockedOutCase& c, std::ostream* os) { *os << c.label; }

class NodeUserLockedOut : public OverSsh, public ::testing::WithParamInterface<NodeUserLockedOutCase> {};

TEST_P(NodeUserLockedOut, StepDoesNotBegin) {
  if (::geteuid() != 0 || nodes_.user() == "root") {
    GTEST_SKIP() << "needs root here and another user on the node";
  }
  const auto now = command_began_now();
  ASSERT_TRUE(now.has_value()) << "no boot id on this host";
  const fs::path cache = dir_ / "node-home" / ".cache";
  const fs::path folder = cache / "kelvm-node-steps";
  const fs::path file = folder / (std::string("kelvm-ray-head-r1-a") + GetParam().file);
  constexpr fs::perms kRootsReadByAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(folder);
  for (const fs::path& made : {cache, folder}) {
    ASSERT_EQ(::chown(made.c_str(), 0, 0), 0);
    fs::permissions(made, kRootsReadByAll);
  }
  if (GetParam().root_file) {
    fs::permissions(folder, fs::perms::all);
    write_file(file, "");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head(), false, kLimit, now);
  ASSERT_FALSE(result.ok()) << "the step began unguarded";
  EXPECT_EQ(result.error(), EngineError::make("node_step_unguarded",
                                              "node step on node-a cannot be guarded, so it did not begin: " +
                                                  file.string() + ": " + GetParam().reason));
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, NodeUserLockedOut,
    ::testing::Values(NodeUserLockedOutCase{"folder_of_root", ".lock", false, "Permission denied (os error 13)"},
                      NodeUserLockedOutCase{"lock_of_root", ".lock", true, "Permission denied (os error 13)"},
                      NodeUserLockedOutCase{"mark_of_root", ".removed", true,
                                            "the removal's mark cannot be read: Permission denied (os error 13)"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(OverSsh, RemoteRemovalOnABrokenDocker) {
  nodes_.write_docker_scenario(
      SshNodes::kNodeB,
      R"({"overrides": [{"match": ["rm"], "exit": 1, "stderr": "Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n"},
                        {"match": ["inspect"], "exit": 1, "stderr": "Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n"}]})");
  auto result = remove_container_on_node(node("node-b", SshNodes::kNodeB), "c1", kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            EngineError::make("remote_docker_rm_failed",
                              "remote docker rm -f c1 failed on node-b: Cannot connect to "
                              "the Docker daemon at unix:///var/run/docker.sock"));
  EXPECT_TRUE(nodes_.docker_calls(SshNodes::kNodeA).empty());
}

// The node removed the container but its answer was lost (the session's
// command was killed right after docker): the container is gone, so the
// removal succeeded. One still there after such an answer is a failure.
TEST_F(OverSsh, RemoteRemovalWhoseAnswerIsLostLooksForTheContainer) {
  const auto a = node("node-a", SshNodes::kNodeA);
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed);
    Json rule = {{"match", {"rm", "-f"}}, {"kill_group_after", "KILL"}};
    if (removed) rule["passthrough"] = true;
    nodes_.write_docker_scenario(SshNodes::kNodeA,
                                 Json{{"containers", {{"c1", {"running"}}}}, {"overrides", {rule}}}.dump());
    fs::remove(nodes_.docker_state(SshNodes::kNodeA) / "state.json");
    auto result = remove_container_on_node(a, "c1", kLimit);
    const auto argvs = nodes_.docker_argvs(SshNodes::kNodeA);
    ASSERT_GE(argvs.size(), 2u);
    EXPECT_EQ(argvs[argvs.size() - 2], (std::vector<std::string>{"rm", "-f", "c1"}));
    EXPECT_EQ(argvs.back(), (std::vector<std::string>{"inspect", "--format", "{{.Id}}", "c1"}));
    if (removed) {
      EXPECT_TRUE(result.ok()) << describe(result.error());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, "remote_docker_rm_failed");
      EXPECT_TRUE(starts_with(result.error().message, "remote docker rm -f c1 failed on node-a"))
          << result.error().message;
    }
  }
}

// A removal whose session ends before it has guarded anything (here the
// node's login shell killed once, as a dropped connection ends it): the
// container not being there does not make it removed while a step still
// holds its lock, or while the removal's mark is not on the node (a step
// sent earlier could still begin). Once the removal went through and only
// its answer was lost, the container that is gone is removed.
struct LostRemovalCase {
  const char* label;
  // The session that dies: the removal's own, or none.
  bool removal_session_dies;
  // A step holds the container's lock all along.
  bool step_in_flight;
  bool removed;
};

void PrintTo(const LostRemovalCase& c, std::ostream* os) { *os << c.label; }

class LostRemoval : public OverSsh, public ::testing::WithParamInterface<LostRemovalCase> {};

TEST_P(LostRemoval, IsDoneOnlyWhenGuarded) {
  const auto& c = GetParam();
  const auto now = command_began_now();
  ASSERT_TRUE(now.has_value()) << "no boot id on this host";
  const fs::path home = dir_ / "node-home";
  const fs::path locks = home / ".cache" / "kelvm-node-steps";
  fs::create_directories(locks);
  fs::permissions(home / ".cache", fs::perms::all);
  fs::permissions(locks, fs::perms::all);
  const fs::path lock = locks / "c1.lock";
  write_file(lock, "");
  fs::permissions(lock, fs::perms::all);
  const UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  if (c.step_in_flight) {
    // The removal's mark is there: only the step in flight is left to tell.
    write_file(locks / "c1.removed", now->boot_id + " " + std::to_string(now->nanos) + "\n");
    fs::permissions(locks / "c1.removed", fs::perms::all);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  }

  const fs::path triggers = dir_ / "triggers";
  fs::create_directories(triggers);
  fs::permissions(triggers, fs::perms::all);
  const fs::path trigger = triggers / "end-the-next-session";
  if (c.removal_session_dies) write_file(trigger, "");
  write_file(home / ".profile", testing::read_file(home / ".profile") + "if [ -e " +
                                    shell_quote(trigger.string()) + " ]; then rm -f " +
                                    shell_quote(trigger.string()) + "; kill -KILL $$; fi\n");
  Json scenario = {{"containers", Json::object()}};
  if (!c.removal_session_dies) {
    scenario["containers"]["c1"] = {"running"};
    scenario["overrides"] = Json::array({{{"match", {"rm", "-f"}}, {"kill_group_after", "KILL"}, {"passthrough", true}}});
  }
  nodes_.write_docker_scenario(SshNodes::kNodeA, scenario.dump());

  auto result = remove_container_on_node(node("node-a", SshNodes::kNodeA), "c1", NodeStepLimit{60}, now);
  EXPECT_FALSE(fs::exists(trigger));
  if (c.removed) {
    EXPECT_TRUE(result.ok()) << describe(result.error());
  } else {
    ASSERT_FALSE(result.ok()) << "a removal that guarded nothing answered done";
    EXPECT_EQ(result.error().code, "remote_docker_rm_failed") << describe(result.error());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LostRemoval,
    ::testing::Values(LostRemovalCase{"ended_with_a_step_in_flight", true, true, false},
                      LostRemovalCase{"ended_before_the_mark", true, false, false},
                      LostRemovalCase{"answer_lost_after_the_removal", false, false, true}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A removal whose docker never answers, here or on a node: the look for the
// container that follows a failed removal has only what is left of the
// removal's limit, so at the limit the removal fails without it.
TEST_F(OverSsh, RemovalAndTheLookAfterItShareTheLimit) {
  const testing::LetGoAtEnd release(dir_ / "release");
  for (const char* address : {SshNodes::kLocal, SshNodes::kNodeA}) {
    SCOPED_TRACE(address);
    nodes_.write_docker_scenario(address, Json{{"overrides",
                                                {{{"match", {"rm", "-f"}},
                                                  {"wait_for_file", release.file.string()},
                                                  {"wait_timeout", 300}}}}}
                                              .dump());
    // Long enough for the session to reach the node's docker on a loaded
    // machine; the docker rm never answers, so the removal ends at it.
    auto result = remove_container_on_node(node("n", address), "c1", NodeStepLimit(8));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), address == std::string(SshNodes::kLocal)
                                  ? EngineError::make("docker_rm_failed", "docker rm -f c1 failed: no answer within 8 s")
                                  : EngineError::make("remote_docker_rm_failed",
                                                      "remote docker rm -f c1 failed on n: no answer within 8 s"));
    EXPECT_EQ(nodes_.docker_argvs(address), (std::vector<std::vector<std::string>>{{"rm", "-f", "c1"}}));
  }
}

// A node whose engine never answers while its connection lives: the step
// ends at its limit, as a lost reply naming the node.
TEST_F(OverSsh, StepThatNeverAnswersEndsAtItsLimit) {
  const fs::path script = dir_ / "engine-hangs";
  const fs::path never = dir_ / "never";
  ASSERT_EQ(::mkfifo(never.c_str(), 0666), 0);
  fs::permissions(never, fs::perms::all);
  // Nobody ever writes to the FIFO: the node's engine blocks for good.
  write_file(script, "#!/bin/sh\nexec cat " + shell_quote(never.string()) + "\n");
  fs::permissions(script, fs::perms::all);
  ScopedEnv remote_bin({{"KELV_ENGINE_REMOTE_BIN", script.string()}});
  auto result = execute_engine_on_node(node("node-a", SshNodes::kNodeA), ray_head({}), false,
                                       NodeStepLimit(2));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::make("remote_engine_command_timed_out",
                                              "remote kelv-engine command on node-a gave no answer "
                                              "within 2 s"));
  // The same bound for a check.
  auto check = run_remote_check(SshNodes::kNodeA, nodes_.user(), "exec cat " + shell_quote(never.string()),
                                "c", "m", NodeStepLimit(1));
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), EngineError::make("c", "m: no answer within 1 s"));
}

TEST_F(OverSsh, RemoteRemovalOnAnUnreachableNode) {
  auto result =
      stop_container_step(node("node-x", SshNodes::kUnreachable), "c1", "ray_head", false, kLimit);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "remote_docker_rm_failed");
  EXPECT_TRUE(starts_with(result.error().message, "remote docker rm -f c1 failed on node-x"))
      << result.error().message;
}

TEST_F(OverSsh, RemoteChecks) {
  EXPECT_TRUE(run_remote_check(SshNodes::kNodeA, nodes_.user(), "docker info >/dev/null",
                               "docker_check_failed", "docker is not usable", kLimit)
                  .ok());
  // A single quote reaches the node's shell intact.
  auto quoted = run_remote_check(SshNodes::kNodeB, nodes_.user(), "echo \"it's $HOME\" >&2; exit 3",
                                 "check_failed", "the check failed", kLimit);
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error(), EngineError::make("check_failed", "the check failed: it's " +
                                                                  (dir_ / "node-home").string()));
  auto stdout_only =
      run_remote_check(SshNodes::kNodeA, nodes_.user(), "echo out; exit 1", "c", "m", kLimit);
  ASSERT_FALSE(stdout_only.ok());
  EXPECT_EQ(stdout_only.error(), EngineError::make("c", "m: out"));
  auto silent = run_remote_check(SshNodes::kNodeA, nodes_.user(), "exit 1", "c", "m", kLimit);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), EngineError::make("c", "m"));
  auto unreachable = run_remote_check(SshNodes::kUnreachable, std::nullopt, "true", "c", "m", kLimit);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(starts_with(unreachable.error().message, "m: ")) << unreachable.error().message;
}

}  // namespace
}  // namespace kelv
