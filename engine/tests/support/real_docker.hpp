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
  // The engine run against this docker.
  RunSpec engine_spec() const;
  // docker with these words against this engine (standard input: `stdin_fd`
  // or the null device). A failure to start docker fails the test.
  ProcessOutput docker(const std::vector<std::string>& words, int stdin_fd = -1) const;
  // Like docker(), and the test fails unless it exits 0.
  std::string docker_ok(const std::vector<std::string>& words) const;

 private:
  fs::path root_;
  fs::path bin_dir_;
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

}  // namespace kelv::testing
