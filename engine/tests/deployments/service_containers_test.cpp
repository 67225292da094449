#include "deployments/service_containers.hpp"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "deployments/compose_project.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// ---- the project name compose gives the file ----

struct ProjectNameCase {
  const char* name;
  const char* folder;       // the compose file's folder, under the test's temp dir
  const char* dot_env;      // the folder's .env, nullptr: none
  const char* top_level;    // the file's first line, nullptr: none
  std::vector<std::string> names;  // compose v2's first, then 1.29's when it differs
};

void PrintTo(const ProjectNameCase& c, std::ostream* os) { *os << c.name; }

class ComposeProjectName : public ::testing::TestWithParam<ProjectNameCase> {};

TEST_P(ComposeProjectName, IsComposesOwn) {
  const ProjectNameCase& c = GetParam();
  ASSERT_EQ(std::getenv("COMPOSE_PROJECT_NAME"), nullptr);
  TempDir dir;
  const auto folder = dir / c.folder;
  std::filesystem::create_directories(folder);
  if (c.dot_env != nullptr) write_file(folder / ".env", c.dot_env);
  std::string text = c.top_level != nullptr ? std::string(c.top_level) + "\n" : std::string();
  write_file(folder / "c.yaml", text + "services:\n  a:\n    image: x\n");
  EXPECT_EQ(compose_project_names((folder / "c.yaml").string()), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeProjectName,
    ::testing::Values(
        ProjectNameCase{"folder", "deploy", nullptr, nullptr, {"deploy"}},
        ProjectNameCase{"folder_lower_cased_and_cleaned", "My.Deploy Dir", nullptr, nullptr, {"mydeploydir"}},
        ProjectNameCase{"leading_dash_kept_by_1_29_only", "_-data", nullptr, nullptr, {"data", "_-data"}},
        ProjectNameCase{"top_level_name_read_by_v2_only", "data", nullptr, "name: Kelv_Prod  # ours", {"kelv_prod", "data"}},
        ProjectNameCase{"quoted_top_level_name", "data", nullptr, "name: \"kelv\"", {"kelv", "data"}},
        ProjectNameCase{"dot_env_before_the_name", "data", "# env\nCOMPOSE_PROJECT_NAME=Kelv-Env\n",
                        "name: other", {"kelv-env"}},
        ProjectNameCase{"dot_env_quoted_with_export", "data", "export COMPOSE_PROJECT_NAME='kelv'\n", nullptr,
                        {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_the_value", "data", "COMPOSE_PROJECT_NAME=kelv # prod\n", nullptr,
                        {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_a_tab", "data", "COMPOSE_PROJECT_NAME=kelv\t# prod\n", nullptr,
                        {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_a_quoted_value", "data", "COMPOSE_PROJECT_NAME=\"kelv\" # prod\n",
                        nullptr, {"kelv"}},
        ProjectNameCase{"dot_env_hash_inside_the_value", "data", "COMPOSE_PROJECT_NAME=kelv#x\n", nullptr,
                        {"kelvx"}},
        ProjectNameCase{"dot_env_hash_inside_quotes", "data", "COMPOSE_PROJECT_NAME='kelv #x'\n", nullptr,
                        {"kelvx"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ComposeProjectNameEnvironment, VariableComesFirst) {
  TempDir dir;
  write_file(dir / ".env", "COMPOSE_PROJECT_NAME=from-file\n");
  write_file(dir / "c.yaml", "name: from-name\nservices: {}\n");
  ::setenv("COMPOSE_PROJECT_NAME", "From_Env", 1);
  const auto names = compose_project_names((dir / "c.yaml").string());
  ::unsetenv("COMPOSE_PROJECT_NAME");
  EXPECT_THAT(names, ElementsAre("from_env"));
}

// ---- containers compose named, through the commands ----

// A hand-written block without container_name: compose names the container
// itself (<project>-<service>-1 for v2) and labels it.
std::string hand_written_compose(int port) {
  return "services:\n  kelvm-dep-1:\n    image: vllm/vllm-openai:v0.8.5\n    ports:\n      - \"127.0.0.1:" +
         std::to_string(port) + ":8000\"\n";
}

json compose_labels(const DeploymentEnv& env) {
  return {{"com.docker.compose.project", env.compose_project()},
          {"com.docker.compose.service", "kelvm-dep-1"},
          {"com.docker.compose.container-number", "1"},
          {"com.docker.compose.oneoff", "False"}};
}

std::string compose_named(const DeploymentEnv& env) { return env.compose_project() + "-kelvm-dep-1-1"; }

TEST(ComposeNamedContainer, FailedUpLeavesNone) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  write_file(env.compose_path(), hand_written_compose(env.port()));
  env.write_scenario({{"images", {kImage}},
                      {"compose", {{"services", {{"kelvm-dep-1", {{"up", {{"exit", 1}, {"stderr", "port is already allocated\n"}}}}}}}}}});
  auto start = env.run("start", {"--timeout-secs", "5"});
  EXPECT_EQ(start.error_code(), "compose_up_failed") << start.out;
  EXPECT_EQ(env.status(), "failed");
  EXPECT_FALSE(env.has_container(compose_named(env)));
}

struct LeftContainerCase {
  const char* name;
  const char* status;   // the row's
  const char* state;    // the container's
  const char* verb;
  bool in_file;         // the block still in the file
};

void PrintTo(const LeftContainerCase& c, std::ostream* os) { *os << c.name; }

class ComposeNamedContainerLeft : public ::testing::TestWithParam<LeftContainerCase> {};

// Whatever removes or stops the row's container finds the one compose
// named, also when the block has left the file.
TEST_P(ComposeNamedContainerLeft, GoesWithItsRow) {
  const LeftContainerCase& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = c.status});
  write_file(env.compose_path(), c.in_file ? hand_written_compose(env.port()) + "  other:\n    image: y\n"
                                           : std::string("services:\n  other:\n    image: y\n"));
  env.write_scenario({{"containers",
                       {{compose_named(env), {{"states", {c.state}}, {"labels", compose_labels(env)}}},
                        {"other-container", {{"states", {"running"}}, {"labels", {{"com.docker.compose.project", env.compose_project()}, {"com.docker.compose.service", "other"}}}}}}}});
  auto run = env.run(c.verb);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_FALSE(env.has_container(compose_named(env)));
  EXPECT_TRUE(env.has_container("other-container"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeNamedContainerLeft,
    ::testing::Values(LeftContainerCase{"remove_failed_row_created", "failed", "created", "remove", true},
                      LeftContainerCase{"remove_stopped_row_running", "stopped", "running", "remove", true},
                      LeftContainerCase{"remove_pending_row_gone_from_file", "pending", "exited", "remove", false},
                      LeftContainerCase{"stop_of_a_service_gone_from_file", "running", "running", "stop", false},
                      LeftContainerCase{"remove_running_row_gone_from_file", "running", "running", "remove", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The health wait reads the container compose named: one that exits is a
// failed start, cleaned up, not a slow one left "starting".
TEST(ComposeNamedContainer, ExitedDuringTheStartIsAFailure) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  write_file(env.compose_path(), hand_written_compose(env.port()));
  env.write_scenario({{"images", {kImage}},
                      {"compose", {{"services", {{"kelvm-dep-1", {{"states", {"exited"}}}}}}}}});
  auto start = env.run("start", {"--timeout-secs", "30"});
  EXPECT_EQ(start.error_code(), "container_start_failed") << start.out;
  EXPECT_EQ(env.status(), "failed");
  EXPECT_FALSE(env.has_container(compose_named(env)));
}

// The state read at the start is the container compose named: a running
// one under a "running" row is the no-op, an exited one is reported as such.
TEST(ComposeNamedContainer, RunningUnderARunningRowIsLeftAsItIs) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), hand_written_compose(env.port()));
  env.write_scenario({{"images", {kImage}},
                      {"containers", {{compose_named(env), {{"states", {"running"}}, {"labels", compose_labels(env)}}}}}});
  auto start = env.run("start", {"--timeout-secs", "1"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_EQ(start.data()["status"], "running");
  EXPECT_EQ(start.data()["container_exists_before_start"], true);
  EXPECT_EQ(start.data()["container_state_before_start"], "running");
  EXPECT_EQ(start.data()["second_exit_code"], nullptr);
  EXPECT_EQ(env.status(), "running");
}

TEST(ComposeNamedContainer, ExitedBeforeTheStartIsReported) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), hand_written_compose(env.port()));
  env.write_scenario({{"images", json::array()},
                      {"containers", {{compose_named(env), {{"states", {"exited"}}, {"labels", compose_labels(env)}}}}}});
  auto start = env.run("start", {"--timeout-secs", "1"});
  EXPECT_EQ(start.data()["container_exists_before_start"], true) << start.out << start.err;
  EXPECT_EQ(start.data()["container_state_before_start"], "exited");
  EXPECT_EQ(start.data()["pull_skipped"], true);
  for (const auto& line : env.call_lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("image ")));
}

}  // namespace
}  // namespace kelv::testing
