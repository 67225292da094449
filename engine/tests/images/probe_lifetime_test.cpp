// Mirror probes must not outlive the engine: interrupted, terminated or
// killed mid-probe, the engine leaves no probe running.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "fake_docker_fixture.hpp"
#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"

namespace kelv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Live processes whose environment names this test's docker state.
int live_probes(const fs::path& state) {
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
        if (line.find("manifest") != std::string::npos) ++count;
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
  int n = live_probes(state);
  while (n < at_least && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = live_probes(state);
  }
  return n;
}

int wait_for_no_probes(const fs::path& state, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int n = live_probes(state);
  while (n > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = live_probes(state);
  }
  return n;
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
    const char* path = std::getenv("PATH");
    Command command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    command.cwd = dir_.str();
    command.extra_env = {{"FAKE_DOCKER_STATE", state_.string()},
                         {"KELVMANAGER_IMAGE_MIRROR_AUTO", "1"},
                         {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "60"},
                         {"PATH", fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
    return command;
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
  engine->kill(GetParam().signal_number);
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
