// The engine interrupted, terminated or killed while `docker compose up`
// runs: no docker it started goes on, and no container appears afterwards.
#include <string>

#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "support/signalled_engine.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

class SignalDuringComposeUp : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringComposeUp, LeavesNoDockerAndNoContainer) {
  DeploymentEnv env;
  env.insert_row({});
  env.write_compose();
  const fs::path release = env.dir() / "release";
  // The compose up waits for the release (or two minutes) and then makes the
  // container as usual.
  env.write_scenario({{"images", {"vllm/vllm-openai:v0.8.5"}},
                      {"overrides",
                       {{{"match", {"compose", "-f", "*", "up"}},
                         {"wait_for_file", release.string()},
                         {"wait_timeout", 120},
                         {"passthrough", true}}}}});
  SignalledEngine engine(env.words("start", {"--timeout-secs", "600"}), env.spec(), env.dir().str());
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(wait_for_docker_call(env.docker_state(), {"compose", "-f", "*", "up"}, std::chrono::seconds(60)))
      << "the compose up never started";
  EXPECT_TRUE(engine.signal_and_wait(GetParam().signal_number)) << "the engine should end by the signal";
  const auto left = engine.wait_for_no_leftovers(std::chrono::seconds(30));
  EXPECT_TRUE(left.empty()) << left.front();

  // Let a compose up that survived go on, and end: it would make the
  // container now.
  write_file(release, "go");
  engine.wait_for_no_leftovers(std::chrono::seconds(60));
  EXPECT_EQ(docker_double_containers(env.docker_state()).count("kelvm-dep-1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringComposeUp, ::testing::ValuesIn(engine_signals()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
