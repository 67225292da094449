#include "deployments/service_containers.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "core/process.hpp"
#include "deployments/compose_project.hpp"
#include "images/compose_yaml.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// ---- the project name compose gives the file ----

constexpr const char* kServices = "services:\n  a:\n    image: x\n";

struct ProjectNameCase {
  const char* name;
  const char* folder;     // the compose file's folder, under the test's temp dir
  const char* dot_env;    // the folder's .env, nullptr: none
  std::string compose;    // the compose file
  std::vector<std::string> names;  // compose v2's first, then 1.29's when it differs
  // The top-level name a YAML reader (yaml-cpp, no merge keys) reads, for
  // files it reads without merges; nullptr: no name, or not checked so.
  const char* yaml_name = nullptr;
};

void PrintTo(const ProjectNameCase& c, std::ostream* os) { *os << c.name; }

// Compose 1.29's own reading of the folder's .env: the value it puts in for
// ${COMPOSE_PROJECT_NAME} (`docker-compose config` needs no daemon).
std::optional<std::string> compose_1_29_dot_env_value(const std::filesystem::path& folder) {
  write_file(folder / "probe.yaml", "services:\n  a:\n    image: \"${COMPOSE_PROJECT_NAME}\"\n");
  Command config("docker-compose", {"-f", (folder / "probe.yaml").string(), "config"});
  config.extra_env = {{"KELV_TEST_FROM_ENV", "from-env"}};
  auto out = run_capture(config, "docker_compose_unavailable");
  std::filesystem::remove(folder / "probe.yaml");
  if (!out.ok() || !out->success()) return std::nullopt;
  const auto yaml = read_compose_yaml(out->stdout_bytes);
  if (!yaml) return std::nullopt;
  const auto service = compose_entry(compose_yaml_services(yaml->root()), "a");
  const auto image = service ? compose_entry(compose_mapping_entries(*service), "image") : std::nullopt;
  // A key without a value is Python's None to 1.29, which it prints.
  const std::string text = image ? image->scalar() : std::string();
  return text == "None" ? std::string() : text;
}

class ComposeProjectName : public ::testing::TestWithParam<ProjectNameCase> {};

TEST_P(ComposeProjectName, IsComposesOwn) {
  const ProjectNameCase& c = GetParam();
  ASSERT_EQ(std::getenv("COMPOSE_PROJECT_NAME"), nullptr);
  TempDir dir;
  const auto folder = dir / c.folder;
  std::filesystem::create_directories(folder);
  if (c.dot_env != nullptr) write_file(folder / ".env", c.dot_env);
  write_file(folder / "c.yaml", c.compose);
  ::setenv("KELV_TEST_FROM_ENV", "from-env", 1);
  EXPECT_EQ(compose_project_names((folder / "c.yaml").string()), c.names);
  ::unsetenv("KELV_TEST_FROM_ENV");
  if (c.yaml_name != nullptr) {
    const auto yaml = read_compose_yaml(c.compose);
    ASSERT_TRUE(yaml.has_value());
    const auto name = compose_entry(compose_mapping_entries(yaml->root()), "name");
    EXPECT_EQ(name ? name->scalar() : std::string(), c.yaml_name);
  }
  // Each case's .env as compose 1.29 reads it; the name 1.29 derives is the
  // last one. A run of compose costs seconds of processor time, so only on
  // demand: KELV_TEST_COMPOSE_DOT_ENV=1.
  const char* with_compose = std::getenv("KELV_TEST_COMPOSE_DOT_ENV");
  if (c.dot_env != nullptr && with_compose != nullptr && std::string_view(with_compose) == "1") {
    const auto value = compose_1_29_dot_env_value(folder);
    ASSERT_TRUE(value.has_value()) << "docker-compose config failed";
    EXPECT_EQ(compose_v1_project_name(value->empty() ? std::string(c.folder) : *value), c.names.back())
        << "compose 1.29 read the .env's value as \"" << *value << "\"";
  }
}

