// A real docker engine for the tests that must see what docker itself does.
//
// One dockerd per test program run, under a private temp root with its own
// data root, exec root, pid file and socket (used through DOCKER_HOST), no
// bridge and no iptables; containers run on the host's network or none.
// Images are made locally from a busybox-static root (no network needed).
// A guard shell started with the engine waits for the test program to end
// (normally or not) and then removes every container, stops dockerd by its
// pid, ends what it left, unmounts what it mounted and removes the root.
//
// The real-docker test programs link real_docker_main, which starts the
// engine before the first test and stops it after the last. Where it cannot
// start (not root, no dockerd, neither overlay2 nor vfs works) the tests are
// skipped with the reason; with CI set they fail instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

// The stand-in images every real-docker program gets. Their /bin/ray takes
// "ray start" words: `kRayImage` serves the --port of a head with busybox
// httpd on 127.0.0.1 and keeps a worker running; `kRayExitsImage` exits at
// once. Both hold busybox's sh (also as /bin/bash), sleep, httpd, nc, cat.
inline constexpr const char* kRayImage = "rayproject/ray:2.9.3";
inline constexpr const char* kRayExitsImage = "rayproject/ray:2.9.3-exits";

// A model server stand-in: its entry point takes the server's words, serves
// {"status":"ok"} on the --health-path (default /health) of its --port
// (default 8000) with busybox httpd on every address, and ends on SIGTERM.
// With KELV_GATE naming a directory (a volume of the test's), it writes
// KELV_GATE/up once started and serves only when KELV_GATE/serve exists; on
// SIGTERM it writes KELV_GATE/term and ends only when KELV_GATE/exit exists
// (or docker's grace time kills it). A `curl -fsS URL` (busybox wget) answers
// the generated health checks.
inline constexpr const char* kServeImage = "kelvtest/serve:1";

// Debian's docker-registry on 127.0.0.1, plain HTTP or TLS (certificate and
// key given), its storage under a directory of the test's. It ends with the
// test program.
struct LocalRegistry {
  std::uint16_t port = 0;
  ChildProcess process;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};
// A self-signed certificate for 127.0.0.1, `dir`/cert.pem with its key
// `dir`/key.pem; a failure fails the test (wrap in ASSERT_NO_FATAL_FAILURE).
void make_local_certificate(const fs::path& dir);
// Starts `registry`; a failure fails the test (wrap in ASSERT_NO_FATAL_FAILURE).
void start_local_registry(LocalRegistry& registry, const fs::path& dir, const std::string& tag,
                          const fs::path& certificate = {}, const fs::path& key = {});

class RealDocker;
// Pushes the local image `source` to the registry as `name` and removes the
// local tag again: "<registry>/<name>", present in the registry only.
std::string push_to_registry(const RealDocker& docker, const LocalRegistry& registry, const std::string& source,
                             const std::string& name);

class RealDocker {
 public:
  // Called by the test environment of real_docker_main.
  static void start();
  static void stop();

  // The running engine, or nullptr (then `unavailable_reason()` says why).
  static RealDocker* get();
  static const std::string& unavailable_reason();
  // True under CI as root, where a missing engine fails the tests.
  static bool required();

  const fs::path& root() const { return root_; }
  // "unix://<root>/docker.sock"
  std::string host() const;
  // The directory put first on PATH: the docker client (Debian's, which
  // matches the daemon), or the memlock wrapper where runc needs it.
  const fs::path& bin_dir() const { return bin_dir_; }
  // The private client configuration (DOCKER_CONFIG of the engine and of
  // docker()). Where Debian's docker-compose is installed, its
  // cli-plugins/docker-compose answers `docker compose` with it.
  fs::path config_dir() const { return root_ / "docker-config"; }
  // True when `docker compose` runs docker-compose (else
  // `compose_unavailable_reason()` says why).
  bool has_compose() const { return compose_reason_.empty(); }
  const std::string& compose_unavailable_reason() const { return compose_reason_; }
  // The engine run against this docker.
  RunSpec engine_spec() const;
  // docker with these words against this engine (standard input: `stdin_fd`
  // or the null device). A failure to start docker fails the test.
  ProcessOutput docker(const std::vector<std::string>& words, int stdin_fd = -1) const;
  // Like docker(), and the test fails unless it exits 0.
  std::string docker_ok(const std::vector<std::string>& words) const;
  // Makes `url` ("http://127.0.0.1:PORT") the registry mirror through which
  // dockerd pulls docker.io's images (empty: none again), once its
  // configuration is reloaded. A failure fails the test (wrap in
  // ASSERT_NO_FATAL_FAILURE).
  void set_registry_mirror(const std::string& url) const;

 private:
  fs::path root_;
  fs::path bin_dir_;
  std::string compose_reason_;
};

// Fixture of every real-docker test: skipped (or failed under CI) when the
// engine is not there.
class RealDockerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Removes the containers named by container_name().
  void TearDown() override;
  RealDocker& real() { return *RealDocker::get(); }
  // A container name unique to this run ("kt-<tag>-<pid>-<n>"); the
  // container of that name is removed at the end of the test.
  std::string container_name(const std::string& tag);

 private:
  std::vector<std::string> containers_;
};

// Fixture of the tests that pull from Debian's docker-registry on 127.0.0.1:
// one over TLS (self-signed) and one over plain HTTP, started by the first
// test of the suite, filled once by fill(), stopped when the suite ends.
class LocalRegistriesTest : public RealDockerTest {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  // Puts the suite's images into the registries.
  virtual void fill() = 0;
  static const TempDir& dir() { return registries_->dir; }
  static const LocalRegistry& tls() { return registries_->tls; }
  static const LocalRegistry& plain() { return registries_->plain; }

 private:
  struct Registries {
    TempDir dir;
    LocalRegistry tls;
    LocalRegistry plain;
  };
  static Registries* registries_;
};

}  // namespace kelv::testing
