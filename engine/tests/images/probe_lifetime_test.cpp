// Mirror probes and pulls must not outlive the engine: interrupted,
// terminated or killed mid-probe or mid-pull, the engine leaves no docker
// running.
#include <signal.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "fake_docker_fixture.hpp"
#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"

namespace kelv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Live docker calls with `word` among their words whose environment names
// this test's docker state.
int live_docker_calls(const fs::path& state, const std::string& word) {
  const std::string marker = "FAKE_DOCKER_STATE=" + state.string();
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < env.size()) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, marker) == 0) {
        // The engine itself carries the variable too; count docker only.
        std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (line.find(std::string(1, '\0') + word + '\0') != std::string::npos) ++count;
        break;
      }
      at = end + 1;
    }
  }
  return count;
}

// Polls until at least `at_least` probes run (or the limit passes).
int wait_for_probes(const fs::path& state, int at_least, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int n = live_docker_calls(state, "manifest");
  while (n < at_least && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = live_docker_calls(state, "manifest");
  }
  return n;
}

// Polls until no docker call with `word` runs (or the limit passes).
int wait_for_none(const fs::path& state, const std::string& word, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int n = live_docker_calls(state, word);
  while (n > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = live_docker_calls(state, word);
  }
  return n;
}

int wait_for_no_probes(const fs::path& state, std::chrono::seconds limit) {
  return wait_for_none(state, "manifest", limit);
}

struct SignalCase {
  const char* name;
  int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class HangingProbes : public FakeDockerTest {
 protected:
  void SetUp() override { scenario({{"manifest", {{"default", {{"delay", 60}, {"exit", 0}}}}}}); }

  Command engine_command(std::vector<std::string> words) const {
    return FakeDockerTest::engine_command(std::move(words), {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "1"},
                                                             {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "60"}});
  }
};

class ProbeLifetime : public HangingProbes, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ProbeLifetime, NoProbeOutlivesTheEngine) {
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  auto engine = spawn_process(engine_command({engine_path(), "docker", "pull-image", "--image", "nginx:1.2"}),
                              spawn, "spawn_failed");
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  const auto ref = parse_image_ref("nginx:1.2");
  ASSERT_TRUE(ref.ok());
  const int candidates = static_cast<int>(image_mirror_candidates(*ref).size());
  ASSERT_EQ(wait_for_probes(state_, candidates, std::chrono::seconds(20)), candidates);
  ::kill(engine->pid(), GetParam().signal_number);  // the engine alone: it ends its children
  auto code = engine->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), -1) << "the engine should end by the signal";
  // The probes would otherwise run for another minute.
  EXPECT_EQ(wait_for_no_probes(state_, std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProbeLifetime,
                         ::testing::Values(SignalCase{"interrupt", SIGINT}, SignalCase{"terminate", SIGTERM},
                                           SignalCase{"kill", SIGKILL}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A pull that hangs after its first line until the test releases it.
class HangingPull : public FakeDockerTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // The engine pulling repo/slow:1 without mirrors, its output to the null device.
  Result<ChildProcess> start_slow_pull() const {
    const Command command = engine_command({engine_path(), "docker", "pull-image", "--image", "repo/slow:1"},
                                           {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}});
    SpawnOptions spawn;
    spawn.stdout_mode = ChildStream::Null;
    spawn.stderr_mode = ChildStream::Null;
    return spawn_process(command, spawn, "spawn_failed");
  }

  void SetUp() override {
    scenario({{"pull",
               {{"images",
                 {{"repo/slow:1",
                   {{"steps",
                     {{{"stream", "stdout"}, {"data", "layer 1: downloading\n"}},
                      {{"wait_for_file", release_.string()}, {"wait_timeout", 120}}}},
                    {"exit", 0}}}}}}}});
  }
  // Whatever the outcome, a pull left behind ends at once.
  void TearDown() override { write_file(release_, "go"); }

  // True once the fake has logged its pull call: it logs before it answers.
  bool wait_for_pull_call(std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const auto& line : call_lines()) {
        if (line == "pull repo/slow:1") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path release_ = dir_ / "release";
};

TEST_P(HangingPull, NoPullOutlivesTheEngine) {
  auto engine = start_slow_pull();
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  ASSERT_TRUE(wait_for_pull_call(std::chrono::seconds(30))) << "the pull did not start";
  ASSERT_EQ(live_docker_calls(state_, "pull"), 1);
  ::kill(engine->pid(), GetParam().signal_number);  // the engine alone: it ends its children
  auto code = engine->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), -1) << "the engine should end by the signal";
  // The pull would otherwise wait two more minutes for its release.
  EXPECT_EQ(wait_for_none(state_, "pull", std::chrono::seconds(20)), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, HangingPull,
                         ::testing::Values(SignalCase{"interrupt", SIGINT}, SignalCase{"terminate", SIGTERM},
                                           SignalCase{"kill", SIGKILL}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A docker that leaves a process of its own in its group (as the docker
// client's plugins and helpers do): interrupted or terminated, the engine
// kills the whole group, not only the docker it started, before it ends.
class PullLeavingAChild : public HangingPull {
 protected:
  void SetUp() override {
    scenario({{"overrides",
               {{{"match", {"pull"}},
                 {"leave_child", true},
                 {"wait_for_file", release_.string()},
                 {"wait_timeout", 120},
                 {"passthrough", true}}}}});
  }
};

TEST_P(PullLeavingAChild, TheWholeGroupEndsWithTheEngine) {
  auto engine = start_slow_pull();
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  // The docker and the child it left behind.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (live_docker_calls(state_, "pull") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(live_docker_calls(state_, "pull"), 2) << "the pull and its child did not start";
  ::kill(engine->pid(), GetParam().signal_number);
  auto code = engine->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), -1) << "the engine should end by the signal";
  // Each would otherwise wait two more minutes for its release.
  EXPECT_EQ(wait_for_none(state_, "pull", std::chrono::seconds(20)), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, PullLeavingAChild,
                         ::testing::Values(SignalCase{"interrupt", SIGINT}, SignalCase{"terminate", SIGTERM}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The operator's view: `timeout 1.5 kelv-engine docker pull-image ...`.
TEST_F(HangingProbes, TimeoutCommandLeavesNoProbe) {
  auto out = run_capture(
      engine_command({"timeout", "1.5", engine_path(), "docker", "pull-image", "--image", "nginx:1.2"}),
      "spawn_failed");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->exit_code, 124);
  EXPECT_EQ(wait_for_no_probes(state_, std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace kelv::testing
