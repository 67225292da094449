// A launcher's engine interrupted, terminated or killed while its `docker
// run` runs: no docker it started goes on, and no container appears
// afterwards.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_test_support.hpp"
#include "support/signalled_engine.hpp"

namespace kelv::testing {
namespace {

class SignalDuringDockerRun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringDockerRun, LeavesNoDockerAndNoContainer) {
  TempDir dir;
  const fs::path release = dir / "release";
  // The docker run waits for the release (or two minutes), then makes the
  // container as usual.
  FakeDocker docker(dir, nlohmann::json{{"overrides",
                                         {{{"match", {"run", "-d"}},
                                           {"wait_for_file", release.string()},
                                           {"wait_timeout", 120},
                                           {"passthrough", true}}}}}
                             .dump());
  SignalledEngine engine({"ray", "start-head", "--name", "h1", "--image", "img:1", "--node-ip", "127.0.0.1",
                          "--port", std::to_string(unused_local_port()), "--timeout-secs", "600"},
                         docker.spec(), dir.str());
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(wait_for_docker_call(docker.state_dir(), {"run", "-d"}, std::chrono::seconds(60)))
      << "the docker run never started";
  EXPECT_TRUE(engine.signal_and_wait(GetParam().signal_number)) << "the engine should end by the signal";
  const auto left = engine.wait_for_no_leftovers(std::chrono::seconds(30));
  EXPECT_TRUE(left.empty()) << left.front();

  // Let a docker run that survived go on, and end: it would make the
  // container now.
  write_file(release, "go");
  engine.wait_for_no_leftovers(std::chrono::seconds(60));
  EXPECT_EQ(docker_double_containers(docker.state_dir()).count("h1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringDockerRun, ::testing::ValuesIn(engine_signals()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
