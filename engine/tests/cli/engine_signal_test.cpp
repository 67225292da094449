// Every place the engine starts a child, with the engine ended by each of the
// signals that end it in the field: nothing it started is left afterwards,
// and nothing does its work once the engine is gone. Each program the engine
// runs is a double that hands its work to a child of its own in its group
// (the way the docker CLI runs its compose plugin) and waits for it; that
// child would note its work in a file once released, which the test does
// only after the engine has ended.
//
// The callers of the runner and the rows that reach them (the first program
// a row's command runs is the one that blocks):
//   host/gpu_topology.cpp          gpu topo                  nvidia-smi
//   host/docker_info.cpp           docker info               docker
//   host/docker_commands.cpp       docker inspect, compose   docker
//   host/node_probe.cpp            cluster node-probe        ssh
//   images/image_commands.cpp      docker image-exists       docker
//   images/docker_pull.cpp         docker pull-image         docker
//   infra/qdrant_control.cpp       infra qdrant-start        docker
//   update/package_verification    update verify-package     sha256sum
//   update/update_packages.cpp     update install-deb        dpkg
//   update/image_archive_load.cpp  update load-images        docker (zstd: LoadLifetime)
//   update/service_restart.cpp     update restart-service    systemd-run
// Elsewhere, with the same signals: deployments/ (compose up of `deployment
// start`: SignalDuringComposeUp), launchers/ (`docker run` of a launcher:
// SignalDuringDockerRun), update/ (zstd piped into docker load: LoadLifetime).
// Not reached by a row (each runs only after calls a double cannot answer):
// replicas/cluster_node_executor.cpp (ssh of a node step), images/local_build,
// mirror_probe, mirror_pull and image_ref (docker), launchers/
// torchrun_network_env.cpp (ip); they start their children through the same
// runner as the rows above.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/signalled_engine.hpp"

namespace kelv::testing {
namespace {

struct StartingCommand {
  const char* caller;
  std::vector<std::string> words;
  const char* blocks;  // the program whose double holds the engine
};

struct SweepCase {
  StartingCommand command;
  SignalCase signal;
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.command.caller << " " << c.signal.name; }

// One script under every name: a program named in SWEEP_PASS runs the real
// one; any other starts its work in the background and waits for it.
constexpr const char* kDouble = R"(#!/bin/sh
name=$(basename "$0")
case " $SWEEP_PASS " in
  *" $name "*) PATH=$SWEEP_REAL_PATH exec "$name" "$@" ;;
esac
( cat "$SWEEP_DIR/release" >/dev/null; echo "$name $*" >> "$SWEEP_DIR/late" ) &
echo "$name $$ $!" >> "$SWEEP_DIR/started"
wait
)";

constexpr const char* kDoubledPrograms[] = {"docker", "nvidia-smi", "ssh",  "ip",          "dpkg",      "tar",
                                            "rsync",  "sha256sum",  "zstd", "systemctl",   "systemd-run"};

std::vector<StartingCommand> starting_commands() {
  const std::string digest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  return {
      {"gpu_topology", {"gpu", "topo"}, "nvidia-smi"},
      {"docker_info", {"docker", "info"}, "docker"},
      {"docker_inspect", {"docker", "inspect", "--name", "c1"}, "docker"},
      {"docker_compose", {"docker", "compose", "--compose-file", "x.yml", "--project-dir", ".", "--", "ps"}, "docker"},
      {"node_probe", {"cluster", "node-probe", "--host", "127.0.0.2"}, "ssh"},
      {"image_exists", {"docker", "image-exists", "--image", "repo/a:1"}, "docker"},
      {"pull_image", {"docker", "pull-image", "--image", "repo/a:1"}, "docker"},
      {"qdrant_start", {"infra", "qdrant-start"}, "docker"},
      {"verify_package", {"update", "verify-package", "--path", "pkg.deb", "--sha256", digest}, "sha256sum"},
      {"install_deb", {"update", "install-deb", "--path", "pkg.deb", "--sha256", "@pkg"}, "dpkg"},
      {"load_images", {"update", "load-images", "--path", "images.tar"}, "docker"},
      {"restart_service", {"update", "restart-service", "--service", "kelvmanager.service"}, "systemd-run"},
  };
}

std::vector<SweepCase> sweep_cases() {
  std::vector<SweepCase> cases;
  for (const auto& command : starting_commands()) {
    for (const auto& signal : engine_signals()) cases.push_back({command, signal});
  }
  return cases;
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SignalAtEveryStart : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SignalAtEveryStart, NothingStartedOutlivesTheEngineNorWorksAfterIt) {
  const auto& row = GetParam().command;
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* name : kDoubledPrograms) {
    write_file(bin / name, kDouble);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);
  // A package and an image archive for the update rows (their digests are
  // checked by the real sha256sum first).
  write_file(dir / "pkg.deb", "package");
  write_file(dir / "images.tar", std::string(1024, '\0'));
  auto pass = run_capture(Command("sha256sum", {(dir / "pkg.deb").string()}), "sha256sum_unavailable");
  ASSERT_TRUE(pass.ok());
  const std::string package_digest = pass->stdout_bytes.substr(0, 64);

  std::vector<std::string> words = row.words;
  for (auto& word : words) {
    if (word == "@pkg") word = package_digest;
  }
  RunSpec spec;
  spec.cwd = dir.str();
  spec.path_prepend = {bin.string()};
  const char* path = std::getenv("PATH");
  spec.env = {{"SWEEP_DIR", dir.str()},
              {"SWEEP_PASS", std::string(row.blocks) == "sha256sum" ? "" : "sha256sum"},
              {"SWEEP_REAL_PATH", path != nullptr ? path : "/usr/bin:/bin"},
              {"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}};
  SignalledEngine engine(words, spec, dir.str());
  ASSERT_TRUE(engine.started());

  // The first double's line: "<program> <pid> <its child's pid>".
  std::vector<std::string> started;
  for (int i = 0; i < 1200 && started.empty(); ++i) {
    started = file_lines(dir / "started");
    if (started.empty()) ::usleep(50000);
  }
  ASSERT_FALSE(started.empty()) << "no program started";
  EXPECT_EQ(split(started.front(), ' ').front(), row.blocks) << started.front();

  EXPECT_TRUE(engine.signal_and_wait(GetParam().signal.signal_number)) << "the engine should end by the signal";
  const auto left = engine.wait_for_no_leftovers(std::chrono::seconds(30));
  EXPECT_TRUE(left.empty()) << left.front();

  // Release a child that survived: it would note its work now. None may be
  // waiting to be released.
  const int release = ::open((dir / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(release, 0) << "a child of a double still waits to do its work";
  if (release >= 0) {
    ::close(release);
    engine.wait_for_no_leftovers(std::chrono::seconds(30));
  }
  EXPECT_TRUE(file_lines(dir / "late").empty()) << file_lines(dir / "late").front();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtEveryStart, ::testing::ValuesIn(sweep_cases()),
                         [](const auto& case_info) {
                           return std::string(case_info.param.command.caller) + "_" + case_info.param.signal.name;
                         });

}  // namespace
}  // namespace kelv::testing
