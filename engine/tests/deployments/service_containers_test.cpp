#include "deployments/service_containers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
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

namespace kelv::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// ---- containers compose named, through the commands ----

// A hand-written block without container_name: compose names the container
// itself (<project>-<service>-1 for v2) and labels it.
std::string hand_written_compose(int port) {
  return "services:\n  kelvm-dep-1:\n    image: vllm/vllm-openai:v0.8.5\n    ports:\n      - \"127.0.0.1:" +
         std::to_string(port) + ":8000\"\n";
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
                       {{compose_named(env), {{"states", {c.state}}, {"labels", env.compose_labels()}}},
                        {"other-container", {{"states", {"running"}}, {"labels", {{"com.docker.compose.project", env.compose_project()}, {"com.docker.compose.service", "other"}}}}}}}});
  auto run = env.run(c.verb);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_FALSE(env.has_container(compose_named(env)));
  EXPECT_TRUE(env.has_container("other-container"));
  // Each by the id read with its labels: docker's rm takes the name of a
  // container gone meanwhile for the beginning of another one's id.
  for (const std::string& line : env.call_lines()) {
    if (line.starts_with("rm ")) {
      EXPECT_THAT(line, ::testing::MatchesRegex("rm -f [0-9a-f]{64}"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeNamedContainerLeft,
    ::testing::Values(LeftContainerCase{"remove_failed_row_created", "failed", "created", "remove", true},
                      LeftContainerCase{"remove_stopped_row_running", "stopped", "running", "remove", true},
                      LeftContainerCase{"remove_pending_row_gone_from_file", "pending", "exited", "remove", false},
                      LeftContainerCase{"stop_of_a_service_gone_from_file", "running", "running", "stop", false},
                      LeftContainerCase{"remove_running_row_gone_from_file", "running", "running", "remove", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A container of the service's name that compose did not make (another
// program's `docker run -d --name`) is not the service's: the stop, the
// removal and a start it blocks leave it as it is, and that start fails
// naming it.
struct StrangerCase {
  const char* name;
  const char* status;  // the row's
  const char* verb;
  const char* error;   // the command's error code, nullptr: it succeeds
};

void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class StrangerOfTheServicesName : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(StrangerOfTheServicesName, IsLeftAlone) {
  const StrangerCase& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = c.status});
  env.write_compose();
  env.write_scenario({{"images", {kImage}}, {"containers", {{"kelvm-dep-1", {"running"}}}}});
  const auto run = env.run(c.verb, {"--timeout-secs", "1"});
  if (c.error == nullptr) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  } else {
    EXPECT_EQ(run.error_code(), c.error) << run.out;
    EXPECT_NE(run.error_message().find("\"/kelvm-dep-1\" is already in use"), std::string::npos) << run.out;
  }
  Command look(fakes_dir() + "/docker", {"inspect", "kelvm-dep-1", "--format", "{{.State.Status}}"});
  look.extra_env = env.fake_docker_env();
  const auto still = run_capture(look, "spawn_failed");
  ASSERT_TRUE(still.ok()) << still.error().message;
  EXPECT_EQ(still->stdout_bytes, "running\n") << still->stderr_bytes;
  for (const std::string& line : env.call_lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("rm ")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrangerOfTheServicesName,
    ::testing::Values(StrangerCase{"stop_of_a_running_row", "running", "stop", nullptr},
                      StrangerCase{"remove_of_a_running_row", "running", "remove", nullptr},
                      StrangerCase{"remove_of_a_failed_row", "failed", "remove", nullptr},
                      StrangerCase{"start_it_blocks", "stopped", "start", "compose_up_failed"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The container compose made from the file is found by any spelling of the
// file, and compose is handed the very file the engine reads. In the test's
// folder: real/deploy.yaml, linked -> real, current -> real/sub, and a decoy
// deploy.yaml where "current/.." leads by its text alone. compose named the
// file by the link: absolute (as the engine names it to compose), or
// relative to its working directory (as compose was given a path before).
struct SpellingCase {
  const char* name;
  const char* cwd;           // under the test's folder
  const char* compose_file;  // as given
  bool relative_label;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class ComposeFileSpelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(ComposeFileSpelling, FindsTheContainerComposeMadeFromTheFile) {
  const SpellingCase& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  const std::filesystem::path base = std::filesystem::canonical(env.dir().path());
  const std::filesystem::path file = base / "real" / "deploy.yaml";
  std::filesystem::create_directories(base / "real" / "sub");
  std::filesystem::create_directory_symlink("real", base / "linked");
  std::filesystem::create_directory_symlink("real/sub", base / "current");
  write_file(file, "services:\n  kelvm-dep-1:\n    image: x\n  other:\n    image: y\n");
  const std::string decoy = "services:\n  kelvm-dep-1:\n    image: decoy\n";
  write_file(base / "deploy.yaml", decoy);
  const json labels = {
      {"com.docker.compose.project", "linked"},
      {"com.docker.compose.project.config_files",
       c.relative_label ? std::string("linked/deploy.yaml") : (base / "linked" / "deploy.yaml").string()},
      {"com.docker.compose.project.working_dir", (base / "linked").string()},
      {"com.docker.compose.service", "kelvm-dep-1"}};
  env.write_scenario({{"containers", {{"linked-kelvm-dep-1-1", {{"states", {"running"}}, {"labels", labels}}}}}});
  std::vector<std::string> words = env.words("remove");
  std::replace(words.begin(), words.end(), env.compose_path(), std::string(c.compose_file));
  RunSpec spec = env.spec();
  spec.cwd = (base / c.cwd).string();
  const auto run = run_engine(words, spec);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(env.has_container("linked-kelvm-dep-1-1"));
  EXPECT_EQ(read_file(file), "services:\n  other:\n    image: y\n");
  EXPECT_EQ(read_file(base / "deploy.yaml"), decoy);
  struct stat ours {};
  ASSERT_EQ(::stat(file.c_str(), &ours), 0);
  std::size_t handed = 0;
  for (const json& call : env.calls()) {
    const std::vector<std::string> argv = call["argv"];
    if (argv.size() < 3 || argv[0] != "compose" || argv[1] != "-f") continue;
    ++handed;
    struct stat named {};
    EXPECT_EQ(::stat(argv[2].c_str(), &named), 0) << argv[2];
    EXPECT_EQ(named.st_ino, ours.st_ino) << "compose was handed " << argv[2];
  }
  EXPECT_EQ(handed, 3u) << "the listing of the project's containers and the stop's two compose runs";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeFileSpelling,
    ::testing::Values(SpellingCase{"as_compose_was_given_it", ".", "linked/deploy.yaml", false},
                      SpellingCase{"from_inside_the_folder", "linked", "deploy.yaml", false},
                      SpellingCase{"by_the_physical_folder", ".", "real/deploy.yaml", false},
                      SpellingCase{"up_from_a_link_to_a_folder_below", ".", "current/../deploy.yaml", false},
                      SpellingCase{"relative_label_as_compose_was_given_it", ".", "linked/deploy.yaml", true},
                      SpellingCase{"relative_label_from_inside_the_folder", "linked", "deploy.yaml", true},
                      SpellingCase{"relative_label_by_the_physical_folder", ".", "real/deploy.yaml", true},
                      SpellingCase{"relative_label_up_from_a_link", ".", "current/../deploy.yaml", true}),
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
                      {"containers", {{compose_named(env), {{"states", {"running"}}, {"labels", env.compose_labels()}}}}}});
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
                      {"containers", {{compose_named(env), {{"states", {"exited"}}, {"labels", env.compose_labels()}}}}}});
  auto start = env.run("start", {"--timeout-secs", "1"});
  EXPECT_EQ(start.data()["container_exists_before_start"], true) << start.out << start.err;
  EXPECT_EQ(start.data()["container_state_before_start"], "exited");
  EXPECT_EQ(start.data()["pull_skipped"], true);
  for (const auto& line : env.call_lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("image ")));
}

// ---- the files compose was given ----

struct ComposeFileArgumentCase {
  const char* name;
  std::string given;     // under the test's folder
  std::string argument;  // under the test's folder
};

void PrintTo(const ComposeFileArgumentCase& c, std::ostream* os) { *os << c.name; }

class ComposeFileArgument : public ::testing::TestWithParam<ComposeFileArgumentCase> {};

// compose is given the very file the engine reads: "." and doubled slashes
// go, and a ".." leaves the folder its links lead to, as the kernel takes
// it; past a name that is no folder, where the kernel finds nothing, the
// path names nothing for compose either. In the test's folder: real/c.yaml,
// real/sub, current -> real/sub, and another c.yaml beside current.
TEST_P(ComposeFileArgument, NamesTheFileTheEngineReads) {
  const ComposeFileArgumentCase& c = GetParam();
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir / "real" / "sub");
  std::filesystem::create_directory_symlink("real/sub", dir / "current");
  write_file(dir / "real" / "c.yaml", "services: {}\n");
  write_file(dir / "c.yaml", "services: {other: {}}\n");
  const std::string given = base + "/" + c.given;
  const std::string argument = compose_file_argument(given);
  EXPECT_EQ(argument, base + "/" + c.argument);
  struct stat read {};
  const bool engine_reads = ::stat(given.c_str(), &read) == 0;
  // compose 1.29 opens the argument as the kernel takes it, v2 by its text
  // with every ".." taken away.
  for (const std::string& compose_reads : {argument, std::filesystem::path(argument).lexically_normal().string()}) {
    struct stat handed {};
    const bool found = ::stat(compose_reads.c_str(), &handed) == 0;
    EXPECT_EQ(found, engine_reads) << compose_reads;
    if (found && engine_reads) {
      EXPECT_EQ(handed.st_ino, read.st_ino) << compose_reads;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeFileArgument,
    ::testing::Values(ComposeFileArgumentCase{"plain", "real/c.yaml", "real/c.yaml"},
                      ComposeFileArgumentCase{"dots_and_doubled_slashes", "./real//./c.yaml", "real/c.yaml"},
                      ComposeFileArgumentCase{"dots_up_without_a_link", "real/sub/../c.yaml", "real/c.yaml"},
                      ComposeFileArgumentCase{"dots_up_through_a_link", "current/../c.yaml", "real/c.yaml"},
                      ComposeFileArgumentCase{"through_a_link", "current/../sub/../c.yaml", "real/c.yaml"},
                      ComposeFileArgumentCase{"dots_up_from_a_missing_folder", "gone/../c.yaml", "gone/c.yaml"},
                      ComposeFileArgumentCase{"dots_up_from_a_file", "real/c.yaml/../../c.yaml", "real/c.yaml/c.yaml"},
                      ComposeFileArgumentCase{"dots_up_twice_from_a_missing_folder", "gone/more/../../real/c.yaml",
                                              "gone/more/real/c.yaml"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A relative path is taken from the working directory.
TEST(ComposeFileArgument, RelativeIsUnderTheWorkingDirectory) {
  EXPECT_EQ(compose_file_argument("data/c.yaml"), (std::filesystem::current_path() / "data/c.yaml").string());
}

struct MadeFromCase {
  const char* name;
  json labels;
  bool made_from;  // made from /srv/kelvm/data/c.yaml for service "web"
};

void PrintTo(const MadeFromCase& c, std::ostream* os) { *os << c.name; }

class MadeFromComposeFile : public ::testing::TestWithParam<MadeFromCase> {};

TEST_P(MadeFromComposeFile, ByTheServiceAndTheFiles) {
  EXPECT_EQ(made_from_compose_file(GetParam().labels, "/srv/kelvm/data/./c.yaml", "web"), GetParam().made_from);
}

json files_label(const std::string& files, const std::string& service = "web") {
  return {{"com.docker.compose.project", "data"},
          {"com.docker.compose.service", service},
          {"com.docker.compose.project.config_files", files}};
}

// As compose 1.29 labels a container made from a relative path: the files as
// given, and the folder of the first one, made absolute.
json relative_label(const std::string& files, const std::string& working_dir) {
  json labels = files_label(files);
  labels["com.docker.compose.project.working_dir"] = working_dir;
  return labels;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MadeFromComposeFile,
    ::testing::Values(MadeFromCase{"the_file", files_label("/srv/kelvm/data/c.yaml"), true},
                      MadeFromCase{"first_of_several", files_label("/srv/kelvm/data/c.yaml,/srv/kelvm/data/o.yaml"),
                                   true},
                      MadeFromCase{"last_of_several", files_label("/srv/kelvm/data/o.yaml,/srv/kelvm/data/c.yaml"),
                                   true},
                      MadeFromCase{"another_file_in_the_folder", files_label("/srv/kelvm/data/prod.yaml"), false},
                      MadeFromCase{"a_longer_name", files_label("/srv/kelvm/data/c.yaml.bak"), false},
                      MadeFromCase{"the_same_name_elsewhere", files_label("/opt/srv/kelvm/data/c.yaml"), false},
                      MadeFromCase{"given_relative_to_another_directory", files_label("data/c.yaml"), false},
                      MadeFromCase{"relative_with_its_folder", relative_label("data/c.yaml", "/srv/kelvm/data"), true},
                      MadeFromCase{"relative_in_its_folder", relative_label("c.yaml", "/srv/kelvm/data"), true},
                      MadeFromCase{"relative_from_below", relative_label("../c.yaml", "/srv/kelvm/data"), true},
                      MadeFromCase{"relative_second", relative_label("data/o.yaml,data/c.yaml", "/srv/kelvm/data"),
                                   true},
                      MadeFromCase{"relative_with_a_comma", relative_label("a,b/c.yaml", "/srv/kelvm/data"), false},
                      MadeFromCase{"relative_of_another_folder", relative_label("data/c.yaml", "/opt/data"), false},
                      MadeFromCase{"relative_with_another_project_folder", relative_label("sub/c.yaml", "/srv/kelvm/data"),
                                   false},
                      MadeFromCase{"relative_another_file", relative_label("data/prod.yaml", "/srv/kelvm/data"),
                                   false},
                      MadeFromCase{"another_service", files_label("/srv/kelvm/data/c.yaml", "api"), false},
                      MadeFromCase{"no_files_label",
                                   {{"com.docker.compose.project", "data"}, {"com.docker.compose.service", "web"}},
                                   false},
                      MadeFromCase{"no_labels", json::object(), false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- two compose files in one folder ----

// prod.yaml and compose.yaml side by side, each with the service
// kelvm-dep-1; the row is prod.yaml's. compose.yaml's container runs, made
// by compose (the double, as compose v2 labels it) under the folder's
// project, which compose 1.29 would also give prod.yaml. Whatever the row's
// command, that container stays as it was.
struct TwoFilesCase {
  const char* name;
  const char* status;  // the row's
  const char* verb;
  bool named_as_the_service;  // both blocks set container_name: kelvm-dep-1
  bool own_container;         // prod.yaml's container runs too
  const char* code;           // the command's error, nullptr: it succeeds
};

void PrintTo(const TwoFilesCase& c, std::ostream* os) { *os << c.name; }

class TwoComposeFilesInOneFolder : public ::testing::TestWithParam<TwoFilesCase> {};

std::string two_files_block(int port, bool named) {
  std::string text = hand_written_compose(port);
  if (named) text += "    container_name: kelvm-dep-1\n";
  return text;
}

TEST_P(TwoComposeFilesInOneFolder, TheOtherFilesContainerStays) {
  const TwoFilesCase& c = GetParam();
  DeploymentEnv env;
  const std::string prod = (env.dir() / "prod.yaml").string();
  const std::string other = env.compose_path();
  write_file(prod, "name: prod\n" + two_files_block(env.port(), c.named_as_the_service));
  write_file(other, two_files_block(unused_local_port(), c.named_as_the_service));
  env.db().insert_deployment({.id = "dep-1", .status = c.status, .host_port = env.port()});
  env.write_scenario({{"images", {kImage}}});
  auto compose_up = [&](const std::string& file) {
    Command up(fakes_dir() + "/docker", {"compose", "-f", file, "up", "-d", "kelvm-dep-1"});
    up.extra_env = env.fake_docker_env();
    auto out = run_capture(up, "spawn_failed");
    ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_bytes : out.error().message);
  };
  ASSERT_NO_FATAL_FAILURE(compose_up(other));
  const std::string others_name = c.named_as_the_service ? "kelvm-dep-1" : compose_named(env);
  if (c.own_container) {
    ASSERT_NO_FATAL_FAILURE(compose_up(prod));
  }
  const json others_before = json::parse(read_file(env.dir() / "docker-state" / "state.json"))["containers"][others_name];

  std::vector<std::string> words = env.words(c.verb, {"--timeout-secs", "1"});
  std::replace(words.begin(), words.end(), other, prod);
  auto run = run_engine(words, env.spec());
  if (c.code != nullptr) {
    EXPECT_EQ(run.error_code(), c.code) << run.out;
  } else {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  const json containers = json::parse(read_file(env.dir() / "docker-state" / "state.json"))["containers"];
  ASSERT_TRUE(containers.contains(others_name)) << containers.dump();
  EXPECT_EQ(containers[others_name]["id"], others_before["id"]);
  EXPECT_EQ(containers[others_name]["states"], json::array({"running"}));
  if (std::string(c.verb) == "start" && c.code == nullptr) {
    // The start found no container of its own and brought its service up.
    EXPECT_EQ(run.data()["container_exists_before_start"], false);
    EXPECT_EQ(run.data()["second_exit_code"], 0);
    EXPECT_TRUE(containers.contains("prod-kelvm-dep-1-1")) << containers.dump();
  }
  if (std::string(c.verb) != "start") {
    EXPECT_FALSE(containers.contains("prod-kelvm-dep-1-1"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoComposeFilesInOneFolder,
    ::testing::Values(TwoFilesCase{"remove_of_a_failed_row", "failed", "remove", false, false, nullptr},
                      TwoFilesCase{"remove_of_a_running_row", "running", "remove", false, true, nullptr},
                      TwoFilesCase{"stop_of_a_running_row", "running", "stop", false, true, nullptr},
                      TwoFilesCase{"start_of_a_running_row_without_its_container", "running", "start", false, false,
                                   nullptr},
                      TwoFilesCase{"remove_of_a_failed_row_named_as_the_service", "failed", "remove", true, false,
                                   nullptr},
                      // The name is the other file's container's: compose's up
                      // fails, and its clean-up leaves that container.
                      TwoFilesCase{"start_of_a_running_row_named_as_the_service", "running", "start", true, false,
                                   "compose_up_failed"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