std::string with_services(const std::string& head) { return head + "\n" + kServices; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeProjectName,
    ::testing::Values(
        ProjectNameCase{"folder", "deploy", nullptr, kServices, {"deploy"}},
        ProjectNameCase{"folder_lower_cased_and_cleaned", "My.Deploy Dir", nullptr, kServices, {"mydeploydir"}},
        ProjectNameCase{"folder_kelvin_sign_lower_cased_to_k", "\xe2\x84\xaa" "elv", nullptr, kServices, {"kelv"}},
        ProjectNameCase{"leading_dash_kept_by_1_29_only", "_-data", nullptr, kServices, {"data", "_-data"}},
        ProjectNameCase{"top_level_name_read_by_v2_only", "data", nullptr, with_services("name: Kelv_Prod  # ours"),
                        {"kelv_prod", "data"}, "Kelv_Prod"},
        ProjectNameCase{"quoted_top_level_name", "data", nullptr, with_services("name: \"kelv\""), {"kelv", "data"},
                        "kelv"},
        ProjectNameCase{"hash_inside_single_quotes", "data", nullptr, with_services("name: 'Kelv #1'"),
                        {"kelv1", "data"}, "Kelv #1"},
        ProjectNameCase{"double_quoted_escape", "data", nullptr, with_services("name: \"kelv\\x2dprod\""),
                        {"kelv-prod", "data"}, "kelv-prod"},
        ProjectNameCase{"anchor_and_tag", "data", nullptr, with_services("name: !!str &n kelv"), {"kelv", "data"},
                        "kelv"},
        ProjectNameCase{"value_on_the_next_line", "data", nullptr, with_services("name:\n  kelv-next"),
                        {"kelv-next", "data"}, "kelv-next"},
        ProjectNameCase{"folded_block_scalar", "data", nullptr, with_services("name: >-\n  kelv\n  prod"),
                        {"kelvprod", "data"}, "kelv prod"},
        ProjectNameCase{"quoted_key", "data", nullptr, with_services("\"name\": kelv"), {"kelv", "data"}, "kelv"},
        ProjectNameCase{"explicit_key", "data", nullptr, with_services("? name\n: kelv"), {"kelv", "data"}, "kelv"},
        ProjectNameCase{"flow_root", "data", nullptr, "{name: kelv, services: {a: {image: x}}}\n", {"kelv", "data"},
                        "kelv"},
        ProjectNameCase{"document_marker_with_flow_root", "data", nullptr,
                        "--- {name: kelv, services: {a: {image: x}}}\n", {"kelv", "data"}, "kelv"},
        ProjectNameCase{"directive_and_marker", "data", nullptr, with_services("%YAML 1.2\n---\nname: kelv"),
                        {"kelv", "data"}, "kelv"},
        ProjectNameCase{"indented_root", "data", nullptr, "  name: kelv\n  services:\n    a:\n      image: x\n",
                        {"kelv", "data"}, "kelv"},
        ProjectNameCase{"name_of_a_later_document_not_read", "data", nullptr, with_services("x-a: 1\n") +
                        "---\nname: other\n", {"data"}},
        ProjectNameCase{"through_a_merge_key", "data", nullptr, with_services("x-base: &base\n  name: kelv\n<<: *base"),
                        {"kelv", "data"}},
        ProjectNameCase{"own_key_over_the_merged_one", "data", nullptr,
                        with_services("x-base: &base\n  name: other\n<<: *base\nname: kelv"), {"kelv", "data"}},
        ProjectNameCase{"key_written_twice_the_last_holds", "data", nullptr,
                        with_services("name: first\nx-a: 1\nname: kelv"), {"kelv", "data"}},
        ProjectNameCase{"null_name", "data", nullptr, with_services("name: ~"), {"data"}},
        ProjectNameCase{"empty_quoted_name", "data", nullptr, with_services("name: ''"), {"data"}, ""},
        ProjectNameCase{"nested_name_is_not_the_projects", "data", nullptr,
                        "services:\n  a:\n    image: x\n    name: inner\n", {"data"}},
        ProjectNameCase{"variable_of_the_environment", "data", nullptr,
                        with_services("name: \"${KELV_TEST_FROM_ENV}\""), {"from-env", "data"}},
        ProjectNameCase{"variable_of_the_dot_env_unbraced", "data", "STAGE=prod\n",
                        with_services("name: kelv-$STAGE"), {"kelv-prod", "data"}},
        ProjectNameCase{"default_of_an_unset_variable", "data", nullptr,
                        with_services("name: kelv-${KELV_TEST_UNSET:-dev}"), {"kelv-dev", "data"}},
        ProjectNameCase{"alternative_of_a_set_variable", "data", nullptr,
                        with_services("name: kelv${KELV_TEST_FROM_ENV:+-x}"), {"kelv-x", "data"}},
        ProjectNameCase{"dollar_written_twice", "data", nullptr, with_services("name: $$KELV_TEST_FROM_ENV"),
                        {"kelv_test_from_env", "data"}},
        ProjectNameCase{"required_variable_unset_compose_refuses", "data", nullptr,
                        with_services("name: ${KELV_TEST_UNSET:?set it}"), {"data"}},
        ProjectNameCase{"not_yaml_read_by_lines", "data", nullptr, "name: kelv\nservices: [\n", {"kelv", "data"}},
        ProjectNameCase{"dot_env_before_the_name", "data", "# env\nCOMPOSE_PROJECT_NAME=Kelv-Env\n",
                        with_services("name: other"), {"kelv-env"}},
        ProjectNameCase{"dot_env_quoted_with_export", "data", "export COMPOSE_PROJECT_NAME='kelv'\n", kServices,
                        {"kelv"}},
        ProjectNameCase{"dot_env_export_and_spaces_round_the_sign", "data",
                        "export   COMPOSE_PROJECT_NAME = kelv \n", kServices, {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_the_value", "data", "COMPOSE_PROJECT_NAME=kelv # prod\n", kServices,
                        {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_a_tab", "data", "COMPOSE_PROJECT_NAME=kelv\t# prod\n", kServices,
                        {"kelv"}},
        ProjectNameCase{"dot_env_comment_after_a_quoted_value", "data", "COMPOSE_PROJECT_NAME=\"kelv\" # prod\n",
                        kServices, {"kelv"}},
        ProjectNameCase{"dot_env_hash_inside_the_value", "data", "COMPOSE_PROJECT_NAME=kelv#x\n", kServices,
                        {"kelvx"}},
        ProjectNameCase{"dot_env_hash_inside_quotes", "data", "COMPOSE_PROJECT_NAME='kelv #x'\n", kServices,
                        {"kelvx"}},
        ProjectNameCase{"dot_env_escaped_double_quote", "data", "COMPOSE_PROJECT_NAME=\"kelv\\\"prod\"\n", kServices,
                        {"kelvprod"}},
        ProjectNameCase{"dot_env_escaped_single_quote", "data", "COMPOSE_PROJECT_NAME='kelv\\'prod'\n", kServices,
                        {"kelvprod"}},
        ProjectNameCase{"dot_env_line_feed_escape", "data", "COMPOSE_PROJECT_NAME=\"kelv\\nprod\"\n", kServices,
                        {"kelvprod"}},
        ProjectNameCase{"dot_env_quoted_over_two_lines", "data", "COMPOSE_PROJECT_NAME=\"kelv\nprod\"\nX=1\n",
                        kServices, {"kelvprod"}},
        ProjectNameCase{"dot_env_byte_order_mark", "data", "\xef\xbb\xbf" "COMPOSE_PROJECT_NAME=kelv\n", kServices,
                        {"kelv"}},
        ProjectNameCase{"dot_env_carriage_returns", "data", "X=1\r\nCOMPOSE_PROJECT_NAME=kelv\r\n", kServices,
                        {"kelv"}},
        ProjectNameCase{"dot_env_written_twice_the_last_holds", "data",
                        "COMPOSE_PROJECT_NAME=first\nCOMPOSE_PROJECT_NAME=kelv\n", kServices, {"kelv"}},
        ProjectNameCase{"dot_env_variable_of_the_file", "data", "STAGE=prod\nCOMPOSE_PROJECT_NAME=kelv-${STAGE}\n",
                        kServices, {"kelv-prod"}},
        ProjectNameCase{"dot_env_variable_of_the_environment", "data",
                        "COMPOSE_PROJECT_NAME=\"${KELV_TEST_FROM_ENV}\"\n", kServices, {"from-env"}},
        ProjectNameCase{"dot_env_default_of_an_unset_variable", "data",
                        "COMPOSE_PROJECT_NAME=${KELV_TEST_UNSET:-kelv}\n", kServices, {"kelv"}},
        ProjectNameCase{"dot_env_empty_value_is_the_folder", "data", "COMPOSE_PROJECT_NAME=\n", kServices,
                        {"data"}},
        ProjectNameCase{"dot_env_key_without_a_value_is_not_set", "data", "COMPOSE_PROJECT_NAME\n", kServices,
                        {"data"}},
        // Where 1.29 reads the .env by its own rules.
        ProjectNameCase{"dot_env_tab_escape_in_double_quotes", "data", "COMPOSE_PROJECT_NAME=\"kelv\\tprod\"\n",
                        kServices, {"kelvtprod", "kelvprod"}},
        ProjectNameCase{"dot_env_variable_in_single_quotes_put_in_by_1_29", "data",
                        "STAGE=prod\nCOMPOSE_PROJECT_NAME='kelv-${STAGE}'\n", kServices, {"kelv-stage", "kelv-prod"}},
        ProjectNameCase{"dot_env_default_of_an_empty_variable_put_in_by_v2_only", "data",
                        "STAGE=\nCOMPOSE_PROJECT_NAME=kelv${STAGE:--dev}\n", kServices, {"kelv-dev", "kelv"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A variable set but empty in the environment wins over the .env, as both
// composes read it: the project is then the file's name or its folder's.
TEST(ComposeProjectNameEnvironment, EmptyVariableHidesTheDotEnv) {
  TempDir dir;
  write_file(dir / ".env", "COMPOSE_PROJECT_NAME=from-file\n");
  write_file(dir / "c.yaml", "name: from-name\nservices: {}\n");
  ::setenv("COMPOSE_PROJECT_NAME", "", 1);
  const auto names = compose_project_names((dir / "c.yaml").string());
  ::unsetenv("COMPOSE_PROJECT_NAME");
  EXPECT_THAT(names, ElementsAre("from-name", compose_v1_project_name(dir.path().filename().string())));
}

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
