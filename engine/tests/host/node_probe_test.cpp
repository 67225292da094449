#include "host/node_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/gpu_topology.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::read_json_lines;
using testing::RunSpec;
using testing::SshServer;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSshClient = "/usr/bin/ssh";

std::string ssh_fakes_dir() { return testing::fakes_dir() + "/ssh"; }

// The program on the node is bounded by its own clock too, a little beyond
// the limit here (connect time-out plus margin).
std::vector<std::string> ssh_words(const std::string& timeout, const std::string& target, int margin = 30) {
  const std::string node_limit = std::to_string(std::stoi(timeout) + margin + 5);
  return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=" + timeout, "-o", "ServerAliveInterval=15", "-o",
          "ServerAliveCountMax=4", "-o", "StrictHostKeyChecking=accept-new", "-o", "ControlMaster=no", "-o",
          "ControlPath=none", "-o", "ControlPersist=no", "--", target, "timeout", "-k", "5", node_limit,
          "nvidia-smi", smi_short_query(), std::string(kSmiFormat)};
}

// A directory for the control sockets of a user's configuration (a socket
// path must fit in 108 bytes: a short one of its own; empty when it could not
// be made). At the end every process naming it or the configuration is
// killed and the directory removed, whatever the test saw.
struct MastersDir {
  fs::path path;
  std::string config;
  explicit MastersDir(const fs::path& config_path) : config(config_path.string()) {
    char masters_template[] = "/tmp/kelv-cm-XXXXXX";
    if (::mkdtemp(masters_template) != nullptr) path = masters_template;
  }
  MastersDir(const MastersDir&) = delete;
  MastersDir& operator=(const MastersDir&) = delete;
  ~MastersDir() {
    if (path.empty()) return;
    for (const auto& text : {config, path.string()}) {
      for (const auto& entry : testing::processes_naming(text)) ::kill(std::stoi(entry), SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ---- over ssh to a real server ----------------------------------------------

class NodeProbeOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login user reads the scenario and writes the call log.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    write_file(dir_ / "remote-smi.log", "");
    fs::permissions(dir_ / "remote-smi.log", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    set_remote_scenario(
        R"({"rows": "0, NVIDIA H100, 81559, 80000, [N/A], 7 %, 550.54, 9.0\r\n1, NVIDIA H100, 81559, 81559, 0, 0, 550.54, 9.0\r\n"})");
    std::string why = server_.start(dir_ / "sshd", {"PATH=" + testing::fakes_dir() + ":/usr/bin:/bin",
                                                    "FAKE_NVIDIA_SMI_SCENARIO=" + (dir_ / "remote-smi.json").string(),
                                                    "FAKE_NVIDIA_SMI_LOG=" + (dir_ / "remote-smi.log").string()});
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
  }

  void set_remote_scenario(const std::string& json) { write_file(dir_ / "remote-smi.json", json); }

  testing::EngineRun probe(const std::vector<std::string>& options, const fs::path& ssh_config = {},
                           std::optional<std::chrono::milliseconds> engine_limit = {}) {
    std::vector<std::string> words{"cluster", "node-probe"};
    words.insert(words.end(), options.begin(), options.end());
    RunSpec spec;
    spec.time_limit = engine_limit;
    spec.path_prepend = {ssh_fakes_dir()};
    spec.env = {{"FAKE_SSH_CONFIG", (ssh_config.empty() ? server_.ssh_config() : ssh_config).string()},
                {"FAKE_SSH_LOG", (dir_ / "ssh.log").string()}};
    return testing::run_engine(words, spec);
  }

  TempDir dir_;
  SshServer server_;
};

TEST_F(NodeProbeOverSsh, OnlineNodeReportsTheRemoteGpus) {
  const std::string target = server_.user() + "@127.0.0.2";
  auto run = probe({"--host", "127.0.0.2", "--ssh-user", server_.user(), "--rdma-host=10.0.0.5"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const std::string gib = "79.65";  // 81559 / 1024 = 79.647
  EXPECT_EQ(run.out,
            R"({"ok":true,"version":"0.1.0","data":{"host":"127.0.0.2","ssh_user":")" + server_.user() +
                R"(","rdma_host":"10.0.0.5","status":"online","reachable":true,"gpus":[)"
                R"({"index":0,"name":"NVIDIA H100","memory_total_mib":81559,"memory_free_mib":80000,)"
                R"("memory_used_mib":1559,"memory_total_gib":)" + gib + R"(,"utilization_gpu_percent":7},)"
                R"({"index":1,"name":"NVIDIA H100","memory_total_mib":81559,"memory_free_mib":81559,)"
                R"("memory_used_mib":0,"memory_total_gib":)" + gib + R"(,"utilization_gpu_percent":0}],)"
                R"("gpu_count":2,"driver_version":"550.54","source":"ssh+nvidia-smi"}})"
                "\n");

  auto calls = read_json_lines(dir_ / "ssh.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json(ssh_words("5", target)));

  // The program ran on the node as the login user, with the short query.
  auto remote = read_json_lines(dir_ / "remote-smi.log");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["argv"], nlohmann::json({smi_short_query(), std::string(kSmiFormat)}));
  EXPECT_EQ(remote[0]["user"], server_.user());

  // accept-new recorded the unknown host key on first contact.
  ASSERT_TRUE(fs::exists(server_.known_hosts()));
  EXPECT_NE(testing::read_file(server_.known_hosts()).find("[127.0.0.2]:" + std::to_string(server_.port())),
            std::string::npos);
}

TEST_F(NodeProbeOverSsh, EmptyUserMeansTheBareHost) {
  auto run = probe({"--host", "127.0.0.2", "--ssh-user", "", "--connect-timeout", "3"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["status"], "online");
  EXPECT_TRUE(run.data()["ssh_user"].is_null());
  EXPECT_TRUE(run.data()["rdma_host"].is_null());
  EXPECT_EQ(run.data()["gpu_count"], 2);
  auto calls = read_json_lines(dir_ / "ssh.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json(ssh_words("3", "127.0.0.2")));
}

TEST_F(NodeProbeOverSsh, RemoteRowsWithoutUsableDataGiveZeroGpus) {
  set_remote_scenario(R"({"short": "1, short row\n, empty index, 1, 1, 1\n"})");
  auto run = probe({"--host", "127.0.0.2"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["status"], "online");
  EXPECT_EQ(run.data()["gpus"], nlohmann::json::array());
  EXPECT_EQ(run.data()["gpu_count"], 0);
  EXPECT_TRUE(run.data()["driver_version"].is_null());
}

TEST_F(NodeProbeOverSsh, RemoteProgramFailingIsOffline) {
  set_remote_scenario(R"({"short": {"exit": 9, "stderr": "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n"}})");
  auto run = probe({"--host", "127.0.0.2"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["status"], "offline");
  EXPECT_EQ(run.data()["reachable"], false);
  EXPECT_FALSE(run.data().contains("gpu_count"));
  // ssh may add its own notes (the new host key); the node's complaint is in there.
  EXPECT_NE(run.data()["error"].get<std::string>().find("NVIDIA-SMI has failed"), std::string::npos)
      << run.data()["error"];
}

TEST_F(NodeProbeOverSsh, RefusedKeyIsOffline) {
  // A client key the server does not know.
  Command keygen("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "stranger").string()});
  auto made = run_capture(keygen, "keygen_unavailable");
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  std::string config = testing::read_file(server_.ssh_config());
  const std::string known = "IdentityFile " + (server_.dir() / "client_ed25519").string();
  ASSERT_NE(config.find(known), std::string::npos);
  config.replace(config.find(known), known.size(), "IdentityFile " + (dir_ / "stranger").string());
  write_file(dir_ / "stranger_config", config);

  auto run = probe({"--host", "127.0.0.2"}, dir_ / "stranger_config");
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["status"], "offline");
  EXPECT_NE(run.data()["error"].get<std::string>().find("Permission denied"), std::string::npos)
      << run.data()["error"];
  EXPECT_TRUE(read_json_lines(dir_ / "remote-smi.log").empty());
}

// The node's nvidia-smi never answers while its session stays up: the probe
// ends at its connect time-out plus the margin and reports the node as one it
// cannot reach, naming that limit; neither the ssh here nor the program on
// the node goes on.
TEST_F(NodeProbeOverSsh, NodeThatNeverAnswersIsOfflineAtTheLimit) {
  set_remote_scenario(R"({"rows": "0, NVIDIA H100, 81559, 80000, 1559, 7, 550.54\n", "wait_for_file": ")" +
                      (dir_ / "never").string() + R"(", "wait_timeout": 600})");
  auto run = probe({"--host", "127.0.0.2", "--connect-timeout", "1", "--probe-margin-secs", "2"}, {},
                   std::chrono::seconds(60));
  ASSERT_TRUE(run.ok()) << run.exit_code << " " << run.out << run.err;
  EXPECT_EQ(run.data()["status"], "offline");
  EXPECT_EQ(run.data()["reachable"], false);
  EXPECT_EQ(run.data()["gpus"], nlohmann::json::array());
  EXPECT_EQ(run.data()["source"], "ssh+nvidia-smi");
  EXPECT_EQ(run.data()["error"], "node probe gave no answer within 3 s") << run.out;
  EXPECT_FALSE(run.data().contains("gpu_count"));

  const auto calls = read_json_lines(dir_ / "ssh.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json(ssh_words("1", "127.0.0.2", 2)));
  EXPECT_NE(::kill(calls[0]["pid"].get<pid_t>(), 0), 0) << "the ssh client is still running";
  const auto remote = read_json_lines(dir_ / "remote-smi.log");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_TRUE(testing::wait_for_process_end(remote[0]["pid"].get<pid_t>(), std::chrono::seconds(120)))
      << "nvidia-smi still runs on the node";
}

// A user's ssh configuration that shares one persisting master connection
// per node: the probe neither makes such a master nor uses one, so nothing of
// ssh is left once it has answered.
TEST_F(NodeProbeOverSsh, UserConfigWithPersistingMasterLeavesNoSshBehind) {
  const fs::path config = dir_ / "persisting_config";
  const MastersDir cleanup(config);
  ASSERT_FALSE(cleanup.path.empty());
  const fs::path& masters = cleanup.path;
  write_file(config, "ControlMaster auto\nControlPath " + (masters / "%C").string() +
                         "\nControlPersist 600\n" + testing::read_file(server_.ssh_config()));

  for (int round = 0; round < 2; ++round) {
    auto run = probe({"--host", "127.0.0.2"}, config);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(run.data()["status"], "online") << run.out;
    // A master names its socket in its title ("ssh: PATH [mux]").
    for (const auto& naming : {config.string(), masters.string()}) {
      const auto left = testing::processes_naming(naming);
      EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.front();
    }
  }
  EXPECT_TRUE(fs::is_empty(masters)) << fs::directory_iterator(masters)->path();
  EXPECT_EQ(read_json_lines(dir_ / "remote-smi.log").size(), 2u);
}

// ---- through jump hosts -------------------------------------------------------

// A second server (the jump hosts 127.0.0.6 and 127.0.0.7, a client key of
// its own, also called 127.0.0.2-jump and 127.0.0.2-jump2) in front of the
// node; the user's configuration routes the node through it and keeps a
// persisting master for every host.
struct JumpCase {
  const char* label;
  std::string node_jump;   // the node's ProxyJump; {user} and {port} are the jump server's
  std::string jump2_own;   // more lines for the host "jump2"
  std::size_t hops;        // the jump connections made
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.label; }

class NodeProbeThroughJumpHosts : public NodeProbeOverSsh, public ::testing::WithParamInterface<JumpCase> {
 protected:
  void SetUp() override {
    NodeProbeOverSsh::SetUp();
    if (IsSkipped()) return;
    const std::string why = jump_.start(dir_ / "jump-sshd", {}, {"127.0.0.6", "127.0.0.7"});
    if (!why.empty()) GTEST_SKIP() << "no OpenSSH server: " << why;
  }

  SshServer jump_;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string host_key_words(const SshServer& server) {
  const std::string key = testing::read_file(server.dir() / "host_ed25519.pub");
  return key.substr(0, key.rfind(' '));
}

// No ssh of the probe makes or uses a master, the jump hosts' ssh included:
// once the probe has answered, through the route the configuration gives
// (each hop's user, port and key), no ssh is left and no control socket.
TEST_P(NodeProbeThroughJumpHosts, LeaveNoSshAndNoMasterBehind) {
  const JumpCase& c = GetParam();
  const fs::path config = dir_ / "jump_config";
  const MastersDir cleanup(config);
  ASSERT_FALSE(cleanup.path.empty());
  const fs::path& masters = cleanup.path;

  const std::string jump_port = std::to_string(jump_.port());
  const std::string jump_login = "  Port " + jump_port + "\n  User " + jump_.user() + "\n";
  const std::string jump_key = "  IdentityFile " + (jump_.dir() / "client_ed25519").string() + "\n";
  const std::string node_jump = replaced(replaced(c.node_jump, "{user}", jump_.user()), "{port}", jump_port);
  write_file(config, "Host jump 127.0.0.2-jump\n  HostName 127.0.0.6\n" + jump_login + jump_key +
                         "Host jump2 127.0.0.2-jump2\n  HostName 127.0.0.7\n" + jump_login + jump_key + c.jump2_own +
                         "Host 127.0.0.6 127.0.0.7\n" + jump_key +
                         "Host 127.0.0.2\n  Port " + std::to_string(server_.port()) + "\n  User " + server_.user() +
                         "\n  IdentityFile " + (server_.dir() / "client_ed25519").string() +
                         "\n  ProxyJump " + node_jump + "\n"
                         "Host *\n  ControlMaster auto\n  ControlPath " + (masters / "%C").string() +
                         "\n  ControlPersist 600\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                         (dir_ / "known_hosts").string() +
                         "\n  GlobalKnownHostsFile /dev/null\n  PasswordAuthentication no\n"
                         "  KbdInteractiveAuthentication no\n");
  // Every host key known beforehand: a hop never stops at an unknown one.
  write_file(dir_ / "known_hosts", "[127.0.0.6]:" + jump_port + " " + host_key_words(jump_) + "\n[127.0.0.7]:" +
                                       jump_port + " " + host_key_words(jump_) + "\n[127.0.0.2]:" +
                                       std::to_string(server_.port()) + " " + host_key_words(server_) + "\n");

  auto run = probe({"--host", "127.0.0.2"}, config);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  ASSERT_EQ(run.data()["status"], "online") << run.out;
  EXPECT_EQ(run.data()["gpu_count"], 2);
  EXPECT_EQ(read_json_lines(dir_ / "remote-smi.log").size(), 1u);
  // The jump server let in one login per hop.
  const std::string jump_log = testing::read_file(jump_.dir() / "sshd.log");
  std::size_t logins = 0;
  for (std::size_t at = jump_log.find("Accepted publickey"); at != std::string::npos;
       at = jump_log.find("Accepted publickey", at + 1))
    ++logins;
  EXPECT_EQ(logins, c.hops) << jump_log;

  // The engine's own ssh and one ssh per hop, each with the engine's options.
  const auto calls = read_json_lines(dir_ / "ssh.log");
  EXPECT_EQ(calls.size(), 1 + c.hops);
  for (const auto& call : calls) {
    const auto argv = call["argv"].get<std::vector<std::string>>();
    for (const char* option : {"ControlMaster=no", "ControlPath=none", "ControlPersist=no", "BatchMode=yes"})
      EXPECT_TRUE(std::find(argv.begin(), argv.end(), option) != argv.end()) << option << " " << call.dump();
  }

  // A master names its socket in its title ("ssh: PATH [mux]").
  for (const auto& naming : {config.string(), masters.string()}) {
    const auto left = testing::wait_until_no_process_names(naming, std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << left.front();
  }
  EXPECT_TRUE(fs::is_empty(masters)) << fs::directory_iterator(masters)->path();
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeProbeThroughJumpHosts,
    ::testing::Values(JumpCase{"chain_with_user_and_port_in_it", "{user}@127.0.0.6:{port},jump2", "", 2},
                      JumpCase{"hop_with_a_jump_of_its_own", "jump2", "  ProxyJump jump\n", 2},
                      // Both hops named by the node's own address, as ssh fills the tokens in.
                      JumpCase{"tokens_of_the_node_in_the_chain", "%h-jump,%h-jump2", "", 2}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A configuration whose jump hosts go round in a circle: the node is
// offline, and no ssh connection was even tried.
TEST(NodeProbe, JumpHostsInALoopAreOfflineWithoutAConnection) {
  if (::access(kSshClient, X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  TempDir dir;
  write_file(dir / "ssh_config", "Host 127.0.0.3\n  ProxyJump hop\nHost hop\n  ProxyJump 127.0.0.3\n");
  RunSpec spec;
  spec.path_prepend = {ssh_fakes_dir()};
  spec.env = {{"FAKE_SSH_CONFIG", (dir / "ssh_config").string()}, {"FAKE_SSH_LOG", (dir / "ssh.log").string()}};
  auto run = testing::run_engine({"cluster", "node-probe", "--host", "127.0.0.3"}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":"127.0.0.3","ssh_user":null,"rdma_host":null,)"
                     R"("status":"offline","reachable":false,"gpus":[],"source":"ssh+nvidia-smi",)"
                     R"("error":"ssh configuration for 127.0.0.3 passes more than 8 jump hosts"}})"
                     "\n");
  EXPECT_FALSE(fs::exists(dir / "ssh.log"));
}

// Reading the route from the user's configuration is part of the probe: a
// "Match exec" there that never ends leaves the probe its own limit, not one
// of the reading's, and the node is offline at it, with nothing left running.
// The probe's limit is 2 s; a reading that kept its own 30 s would outlast
// the 20 s the engine is given here, and the run would be killed.
TEST(NodeProbe, ConfigurationThatNeverFinishesReadingIsOfflineAtTheLimit) {
  if (::access(kSshClient, X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  TempDir dir;
  const fs::path never = dir / "never";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  // Nobody ever opens the FIFO for writing: the exec blocks for good.
  write_file(dir / "ssh_config", "Match exec \"cat " + never.string() + "\"\n  Port 1\n");
  RunSpec spec;
  spec.time_limit = std::chrono::seconds(20);
  spec.path_prepend = {ssh_fakes_dir()};
  spec.env = {{"FAKE_SSH_CONFIG", (dir / "ssh_config").string()}, {"FAKE_SSH_LOG", (dir / "ssh.log").string()}};
  auto run = testing::run_engine(
      {"cluster", "node-probe", "--host", "127.0.0.3", "--connect-timeout", "1", "--probe-margin-secs", "1"}, spec);
  ASSERT_TRUE(run.ok()) << run.exit_code << " " << run.out << run.err;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":"127.0.0.3","ssh_user":null,"rdma_host":null,)"
                     R"("status":"offline","reachable":false,"gpus":[],"source":"ssh+nvidia-smi",)"
                     R"("error":"node probe gave no answer within 2 s"}})"
                     "\n");
  // The limit ran out while the route was read: no session was started.
  EXPECT_FALSE(fs::exists(dir / "ssh.log"));
  const auto left = testing::wait_until_no_process_names(never.string(), std::chrono::seconds(30));
  EXPECT_TRUE(left.empty()) << left.front();
}

// ---- unreachable nodes and the command line (no server needed) ----------------

struct OfflineCase {
  const char* label;
  std::vector<std::string> options;
  std::vector<std::string> argv;  // expected words after "ssh"
  std::string host;
};

void PrintTo(const OfflineCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class NodeProbeOffline : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(NodeProbeOffline, ReportsOfflineWithTheExactCommandLine) {
  if (::access(kSshClient, X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  const OfflineCase& c = GetParam();
  TempDir dir;
  // Nothing listens on this port of any loopback address.
  const int port = testing::unused_local_port();
  write_file(dir / "ssh_config", "Host *\n  Port " + std::to_string(port) + "\n  UserKnownHostsFile " +
                                     (dir / "known_hosts").string() + "\n  GlobalKnownHostsFile /dev/null\n");
  std::vector<std::string> words{"cluster", "node-probe"};
  words.insert(words.end(), c.options.begin(), c.options.end());
  RunSpec spec;
  spec.path_prepend = {ssh_fakes_dir()};
  spec.env = {{"FAKE_SSH_CONFIG", (dir / "ssh_config").string()}, {"FAKE_SSH_LOG", (dir / "ssh.log").string()}};
  auto run = testing::run_engine(words, spec);

  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0);
  const auto& data = run.data();
  EXPECT_EQ(data["host"], c.host);
  EXPECT_EQ(data["status"], "offline");
  EXPECT_EQ(data["reachable"], false);
  EXPECT_EQ(data["gpus"], nlohmann::json::array());
  EXPECT_EQ(data["source"], "ssh+nvidia-smi");
  EXPECT_FALSE(data["error"].get<std::string>().empty());
  EXPECT_FALSE(data.contains("gpu_count"));
  EXPECT_FALSE(data.contains("driver_version"));

  auto calls = read_json_lines(dir / "ssh.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json(c.argv));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeProbeOffline,
    ::testing::Values(
        OfflineCase{"unused_address", {"--host", "127.0.0.3"}, ssh_words("5", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"user_and_timeout", {"--host=127.0.0.3", "--ssh-user=ops", "--connect-timeout=7"},
                    ssh_words("7", "ops@127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_zero_is_one", {"--host", "127.0.0.3", "--connect-timeout", "0"},
                    ssh_words("1", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_capped", {"--host", "127.0.0.3", "--connect-timeout", "600"},
                    ssh_words("60", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_plus_sign", {"--host", "127.0.0.3", "--connect-timeout", "+9"},
                    ssh_words("9", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_word_defaults", {"--host", "127.0.0.3", "--connect-timeout", "soon"},
                    ssh_words("5", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_empty_defaults", {"--host", "127.0.0.3", "--connect-timeout="},
                    ssh_words("5", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"timeout_huge_defaults", {"--host", "127.0.0.3", "--connect-timeout", "99999999999999999999"},
                    ssh_words("5", "127.0.0.3"), "127.0.0.3"},
        OfflineCase{"capital_localhost_goes_through_ssh", {"--host", "LOCALHOST"}, ssh_words("5", "LOCALHOST"),
                    "LOCALHOST"},
        OfflineCase{"option_like_host_is_the_destination", {"--host", "-oProxyCommand=touch /tmp/x"},
                    ssh_words("5", "-oProxyCommand=touch /tmp/x"), "-oProxyCommand=touch /tmp/x"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(NodeProbe, UnreachableNodeCarriesSshMessage) {
  if (::access(kSshClient, X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  TempDir dir;
  const int port = testing::unused_local_port();
  write_file(dir / "ssh_config", "Host *\n  Port " + std::to_string(port) + "\n  UserKnownHostsFile " +
                                     (dir / "known_hosts").string() + "\n");
  RunSpec spec;
  spec.path_prepend = {ssh_fakes_dir()};
  spec.env = {{"FAKE_SSH_CONFIG", (dir / "ssh_config").string()}};
  auto run = testing::run_engine({"cluster", "node-probe", "--host", "127.0.0.3"}, spec);
  ASSERT_TRUE(run.ok()) << run.out;
  const std::string error = run.data()["error"];
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":"127.0.0.3","ssh_user":null,"rdma_host":null,)"
                     R"("status":"offline","reachable":false,"gpus":[],"source":"ssh+nvidia-smi","error":")" +
                         error + "\"}}\n");
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
}

// ---- this host --------------------------------------------------------------

struct LocalCase {
  const char* label;
  std::vector<std::string> options;
  std::string host;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class NodeProbeLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(NodeProbeLocal, RunsNvidiaSmiDirectly) {
  const LocalCase& c = GetParam();
  TempDir dir;
  write_file(dir / "smi.json", R"({"rows": "0, NVIDIA L4, 23034, 22000, 1034, 12, 550.1, 8.9\n"})");
  std::vector<std::string> words{"cluster", "node-probe"};
  words.insert(words.end(), c.options.begin(), c.options.end());
  RunSpec spec;
  // ssh would fail the test loudly: the wrapper has no configuration here.
  spec.path_prepend = {testing::fakes_dir(), ssh_fakes_dir()};
  spec.env = {{"FAKE_NVIDIA_SMI_SCENARIO", (dir / "smi.json").string()},
              {"FAKE_NVIDIA_SMI_LOG", (dir / "smi.log").string()},
              {"FAKE_SSH_LOG", (dir / "ssh.log").string()}};
  auto run = testing::run_engine(words, spec);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":")" + c.host +
                         R"(","ssh_user":null,"rdma_host":null,"status":"online","reachable":true,"gpus":[)"
                         R"({"index":0,"name":"NVIDIA L4","memory_total_mib":23034,"memory_free_mib":22000,)"
                         R"("memory_used_mib":1034,"memory_total_gib":22.49,"utilization_gpu_percent":12}],)"
                         R"("gpu_count":1,"driver_version":"550.1","source":"nvidia-smi"}})"
                         "\n");
  auto calls = read_json_lines(dir / "smi.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({smi_short_query(), std::string(kSmiFormat)}));
  EXPECT_FALSE(fs::exists(dir / "ssh.log"));
}

INSTANTIATE_TEST_SUITE_P(Table, NodeProbeLocal,
                         ::testing::Values(LocalCase{"localhost", {"--host", "localhost"}, "localhost"},
                                           LocalCase{"loopback", {"--host", "127.0.0.1"}, "127.0.0.1"},
                                           LocalCase{"empty", {"--host="}, ""}),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(NodeProbe, LocalProgramFailingIsOffline) {
  TempDir dir;
  write_file(dir / "smi.json", R"({"short": {"exit": 9, "stderr": "  no driver \n"}})");
  RunSpec spec;
  spec.path_prepend = {testing::fakes_dir()};
  spec.env = {{"FAKE_NVIDIA_SMI_SCENARIO", (dir / "smi.json").string()}};
  auto run = testing::run_engine({"cluster", "node-probe", "--host", "localhost", "--ssh-user", "u"}, spec);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":"localhost","ssh_user":"u","rdma_host":null,)"
                     R"("status":"offline","reachable":false,"gpus":[],"source":"nvidia-smi","error":"no driver"}})"
                     "\n");
}

// nvidia-smi of this host never answers: the same limit, source "nvidia-smi".
TEST(NodeProbe, LocalProgramThatNeverAnswersIsOfflineAtTheLimit) {
  TempDir dir;
  write_file(dir / "smi.json", R"({"rows": "0, NVIDIA L4, 23034, 22000, 1034, 12, 550.1\n", "wait_for_file": ")" +
                                   (dir / "never").string() + R"(", "wait_timeout": 600})");
  RunSpec spec;
  spec.path_prepend = {testing::fakes_dir()};
  spec.env = {{"FAKE_NVIDIA_SMI_SCENARIO", (dir / "smi.json").string()},
              {"FAKE_NVIDIA_SMI_LOG", (dir / "smi.log").string()}};
  spec.time_limit = std::chrono::seconds(60);
  auto run = testing::run_engine({"cluster", "node-probe", "--host", "localhost", "--connect-timeout", "2",
                                  "--probe-margin-secs=0"},
                                 spec);
  ASSERT_TRUE(run.ok()) << run.exit_code << " " << run.out << run.err;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"host":"localhost","ssh_user":null,"rdma_host":null,)"
                     R"("status":"offline","reachable":false,"gpus":[],"source":"nvidia-smi",)"
                     R"("error":"node probe gave no answer within 3 s"}})"
                     "\n");
  const auto calls = read_json_lines(dir / "smi.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(::kill(calls[0]["pid"].get<pid_t>(), 0), 0) << "nvidia-smi still runs";
}

struct ErrorCase {
  const char* label;
  std::vector<std::string> options;
  std::string code;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class NodeProbeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NodeProbeErrors, Fail) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "empty-bin");
  std::vector<std::string> words{"cluster", "node-probe"};
  words.insert(words.end(), c.options.begin(), c.options.end());
  RunSpec spec;
  spec.env = {{"PATH", (dir / "empty-bin").string()}};
  auto run = testing::run_engine(words, spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), c.code);
  if (c.code == "missing_host") {
    EXPECT_EQ(run.error_message(), "--host is required");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeProbeErrors,
    ::testing::Values(ErrorCase{"no_host", {"--ssh-user", "u"}, "missing_host"},
                      ErrorCase{"no_ssh_program", {"--host", "127.0.0.3"}, "node_probe_unavailable"},
                      ErrorCase{"no_local_program", {"--host", "localhost"}, "node_probe_unavailable"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kelv
