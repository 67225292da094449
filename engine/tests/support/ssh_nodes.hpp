// Real OpenSSH servers for tests that reach other nodes, and two cluster
// nodes behind one of them with a docker double each.
//
//   SshServer  one private sshd (tests/fakes/ssh/prepare_sshd) run for the
//              life of the object, listening on the given loopback addresses
//   SshNodes   the nodes 127.0.0.2 and 127.0.0.5 behind one SshServer with one
//              client key and ssh_config; 127.0.0.4 stays unbound (an
//              unreachable node); each node, and the local host 127.0.0.1,
//              has its own docker double state; the node's login shell
//              finds the test doubles first on PATH
//   ScopedEnv  environment variables of this test process, restored at the end
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

// Every line of a JSON-lines file (calls.log, the ssh log), parsed; a missing
// file gives none.
std::vector<nlohmann::json> read_json_lines(const fs::path& path);

// Live processes of this host whose command line holds `text` (a test's own
// directory in an ssh -F path, a scenario file), each as "pid: command line".
std::vector<std::string> processes_naming(const std::string& text);

// Waits until no process names `text`, or at most `limit`; what is left then.
std::vector<std::string> wait_until_no_process_names(const std::string& text, std::chrono::seconds limit);

// Waits until the process `pid` has ended, or at most `limit`; true when it has.
bool wait_for_process_end(pid_t pid, std::chrono::seconds limit);

// A docker double's scenario whose `run -d` waits until the file `release`
// exists (at most 300 s) before it does its work: a docker run still going
// on (a large pull) when the test acts.
std::string docker_run_held_until(const fs::path& release);

// Writes `file` at the end of its scope, so that a double waiting for it is
// let go however the test ends.
struct LetGoAtEnd {
  fs::path file;
  explicit LetGoAtEnd(fs::path release) : file(std::move(release)) {}
  LetGoAtEnd(const LetGoAtEnd&) = delete;
  LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;
  ~LetGoAtEnd() { write_file(file, "go"); }
};

class SshServer {
 public:
  SshServer() = default;
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  // Empty on success; otherwise why the server could not be started at all
  // (the caller skips the test). `session_env` becomes the environment of
  // the server's sessions (NAME=VALUE words). With `in_private_mounts`, the
  // server runs in a mount namespace of its own, this shell text run there
  // first (mounts only the server and its sessions see).
  std::string start(const fs::path& dir, const std::vector<std::string>& session_env,
                    const std::vector<std::string>& listen_addresses = {"127.0.0.2"},
                    const std::string& in_private_mounts = {});

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  fs::path ssh_config() const { return dir_ / "ssh_config"; }
  fs::path known_hosts() const { return dir_ / "known_hosts"; }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::string user_;
  ChildProcess child_;
};

class SshNodes {
 public:
  static constexpr const char* kNodeA = "127.0.0.2";
  static constexpr const char* kNodeB = "127.0.0.5";
  static constexpr const char* kUnreachable = "127.0.0.4";
  static constexpr const char* kLocal = "127.0.0.1";

  SshNodes() = default;
  SshNodes(const SshNodes&) = delete;
  SshNodes& operator=(const SshNodes&) = delete;
  // Stops the health servers the docker doubles started, then sshd.
  ~SshNodes();

  // Prepares everything under `dir` (which the node's login user must be
  // able to reach: it is opened up to 0755) and starts sshd. Empty on
  // success; otherwise the reason to skip. With `full_home`, the nodes'
  // HOME is a tmpfs of a few pages in the server's own mount namespace,
  // holding the login profile and filled up (a full disk).
  std::string start(const fs::path& dir, bool full_home = false);

  const std::string& user() const { return server_.user(); }
  const SshServer& server() const { return server_; }

  // The docker double state of a node address (kNodeA, kNodeB or kLocal).
  fs::path docker_state(const std::string& address) const;
  void write_docker_scenario(const std::string& address, const std::string& json) const;
  std::vector<nlohmann::json> docker_calls(const std::string& address) const;
  // The docker argv lists a node saw, in call order.
  std::vector<std::vector<std::string>> docker_argvs(const std::string& address) const;
  // The words after "ssh" of every ssh call made by the engine.
  std::vector<nlohmann::json> ssh_calls() const;
  fs::path ssh_log() const { return dir_ / "ssh.log"; }
  // HOME of the calling engine, where the steps of this host keep their
  // locks and marks (the nodes' is node-home).
  fs::path local_home() const { return dir_ / "local-home"; }

  // What the calling engine needs: PATH with the ssh wrapper and the doubles
  // first, FAKE_SSH_CONFIG, FAKE_SSH_LOG, FAKE_DOCKER_STATE of the local node,
  // KELV_ENGINE_REMOTE_BIN naming the built engine (so the nodes run it) and
  // HOME (local_home()).
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The same as a RunSpec for run_engine.
  RunSpec run_spec() const;

 private:
  fs::path dir_;
  SshServer server_;
};

}  // namespace kelv::testing
