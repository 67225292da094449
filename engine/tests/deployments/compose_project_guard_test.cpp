#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "deployment_test_env.hpp"
#include "deployments/deployment_start.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// proj/a.yaml and proj/b.yaml side by side without `name:`, each with the service
// kelvm-dep-1: compose gives both the folder's project, and its up, stop and
// rm of the service act on the project's container whatever file made it.
// a.yaml's container runs; the row is b.yaml's (or a.yaml's by another
// spelling, which is the same file).
struct ProjectCase {
  const char* name;
  const char* status;  // the row's
  const char* verb;
  const char* row_file;       // the row's compose file, under the test's folder
  bool same_name;             // both blocks set container_name: kelvm-dep-1
  const char* code;           // the command's error, nullptr: it succeeds
};

void PrintTo(const ProjectCase& c, std::ostream* os) { *os << c.name; }

class TwoFilesOfOneProject : public ::testing::TestWithParam<ProjectCase> {};

std::string project_block(int port, bool same_name) {
  std::string text = "services:\n  kelvm-dep-1:\n    image: vllm/vllm-openai:v0.8.5\n";
  if (same_name) text += "    container_name: kelvm-dep-1\n";
  return text + "    ports:\n      - \"127.0.0.1:" + std::to_string(port) + ":8000\"\n";
}

json docker_containers(const DeploymentEnv& env) {
  return json::parse(read_file(std::filesystem::path(env.docker_state()) / "state.json"))["containers"];
}

// Writes proj/a.yaml and proj/b.yaml under `base` and has the docker double
// make a.yaml's container of the service (running); a.yaml's path.
std::string make_a_files_container(DeploymentEnv& env, const std::filesystem::path& base, bool same_name) {
  std::filesystem::create_directories(base / "proj");
  const std::string a = (base / "proj" / "a.yaml").string();
  write_file(a, project_block(unused_local_port(), same_name));
  write_file(base / "proj" / "b.yaml", project_block(env.port(), same_name));
  env.write_scenario({{"images", {kImage}}, {"compose", {{"default", {{"states", {"running"}}}}}}});
  Command up(fakes_dir() + "/docker", {"compose", "-f", a, "up", "-d", "kelvm-dep-1"});
  up.extra_env = env.fake_docker_env();
  const auto made = run_capture(up, "spawn_failed");
  EXPECT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_bytes : made.error().message);
  return a;
}

TEST_P(TwoFilesOfOneProject, TheOtherFilesContainerIsNotHandedToCompose) {
  const ProjectCase& c = GetParam();
  DeploymentEnv env;
  const std::filesystem::path base = std::filesystem::canonical(env.dir().path());
  // "alt/proj" is "proj" by another path: the same folder name, so the same
  // project, and the same files.
  std::filesystem::create_directory_symlink(".", base / "alt");
  const std::string a = make_a_files_container(env, base, c.same_name);
  env.db().insert_deployment({.id = "dep-1", .status = c.status, .host_port = env.port()});
  const json before = docker_containers(env);
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string a_container = before.begin().key();
  const std::size_t calls_before = env.call_lines().size();

  std::vector<std::string> words = env.words(c.verb, {"--timeout-secs", "1"});
  std::replace(words.begin(), words.end(), env.compose_path(), (base / c.row_file).string());
  const auto run = run_engine(words, env.spec());
  const json after = docker_containers(env);
  if (c.code != nullptr) {
    EXPECT_EQ(run.error_code(), c.code) << run.out;
    EXPECT_NE(run.error_message().find("container " + a_container + " "), std::string::npos) << run.out;
    EXPECT_NE(run.error_message().find(a), std::string::npos) << run.out;
    // Refused before the row or compose is touched.
    EXPECT_EQ(env.status(), c.status);
    const std::vector<std::string> lines = env.call_lines();
    for (std::size_t i = calls_before; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      for (const char* acting : {" up ", " stop ", " rm ", " pull "}) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(acting)));
      }
    }
    EXPECT_EQ(after, before);
  } else {
    // The same file by another spelling: its own container, handed to compose.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (std::string(c.verb) == "stop") {
      EXPECT_FALSE(after.contains(a_container)) << after.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoFilesOfOneProject,
    ::testing::Values(
        ProjectCase{"start_of_the_other_file", "stopped", "start", "proj/b.yaml", false, "compose_project_conflict"},
        ProjectCase{"start_of_the_other_file_same_name", "stopped", "start", "proj/b.yaml", true,
                    "compose_project_conflict"},
        ProjectCase{"stop_of_the_other_files_row", "running", "stop", "proj/b.yaml", false, "compose_project_conflict"},
        ProjectCase{"remove_of_the_other_files_row", "running", "remove", "proj/b.yaml", false,
                    "compose_project_conflict"},
        ProjectCase{"restart_of_the_other_files_row", "running", "restart", "proj/b.yaml", false,
                    "compose_project_conflict"},
        ProjectCase{"upgrade_of_the_other_files_row", "running", "upgrade", "proj/b.yaml", false,
                    "compose_project_conflict"},
        ProjectCase{"start_of_the_same_file_by_another_path", "stopped", "start", "alt/proj/a.yaml", false, nullptr},
        ProjectCase{"stop_of_the_same_file_by_another_path", "running", "stop", "alt/proj/a.yaml", false, nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });


struct CleanUpCase {
  const char* name;
  const char* cleaned_file;  // the failed start's compose file, under proj/
  bool kept;                 // a.yaml's container is still there
};

void PrintTo(const CleanUpCase& c, std::ostream* os) { *os << c.name; }

class FailedStartCleanUpInAProject : public ::testing::TestWithParam<CleanUpCase> {};

// A failed start's clean-up comes after a health wait that can last an hour:
// a container another file of the project made meanwhile is not handed to
// compose's stop and rm; one of this file's goes.
TEST_P(FailedStartCleanUpInAProject, LeavesAnotherFilesContainer) {
  const CleanUpCase& c = GetParam();
  DeploymentEnv env;
  const std::filesystem::path base = std::filesystem::canonical(env.dir().path());
  const std::string a = make_a_files_container(env, base, false);
  const json before = docker_containers(env);
  ASSERT_EQ(before.size(), 1u) << before.dump();

  const auto fake = fake_docker_for(env);
  const std::string notes =
      cleanup_failed_start_container((base / "proj" / c.cleaned_file).string(), "kelvm-dep-1");
  const json after = docker_containers(env);
  if (c.kept) {
    EXPECT_EQ(after, before);
    EXPECT_THAT(notes, ::testing::StartsWith("cleanup_compose_skipped=container " + before.begin().key() + " "));
    EXPECT_THAT(notes, ::testing::HasSubstr(a));
  } else {
    EXPECT_FALSE(after.contains(before.begin().key())) << after.dump();
    EXPECT_THAT(notes, ::testing::StartsWith("cleanup_stop_exit_code=0; cleanup_rm_exit_code=0"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartCleanUpInAProject,
                         ::testing::Values(CleanUpCase{"of_the_other_file", "b.yaml", true},
                                           CleanUpCase{"of_the_same_file", "a.yaml", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });


struct ListedReadCase {
  const char* name;
  json overrides;  // the docker double's
  const char* code;  // the start's error, nullptr: compose is handed the service
};

void PrintTo(const ListedReadCase& c, std::ostream* os) { *os << c.name; }

class ListedContainerRead : public ::testing::TestWithParam<ListedReadCase> {};

// A container compose listed whose read fails: gone meanwhile, it is nobody
// compose could act on; still there (a daemon error), whose it is cannot be
// told, and the start refuses with docker's words before the row is touched.
TEST_P(ListedContainerRead, GoneIsNobodysAndUnreadableRefuses) {
  const ListedReadCase& c = GetParam();
  DeploymentEnv env;
  const std::filesystem::path base = std::filesystem::canonical(env.dir().path());
  make_a_files_container(env, base, false);
  env.db().insert_deployment({.id = "dep-1", .status = "stopped", .host_port = env.port()});
  json scenario = {{"images", {kImage}},
                   {"compose", {{"default", {{"states", {"running"}}}}}},
                   {"overrides", c.overrides},
                   {"record_db_status", {{"db", env.db().str()}, {"table", "deployments"}, {"id", "dep-1"}}}};
  env.write_scenario(scenario);
  const std::size_t calls_before = env.call_lines().size();

  std::vector<std::string> words = env.words("start", {"--timeout-secs", "1"});
  std::replace(words.begin(), words.end(), env.compose_path(), (base / "proj" / "b.yaml").string());
  const auto run = run_engine(words, env.spec());
  bool handed = false;
  const std::vector<std::string> lines = env.call_lines();
  for (std::size_t i = calls_before; i < lines.size(); ++i) handed = handed || lines[i].find(" up -d ") != std::string::npos;
  if (c.code != nullptr) {
    EXPECT_EQ(run.error_code(), c.code) << run.out;
    EXPECT_THAT(run.error_message(), ::testing::HasSubstr("boom")) << run.out;
    EXPECT_EQ(env.status(), "stopped");
    EXPECT_FALSE(handed);
  } else {
    EXPECT_NE(run.error_code(), "compose_project_conflict") << run.out;
    EXPECT_TRUE(handed) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedContainerRead,
    ::testing::Values(
        ListedReadCase{"daemon_error_while_there",
                       json::parse(R"([{"match":["inspect","--type","container"],"exit":1,
                                        "stderr":"Error response from daemon: boom\n"}])"),
                       "compose_project_conflict"},
        // Listed, then gone: the id compose gave names no container any more.
        ListedReadCase{"gone_before_the_read",
                       json::parse(R"([{"match":["compose","-f","*","ps","-a","-q"],"exit":0,
                                        "stdout":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"}])"),
                       nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
