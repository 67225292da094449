/*
 * Runs the engine's stop, remove, restart and upgrade commands against a docker double and checks
 * what they leave behind: the JSON answer, the docker calls and their order, the deployment row
 * and the compose file. A test sets up a DeploymentEnv with a row, a compose file and a scenario
 * for the double, and these must be in place before the command runs, since the engine reads them
 * as it goes. Apart from two tests that call deployment_remove and with_timeout_option directly,
 * the engine runs as a process of its own. Expected call lists are compared in order, so a new
 * docker command in the engine shifts the indexes used here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "deployments/deployment_maintenance.hpp"
#include "core/text.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the row's status as it was recorded at each docker call, in call order, so a test can tell
// between which two commands a status was written. A status that is not a string becomes "null"
// and keeps its place, so the list stays aligned with call_lines().
std::vector<std::string> db_statuses(const DeploymentEnv& env) {
  std::vector<std::string> out;
  for (const auto& call : env.calls()) out.push_back(call["db_status"].is_string() ? call["db_status"].get<std::string>() : "null");
  return out;
}

// The read of the labels of the container named as the service.
constexpr const char* kLabelsRead = "inspect kelvm-dep-1 --format {{.Name}} {{.Id}} {{json .Config.Labels}} --type container";
// Its removal, by the full id that read gave.
const auto kRemovedById = ::testing::MatchesRegex("rm -f [0-9a-f]{64}");

// ---- stop ----

TEST(DeploymentStop, RunningGoesThroughStoppingToStopped) {
  DeploymentEnv env;
  // The row says "failed" while the container below is running: a failed row still goes through
  // the full stop, unlike a "pending" or "stopped" one.
  env.insert_row({.status = "failed", .error_message = "boom"});
  env.write_compose();
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  auto run = env.run("stop");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_THAT(env.call_lines(), ElementsAre(project_ps_line(), StartsWith(kListedContainerRead),
                                            "compose -f F stop kelvm-dep-1", "compose -f F rm -f kelvm-dep-1",
                                            kLabelsRead, labelled_ps_line()));
  // One entry for each of the six calls above. The listing and the container read still see
  // "failed", so "stopping" is written after both have succeeded and before compose stop. The last
  // listing still sees "stopping", so "stopped" is written after the final check for leftover
  // containers.
  EXPECT_THAT(db_statuses(env), ElementsAre("failed", "failed", "stopping", "stopping", "stopping", "stopping"));
  EXPECT_EQ(env.status(), "stopped");
  // The old "boom" is cleared to an empty string, not to NULL.
  EXPECT_EQ(env.error_message(), SqlValue(""));
  // The raw text is compared, not the parsed JSON, because that also fixes the order of the keys.
  // The prefix ends at the opening quote of stdout, so what compose prints is left open.
  std::string expected_prefix = R"({"ok":true,"version":"0.1.0","data":{"id":"dep-1","compose_svc":"kelvm-dep-1",)"
                                R"("status":"stopped","previous_status":"failed","compose_file":")" +
                                env.compose_path() + R"(","stop_exit_code":0,"rm_exit_code":0,"stdout":")";
  EXPECT_THAT(run.out, ::testing::StartsWith(expected_prefix));

  // Stopping again finds "stopped" and runs nothing.
  auto again = env.run("stop");
  ASSERT_EQ(again.exit_code, 0);
  // The exit codes are null here, not 0: null says that the command was not run, 0 that it ran and
  // succeeded.
  EXPECT_EQ(again.out, R"({"ok":true,"version":"0.1.0","data":{"id":"dep-1","compose_svc":"kelvm-dep-1",)"
                       R"("status":"stopped","previous_status":"stopped","compose_file":")" +
                           env.compose_path() +
                           R"(","stop_exit_code":null,"rm_exit_code":null,"stdout":"","stderr":""}})" + "\n");
  // Six calls were recorded by the first stop, so an unchanged count shows that the second one
  // called nothing.
  EXPECT_EQ(env.calls().size(), 6u);
}

// compose acts only on the services of the file: a service that has left it
// keeps its container through compose's stop and rm, and a "stopped" row
// would hide a running container. It goes by its name.
TEST(DeploymentStop, ServiceNoLongerInTheFileLosesItsContainer) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  // The file lists svc_b alone, while the scenario below has a running container for each of the
  // two services.
  write_file(env.compose_path(), "services:\n  svc_b:\n    image: y\n");
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}, {"svc_b", env.composed({"running"}, "svc_b")}}}});
  auto run = env.run("stop");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Both compose commands fail for a service that is not in the file. The run is still ok, because
  // the removal by id that follows takes the container away, and the codes are passed on as data.
  EXPECT_EQ(run.data()["stop_exit_code"], 1);
  EXPECT_EQ(run.data()["rm_exit_code"], 1);
  EXPECT_THAT(env.call_lines(), ElementsAre(project_ps_line(), StartsWith(kListedContainerRead),
                                            "compose -f F stop kelvm-dep-1", "compose -f F rm -f kelvm-dep-1",
                                            kLabelsRead, kRemovedById, labelled_ps_line()));
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_FALSE(env.has_container("kelvm-dep-1"));
  // The container of the other service must survive: the removal by id goes for the container
  // named as the service, not for the whole project.
  EXPECT_TRUE(env.has_container("svc_b"));
}

// A container docker will not remove is no "stopped" deployment: docker's
// answer is the error, and the row records it "failed".
TEST(DeploymentStop, ContainerThatCannotBeRemovedIsTheError) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  // Two refusals in a row are needed to reach the error. The first makes compose rm fail, so the
  // container stays, and the second makes the fallback removal by id fail too. Without the second,
  // the fallback would succeed and the row would end "stopped".
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}},
                      {"overrides",
                       {{{"match", {"compose", "-f", "*", "rm"}}, {"exit", 1}, {"stderr", "boom\n"}},
                        {{"match", {"rm", "-f"}}, {"exit", 1},
                         {"stderr", "Error response from daemon: removal of container kelvm-dep-1 is already in "
                                    "progress\n"}}}}});
  auto run = env.run("stop");
  EXPECT_EQ(run.error_code(), "docker_rm_failed") << run.out;
  EXPECT_THAT(run.error_message(), ::testing::MatchesRegex("docker rm -f [0-9a-f]{64} failed: Error response from "
                                                           "daemon: removal of container kelvm-dep-1 is already in "
                                                           "progress"));
  EXPECT_EQ(env.status(), "failed");
  // The row holds the same text as the answer, so the two must be built from one message.
  EXPECT_EQ(env.error_message(), SqlValue(run.error_message()));
}

TEST(DeploymentStop, PendingIsMarkedStoppedWithoutDocker) {
  DeploymentEnv env;
  env.insert_row({.status = "pending", .error_message = "x"});
  // Docker is absent from this run's environment, so the exit code 0 below proves that a pending
  // row is settled in the database without a docker call.
  auto run = run_engine(env.words("stop"), env.spec_without_docker());
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["previous_status"], "pending");
  EXPECT_TRUE(run.data()["stop_exit_code"].is_null());
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_EQ(env.error_message(), SqlValue(""));
}

// The scenario holds no container, so nothing is left over after the two failed commands. That is
// what lets the row become "stopped" although compose answered 1 and 2. With a container that also
// resists the removal by id, the same failures end in docker_rm_failed.
TEST(DeploymentStop, ComposeFailuresAreReportedNotErrors) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_scenario({{"overrides",
                       {{{"match", {"compose", "-f", "*", "stop"}}, {"exit", 1}, {"stderr", "no such service\n"}},
                        {{"match", {"compose", "-f", "*", "rm"}}, {"exit", 2}, {"stdout", "gone\n"}}}}});
  auto run = env.run("stop");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["status"], "stopped");
  EXPECT_EQ(run.data()["stop_exit_code"], 1);
  EXPECT_EQ(run.data()["rm_exit_code"], 2);
  // The outputs of the two commands end up in one pair of fields: this text comes from rm, the
  // stderr below from stop.
  EXPECT_EQ(run.data()["stdout"], "gone\n");
  EXPECT_EQ(run.data()["stderr"], "no such service\n");
  EXPECT_EQ(env.status(), "stopped");
}

TEST(DeploymentStop, TextsAreEscaped) {
  DeploymentEnv env;
  // The id holds a quote and the control byte 0x01, the service a backslash: three kinds of
  // character that JSON does not allow unescaped in a string.
  env.db().insert_deployment({.id = "d\"1\x01", .status = "pending", .compose_svc = "svc\\x"});
  auto words = env.words("stop");
  // Index 5 is the place of the deployment id in the command's words, so it has to follow if
  // env.words() ever changes its order.
  words[5] = "d\"1\x01";
  auto run = run_engine(words, env.spec());
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Searched in the raw output, since parsing it would undo the escapes under test.
  EXPECT_THAT(run.out, HasSubstr(R"("id":"d\"1\u0001","compose_svc":"svc\\x")"));
}

// compose cannot list the service's containers: nothing is handed to it, and
// the row is as it was.
TEST(DeploymentStop, DockerMissingLeavesTheRow) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  auto run = run_engine(env.words("stop"), env.spec_without_docker());
  EXPECT_EQ(run.error_code(), "docker_compose_unavailable") << run.out;
  EXPECT_EQ(env.status(), "running");
}

// ---- remove ----

const char* kTwoServices =
    "services:\n  kelvm-dep-1:\n    image: x\n\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n";

// A running row takes the same six docker calls as a stop, and then loses its row and its block.
// The file is set to mode 0600 first, so that a rewrite which creates a new file with default
// permissions would show at the end.
TEST(DeploymentRemove, RunningIsStoppedThenRowAndBlockGo) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), kTwoServices);
  ::chmod(env.compose_path().c_str(), 0600);
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  auto run = env.run("remove");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, R"({"ok":true,"version":"0.1.0","data":{"id":"dep-1","compose_svc":"kelvm-dep-1","removed":true,)"
                     R"("compose_file":")" + env.compose_path() + "\"}}\n");
  EXPECT_THAT(env.call_lines(), ElementsAre(project_ps_line(), StartsWith(kListedContainerRead),
                                            "compose -f F stop kelvm-dep-1", "compose -f F rm -f kelvm-dep-1",
                                            kLabelsRead, labelled_ps_line()));
  EXPECT_TRUE(env.db().query("SELECT id FROM deployments WHERE id = 'dep-1'").empty());
  // The blank line that followed the removed block goes with it, while svc_b and the networks
  // section stay as they were, byte for byte.
  EXPECT_EQ(read_file(env.compose_path()), "services:\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(env.compose_path().c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission bits with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A settled row runs no stop, but its container goes by its name: a failed
// up leaves a created one, and nothing else would ever remove it. A row
// without a container removes as before.
struct SettledRemoveCase {
  const char* status;
  const char* container;  // its state in the double, nullptr: none
};

// gtest calls this to show the parameter of a failing case; without it the struct would be printed
// as raw bytes.
void PrintTo(const SettledRemoveCase& c, std::ostream* os) {
  *os << c.status << "_" << (c.container != nullptr ? c.container : "none");
}

class SettledRemove : public ::testing::TestWithParam<SettledRemoveCase> {};

TEST_P(SettledRemove, RemovesTheContainerByNameWithoutAStop) {
  const auto& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = c.status});
  write_file(env.compose_path(), kTwoServices);
  // Starts as an empty object, so that a case without a container hands the double {} and not
  // null.
  json containers = json::object();
  if (c.container != nullptr) containers["kelvm-dep-1"] = env.composed({c.container});
  env.write_scenario({{"containers", containers}});
  auto run = env.run("remove");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Neither list has a compose stop or the project listing that comes before it. With a container
  // there is one more call, the removal by the id that the label read returned.
  if (c.container != nullptr) {
    EXPECT_THAT(env.call_lines(), ElementsAre(kLabelsRead, kRemovedById, labelled_ps_line()));
  } else {
    EXPECT_THAT(env.call_lines(), ElementsAre(kLabelsRead, labelled_ps_line()));
  }
  EXPECT_FALSE(env.has_container("kelvm-dep-1"));
  EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
  EXPECT_EQ(read_file(env.compose_path()), "services:\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n");
}

// The pair "stopped" and "running" is the one where row and docker disagree: the removal must go
// by the container it finds and not by the status in the row.
INSTANTIATE_TEST_SUITE_P(Statuses, SettledRemove,
                         ::testing::Values(SettledRemoveCase{"failed", "created"}, SettledRemoveCase{"failed", nullptr},
                                           SettledRemoveCase{"stopped", "running"},
                                           SettledRemoveCase{"stopped", nullptr},
                                           SettledRemoveCase{"pending", nullptr}),
                         [](const auto& case_info) {
                           // Gives names such as "failed_created" and "stopped_none". They must be
                           // unique within the suite, so a further case with the same status and
                           // container state would clash.
                           return std::string(case_info.param.status) + "_" +
                                  (case_info.param.container != nullptr ? case_info.param.container : "none");
                         });

// The container that a failed start leaves (a taken port) is gone once the
// failed row is removed, whichever of the two commands removed it.
TEST(DeploymentRemove, AfterAFailedUpNoContainerRemains) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  env.write_compose();
  // The image is present, so the start gets as far as compose up, which the double then fails with
  // docker's message for a taken port.
  env.write_scenario({{"images", {kImage}},
                      {"compose",
                       {{"services",
                         {{"kelvm-dep-1",
                           {{"up", {{"exit", 1}, {"stderr", "Bind for 127.0.0.1:8001 failed: port is already allocated\n"}}}}}}}}}});
  auto start = env.run("start", {"--timeout-secs", "5"});
  EXPECT_EQ(start.error_code(), "compose_up_failed") << start.out;
  EXPECT_EQ(env.status(), "failed");
  // The container is already gone after the failed start, so the removal that follows works on a
  // "failed" row without one.
  EXPECT_FALSE(env.has_container("kelvm-dep-1"));
  auto remove = env.run("remove");
  ASSERT_EQ(remove.exit_code, 0) << remove.out;
  EXPECT_FALSE(env.has_container("kelvm-dep-1"));
  EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
}

// The edit is made on the file as it is after the stop: a service the
// backend added while the container was stopping stays. The double's stop
// appends the block (another writer), then stops.
TEST(DeploymentRemove, BlockAddedDuringTheStopIsKept) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  // The block to be removed stands last in the file, so the text added during the stop lands
  // directly behind it. An edit that used the block's end as measured before the stop would cut at
  // the wrong place or lose svc_c.
  write_file(env.compose_path(), "services:\n  svc_b:\n    image: y\n  kelvm-dep-1:\n    image: x\n");
  env.write_scenario(
      {{"containers", {{"kelvm-dep-1", env.composed({"running"})}}},
       {"overrides",
        {{{"match", {"compose", "-f", "*", "stop"}},
          {"append", {{"path", env.compose_path()}, {"text", "  svc_c:\n    image: z\n"}}},
          {"passthrough", true}}}}});
  auto run = env.run("remove");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(read_file(env.compose_path()), "services:\n  svc_b:\n    image: y\n  svc_c:\n    image: z\n");
  EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
}

TEST(DeploymentRemove, MissingComposeFileStillRemoves) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  auto run = env.run("remove");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["removed"], true);
  // The removal must not create a compose file where there was none.
  EXPECT_FALSE(std::filesystem::exists(env.compose_path()));
  EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
}

// A running row has to be stopped first, and without docker that fails. The delete and the edit
// come after the stop, so both row and file are still there.
TEST(DeploymentRemove, StopFailureKeepsRowAndFile) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), kTwoServices);
  auto run = run_engine(env.words("remove"), env.spec_without_docker());
  EXPECT_EQ(run.error_code(), "docker_compose_unavailable") << run.out;
  EXPECT_EQ(env.db().query("SELECT id FROM deployments").size(), 1u);
  EXPECT_EQ(read_file(env.compose_path()), kTwoServices);
}

// A block whose anchor another service uses cannot go without breaking the
// file: the removal is refused before the stop and the delete.
TEST(DeploymentRemove, AnchorUsedElsewhereLeavesEverythingAsItWas) {
  const char* text =
      "services:\n  kelvm-dep-1: &model\n    image: x\n  svc_b:\n    <<: *model\n    image: y\n";
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), text);
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  auto run = env.run("remove");
  EXPECT_EQ(run.error_code(), "compose_anchor_in_use") << run.out;
  EXPECT_EQ(run.error_message(),
            "the block of service kelvm-dep-1 defines &model, which the rest of the compose file uses; the service "
            "was not removed");
  // No call at all, not even the listing: the anchor check comes before the first docker command.
  // Were it made after the stop, a refused removal would have taken the service down.
  EXPECT_TRUE(env.calls().empty());
  EXPECT_EQ(env.status(), "running");
  EXPECT_EQ(read_file(env.compose_path()), text);
}

// An alias of the block's anchor added while the container stopped is seen
// on the file as it is then: the block stays and the file stays valid, and
// so does the row, stopped, until a removal can take both.
TEST(DeploymentRemove, AliasAddedDuringTheStopKeepsTheBlockAndTheRow) {
  // At first nothing uses &model, so the check before the stop passes. The stop then appends svc_b
  // with an alias of it, and the check has to be made a second time on the new text.
  const char* text = "services:\n  kelvm-dep-1: &model\n    image: x\n";
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  write_file(env.compose_path(), text);
  env.write_scenario(
      {{"containers", {{"kelvm-dep-1", env.composed({"running"})}}},
       {"overrides",
        {{{"match", {"compose", "-f", "*", "stop"}},
          {"append", {{"path", env.compose_path()}, {"text", "  svc_b:\n    <<: *model\n"}}},
          {"passthrough", true}}}}});
  auto run = env.run("remove");
  EXPECT_EQ(run.error_code(), "compose_anchor_in_use") << run.out;
  EXPECT_EQ(read_file(env.compose_path()), std::string(text) + "  svc_b:\n    <<: *model\n");
  // The stop itself went through, so the row says "stopped" and does not go back to "running". The
  // refusal concerns the block and the row's deletion.
  EXPECT_EQ(env.status(), "stopped");
}

// Another writer between the edit's read of the file and its replacement (the
// backend rewriting the file) makes the edit read it again; when the edit is
// then refused, the row stays beside its block.
struct WriteDuringTheEditCase {
  const char* name;
  const char* written;  // the file the other writer leaves
  const char* code;     // the refusal ("": any); nullptr: the removal goes through
};

void PrintTo(const WriteDuringTheEditCase& c, std::ostream* os) { *os << c.name; }

class RemoveWithAWriteDuringTheEdit : public ::testing::TestWithParam<WriteDuringTheEditCase> {};

// Calls deployment_remove in this process, because the hook passed as its second argument cannot
// be handed to a separate engine process. The row is "stopped", so no stop comes before the edit.
TEST_P(RemoveWithAWriteDuringTheEdit, LeavesRowAndBlockTogether) {
  const auto& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  write_file(env.compose_path(), "services:\n  kelvm-dep-1: &model\n    image: x\n  svc_b:\n    image: y\n");
  env.write_scenario(json::object());
  int rounds = 0;
  auto fake = fake_docker_for(env);
  // The hook runs between the read of the file and its replacement, once for each attempt. It
  // writes on the first attempt alone, so the second one finds a file that holds still and can
  // decide on it.
  auto removed = deployment_remove(env.words("remove"), [&] {
    if (++rounds == 1) write_file(env.compose_path(), c.written);
  });
  if (c.code == nullptr) {
    ASSERT_TRUE(removed.ok()) << removed.error().code << ": " << removed.error().message;
    // Two rounds are one attempt given up because the file had changed and one that went through.
    // A count of 1 would mean that the other writer's text had been overwritten unseen.
    EXPECT_EQ(rounds, 2);
    EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
    EXPECT_EQ(read_file(env.compose_path()).find("kelvm-dep-1"), std::string::npos);
  } else {
    ASSERT_FALSE(removed.ok());
    if (*c.code != '\0') {
      EXPECT_EQ(removed.error().code, c.code) << removed.error().message;
    }
    EXPECT_EQ(env.status(), "stopped");
    // The file must be exactly what the other writer left. A replacement built from the earlier
    // read would bring the old text back.
    EXPECT_EQ(read_file(env.compose_path()), c.written);
  }
}

// One case for each way the second read can turn out: the anchor is now in use, the text breaks
// off inside a quoted string, or the change is harmless and the removal goes on.
INSTANTIATE_TEST_SUITE_P(
    Writers, RemoveWithAWriteDuringTheEdit,
    ::testing::Values(
        WriteDuringTheEditCase{"service_merging_the_anchor",
                               "services:\n  kelvm-dep-1: &model\n    image: x\n  svc_b:\n    image: y\n"
                               "  svc_c:\n    <<: *model\n",
                               "compose_anchor_in_use"},
        WriteDuringTheEditCase{"file_caught_half_written", "services:\n  kelvm-dep-1: &model\n    image: \"x",
                               ""},
        WriteDuringTheEditCase{"service_added",
                               "services:\n  kelvm-dep-1: &model\n    image: x\n  svc_b:\n    image: y\n"
                               "  svc_c:\n    image: z\n",
                               nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The compose file is read before the stop and the delete: a file that
// cannot be edited leaves the container, the row and the file as they are.
TEST(DeploymentRemove, UnreadableComposeFileLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    const char* content;  // null: a directory
    const char* message;
  };
  // The directory fails in the read itself, with Linux's error 21, EISDIR. The second file can be
  // read, but the byte 0xff occurs nowhere in valid UTF-8.
  for (const Case& c : {Case{"directory", nullptr, "Is a directory (os error 21)"},
                        Case{"not_utf8", "services:\n  kelvm-dep-1:\n    image: \xff\n",
                             "stream did not contain valid UTF-8"}}) {
    // The cases share one test, so a failure needs the case name beside it.
    SCOPED_TRACE(c.name);
    DeploymentEnv env;
    env.insert_row({.status = "running"});
    if (c.content == nullptr) {
      std::filesystem::create_directories(env.compose_path());
    } else {
      write_file(env.compose_path(), c.content);
    }
    env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
    auto run = env.run("remove");
    EXPECT_EQ(run.error_code(), "compose_read_failed") << run.out;
    EXPECT_EQ(run.error_message(), c.message);
    EXPECT_TRUE(env.calls().empty());
    EXPECT_EQ(env.status(), "running");
    if (c.content != nullptr) {
      EXPECT_EQ(read_file(env.compose_path()), c.content);
    }
  }
}

// What docker compose would wait on or read without end (and the engine
// with it): refused by every deployment command before the row or a
// container is touched.
struct SpecialComposeCase {
  const char* name;
  const char* message;
};

void PrintTo(const SpecialComposeCase& c, std::ostream* os) { *os << c.name; }

class SpecialComposeFile
    : public ::testing::TestWithParam<std::tuple<const char*, SpecialComposeCase>> {};

// Runs for each pair of command and kind of file. The row is "running" with the error text
// "before", so a command that wrote to the row before checking the file would change one of the
// two.
TEST_P(SpecialComposeFile, IsRefusedBeforeAnythingIsTouched) {
  const auto& [verb, kind] = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = "running", .error_message = "before"});
  // Copied into a std::string because == on two const char* would compare addresses, not text.
  const std::string name = kind.name;
  if (name == "fifo") {
    ASSERT_EQ(::mkfifo(env.compose_path().c_str(), 0600), 0);
  } else if (name == "link_to_fifo") {
    // The compose path is a link to the FIFO here. Asking for the type of the link itself would
    // not find the FIFO, so the check must look at what the link leads to.
    const auto fifo = env.dir() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, env.compose_path());
  } else {
    write_file(env.compose_path(), "");
    // One byte over the limit: 64 * 1024 * 1024 + 1 = 67108865. Growing the file by resizing
    // writes no data, so the case stays fast.
    std::filesystem::resize_file(env.compose_path(), std::uintmax_t{64} * 1024 * 1024 + 1);
  }
  env.write_scenario({{"images", {kImage}}, {"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  RunSpec spec = env.spec();
  spec.time_limit = std::chrono::seconds(60);  // a hang shows as a kill
  auto run = run_engine(env.words(verb), spec);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), "compose_read_failed") << run.out;
  EXPECT_EQ(run.error_message(), kind.message);
  EXPECT_TRUE(env.calls().empty());
  // An ASSERT, since the checks below read that row and have nothing to go by without it.
  ASSERT_EQ(env.db().query("SELECT id FROM deployments").size(), 1u);
  EXPECT_EQ(env.status(), "running");
  EXPECT_EQ(env.error_message(), SqlValue("before"));
}

// Five commands with three kinds of file give fifteen tests, named for example
// "stop_link_to_fifo".
INSTANTIATE_TEST_SUITE_P(
    Commands, SpecialComposeFile,
    ::testing::Combine(::testing::Values("start", "stop", "restart", "upgrade", "remove"),
                       ::testing::Values(SpecialComposeCase{"fifo", "not a regular file"},
                                         SpecialComposeCase{"link_to_fifo", "not a regular file"},
                                         SpecialComposeCase{"over_64_mib", "file is larger than 64 MiB"})),
    [](const ::testing::TestParamInfo<SpecialComposeFile::ParamType>& param) {
      return std::string(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name;
    });

// A removal whose row is settled deletes without a stop: the FIFO is
// refused before the delete, and the row stays.
TEST(DeploymentRemove, FifoComposeFileAnswersAndKeepsTheRow) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  ASSERT_EQ(::mkfifo(env.compose_path().c_str(), 0600), 0);
  RunSpec spec = env.spec();
  spec.time_limit = std::chrono::seconds(60);
  auto run = run_engine(env.words("remove"), spec);
  // The newline stands in an ordinary literal of its own, because in a raw string \n would be a
  // backslash and an n.
  EXPECT_EQ(run.out, R"({"ok":false,"error":{"code":"compose_read_failed",)"
                     R"("message":"not a regular file","detail":{}}})" "\n");
  EXPECT_EQ(env.db().query("SELECT id FROM deployments WHERE id = 'dep-1'").size(), 1u);
}

// The usual way a container gets one file: a bind mount of that file alone,
// where a rename over it is refused (EBUSY). Run in a private mount namespace.
TEST(DeploymentRemove, SingleFileBindMountIsRewrittenInPlace) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  const std::string host_file = (env.dir() / "host-compose.yaml").string();
  write_file(host_file, kTwoServices);
  // A bind mount of a file needs an existing file as its target. The text also serves below to
  // tell the target apart from the mounted file.
  write_file(env.compose_path(), "placeholder\n");
  // In the script "sh" is $0, the host file $1 and the compose path $2. After shift 2 the
  // remaining words are the engine and its arguments, which exec runs in place of the shell. Exit
  // code 125 marks a failed mount, so it can be told from an answer of the engine.
  std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mount --bind \"$1\" \"$2\" || exit 125; shift 2; exec \"$@\"", "sh",
                                   host_file, env.compose_path(), engine_path()};
  for (const auto& w : env.words("remove")) args.push_back(w);
  Command command("unshare", args);
  command.cwd = env.dir().str();
  command.extra_env = env.fake_docker_env();
  auto result = run_capture(command, "spawn_failed");
  // Private mounts need rights that many build machines do not give. A failed spawn, the code 125
  // or an empty stdout, as when unshare itself is refused, skips the test and does not fail it.
  if (!result.ok() || result->exit_code == 125 || result->stdout_bytes.empty()) {
    GTEST_SKIP() << "no private mount namespace here: "
                 << (result.ok() ? result->stderr_bytes : result.error().message);
  }
  auto lines = split_lines(result->stdout_bytes);
  json envelope = json::parse(lines.back());
  EXPECT_EQ(envelope["ok"], true) << lines.back();
  // The new text must arrive in the host's file, which shows that the engine wrote through the
  // mount.
  EXPECT_EQ(read_file(host_file), "services:\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n");
  // Outside the namespace the mount does not exist, so the path still shows the file underneath,
  // untouched.
  EXPECT_EQ(read_file(env.compose_path()), "placeholder\n");
}

// A compose file the engine may write in a folder it may not: written in place.
TEST(DeploymentRemove, WritableFileInAReadOnlyFolder) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  const auto folder = env.dir() / "ro";
  std::filesystem::create_directories(folder);
  const std::string compose = (folder / "compose.yaml").string();
  write_file(compose, kTwoServices);
  std::vector<std::string> words = env.words("remove");
  // The bound i + 1 < size keeps words[i + 1] in range even if the option were the last word.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--compose-file") words[i + 1] = compose;
  }
  // As root, folder permissions do not hold: run the engine as "nobody", who
  // may write the file and the database but not the folder.
  const bool privileged = ::geteuid() == 0;
  // 65534 is the usual id of "nobody". That user must be able to enter both folders, write the
  // compose file, and own the database, its folder and the double's state, since the engine and
  // the double write there during the run.
  if (privileged) {
    for (const auto& p : {env.dir().path(), folder}) ::chmod(p.c_str(), 0755);
    ::chmod(compose.c_str(), 0666);
    ::chown(env.db().str().c_str(), 65534, 65534);
    ::chown(env.dir().str().c_str(), 65534, 65534);
    ::chown(env.docker_state().c_str(), 65534, 65534);
    // The engine can reach the files if each folder on the way lets others pass, which is the
    // execute bit 0001. A closed parent, such as a private temporary folder, would fail the run
    // for a reason that is not under test, so the test is skipped.
    for (auto p = env.dir().path().parent_path(); p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) GTEST_SKIP() << p << " is closed to others";
    }
  }
  ::chmod(folder.c_str(), 0555);
  // With the folder at 0555 no new file can be created in it and none renamed over the old one,
  // which leaves writing into the existing file as the way to change it.
  std::vector<std::string> args;
  std::string program = engine_path();
  if (privileged) {
    // setpriv changes user and group, drops the supplementary groups and then runs the engine. A
    // supplementary group kept from root could still give rights that the test means to take away.
    program = "setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", engine_path()};
  }
  for (const auto& w : words) args.push_back(w);
  Command command(program, args);
  command.cwd = env.dir().str();
  command.extra_env = env.fake_docker_env();
  auto result = run_capture(command, "spawn_failed");
  ::chmod(folder.c_str(), 0755);
  // The folder's mode is set back before this check because a failing ASSERT leaves the test at
  // once, and an ordinary user cannot delete files from a folder at 0555.
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto lines = split_lines(result->stdout_bytes);
  ASSERT_FALSE(lines.empty()) << result->stderr_bytes;
  EXPECT_EQ(json::parse(lines.back())["ok"], true) << lines.back();
  EXPECT_EQ(read_file(compose), "services:\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n");
}

// A write that fails half-way (here: the file size limit of the process, with
// its signal ignored so that write() reports EFBIG) must leave every other
// deployment's block in place, and the row with its block.
TEST(DeploymentRemove, FailingWriteLeavesTheFileWhole) {
  DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  std::string text = "services:\n  kelvm-dep-1:\n    image: x\n";
  // Fills the file up to at least 256 KiB. The current length serves as a unique name: the text
  // starts at 38 bytes, so the first block is other-38, and as it adds 36 bytes the next one is
  // other-74.
  while (text.size() < 256 * 1024) {
    text += "  other-" + std::to_string(text.size()) + ":\n    image: repo/other:1\n";
  }
  write_file(env.compose_path(), text);
  const std::uintmax_t db_size = std::filesystem::file_size(env.db().path());
  // The limit holds for any file the process writes, the database included, so it is set 128 KiB
  // above the database's size. The new compose file is about 256 KiB and crosses it as long as the
  // database itself stays below about 128 KiB.
  const std::uintmax_t limit = db_size + 128 * 1024;  // room for the row deletion, not for the new file

  // Both the ignored signal and the limit survive execv, so the engine starts with them. With -c,
  // sys.argv[1] is the limit and sys.argv[2] the engine's path, and the slice from 2 on passes
  // that path as the engine's argv[0] with the command's words behind it.
  std::vector<std::string> args = {
      "-c",
      "import os,resource,signal,sys\n"
      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
      "lim=int(sys.argv[1]); resource.setrlimit(resource.RLIMIT_FSIZE,(lim,lim))\n"
      "os.execv(sys.argv[2], sys.argv[2:])\n",
      std::to_string(limit), engine_path()};
  for (const auto& w : env.words("remove")) args.push_back(w);
  Command command("/usr/bin/python3", args);
  command.cwd = env.dir().str();
  command.extra_env = env.fake_docker_env();
  auto result = run_capture(command, "spawn_failed");
  ASSERT_TRUE(result.ok());
  auto lines = split_lines(result->stdout_bytes);
  ASSERT_FALSE(lines.empty()) << result->stderr_bytes;
  json envelope = json::parse(lines.back());
  EXPECT_EQ(envelope["error"]["code"], "compose_write_failed") << lines.back();
  // 27 is EFBIG on Linux, so the failure is the size limit and not some other write error.
  EXPECT_THAT(envelope["error"]["message"].get<std::string>(), HasSubstr("(os error 27)"));
  EXPECT_EQ(env.db().query("SELECT id FROM deployments").size(), 1u);
  EXPECT_EQ(read_file(env.compose_path()), text);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(env.dir().path())) {
    // rfind with position 0 can match at the start of the name alone, which makes it a test for
    // the prefix.
    if (entry.path().filename().string().rfind(".compose.yaml.tmp", 0) == 0) ++entries;
  }
  EXPECT_EQ(entries, 0) << "temporary file left behind";
}

// ---- restart ----

TEST(DeploymentRestart, StopsThenStarts) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  json scenario = healthy_scenario();
  scenario["containers"] = {{"kelvm-dep-1", env.composed({"running"})}};
  env.write_scenario(scenario);
  auto run = env.run("restart", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["status"], "running");
  EXPECT_EQ(run.data()["previous_status"], "stopped");  // the start loads the row the stop wrote
  auto lines = env.call_lines();
  // Keeps the indexes below in range. Calls after the tenth belong to the rest of the start and
  // are not fixed here.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], project_ps_line());
  EXPECT_THAT(lines[1], StartsWith(kListedContainerRead));
  EXPECT_EQ(lines[2], "compose -f F stop kelvm-dep-1");
  EXPECT_EQ(lines[3], "compose -f F rm -f kelvm-dep-1");
  EXPECT_EQ(lines[4], kLabelsRead);
  EXPECT_EQ(lines[5], labelled_ps_line());
  // The first six lines are the stop, and the start begins here. It looks for a container under
  // the service's name and for labelled ones again, finds none after the stop, and so has no
  // removal between the two lines.
  EXPECT_EQ(lines[6], kLabelsRead);
  EXPECT_EQ(lines[7], labelled_ps_line());
  EXPECT_EQ(lines[8], project_ps_line());
  EXPECT_EQ(lines[9], std::string("image inspect ") + kImage);
  EXPECT_EQ(env.status(), "running");
}

TEST(DeploymentRestart, StopErrorEndsIt) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  auto run = run_engine(env.words("restart"), env.spec_without_docker());
  EXPECT_EQ(run.error_code(), "docker_compose_unavailable") << run.out;
  EXPECT_EQ(env.status(), "running");  // nothing was handed to compose, and the start never ran
}

// ---- upgrade ----

TEST(DeploymentUpgrade, PresentImageIsNotPulled) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  env.write_scenario(healthy_scenario());
  auto run = env.run("upgrade");  // no --timeout-secs: the context's limit is handed on
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["status"], "running");
  auto lines = env.call_lines();
  ASSERT_GE(lines.size(), 5u);
  // The upgrade lists the project's containers and tests for the image before it stops anything.
  // The listing at index 2 is already the stop's own.
  EXPECT_EQ(lines[0], project_ps_line());
  EXPECT_EQ(lines[1], std::string("image inspect ") + kImage);
  EXPECT_EQ(lines[2], project_ps_line());
  EXPECT_EQ(lines[3], "compose -f F stop kelvm-dep-1");
  EXPECT_EQ(lines[4], "compose -f F rm -f kelvm-dep-1");
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(" pull")));
}

// A service name that begins with a dash would be read by docker as an option. The test fixes that
// the command is refused with some error code and without a call, but leaves open which code.
TEST(DeploymentUpgrade, OptionLikeServiceIsRefusedBeforeAnyDockerCommand) {
  DeploymentEnv env;
  env.insert_row({.status = "running", .compose_svc = "-x"});
  env.write_compose("-x");
  env.write_scenario(healthy_scenario());
  auto run = env.run("upgrade");
  EXPECT_FALSE(run.ok()) << run.out;
  EXPECT_FALSE(run.error_code().empty());
  EXPECT_TRUE(env.call_lines().empty());
}

TEST(DeploymentUpgrade, GivenTimeoutIsUsed) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  env.write_scenario({{"images", {kImage}},
                      {"compose", {{"services", {{"kelvm-dep-1", {{"states", {"running"}}}}}}}}});
  auto run = env.run("upgrade", {"--timeout-secs=1"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // A timeout is not an error: the command exits 0, the container keeps running and the row
  // explains why it is still "starting". The 1s in the message shows that the given value was used
  // and not the default.
  EXPECT_EQ(run.data()["status"], "starting");
  EXPECT_EQ(env.error_message(), SqlValue("healthcheck timeout after 1s; container left running for slow model load"));
}

TEST(DeploymentUpgrade, TimeoutOptionAppendedOnlyWhenAbsent) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(with_timeout_option({"--db-path", "x"}, 900), (Words{"--db-path", "x", "--timeout-secs", "900"}));
  EXPECT_EQ(with_timeout_option({"--timeout-secs", "60"}, 60), (Words{"--timeout-secs", "60"}));
  // The form with "=" counts as given too; without that the option would appear twice in the words
  // handed on.
  EXPECT_EQ(with_timeout_option({"--timeout-secs=5"}, 5), (Words{"--timeout-secs=5"}));
  // A value that does not read as a number still counts as given.
  EXPECT_EQ(with_timeout_option({"--timeout-secs", "soon"}, 900), (Words{"--timeout-secs", "soon"}));
}

TEST(DeploymentUpgrade, MissingImageIsPulledThroughCompose) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  json scenario = healthy_scenario();
  scenario["images"] = json::array();
  env.write_scenario(scenario);
  auto run = env.run("upgrade", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto lines = env.call_lines();
  ASSERT_GE(lines.size(), 5u);
  // The pull comes between the image test at index 1 and the stop's listing at index 3, so the
  // stop stands one place later than when the image is present. The old container keeps running
  // while the image is fetched.
  EXPECT_EQ(lines[2], "compose -f F pull kelvm-dep-1");
  EXPECT_EQ(lines[4], "compose -f F stop kelvm-dep-1");
  // The compose pull made the image present, so the start pulls nothing.
  EXPECT_EQ(run.data()["pull_skipped"], true);
}

TEST(DeploymentUpgrade, ComposePullFailureStopsNothing) {
  DeploymentEnv env;
  env.insert_row({.status = "running", .error_message = "kept"});
  env.write_compose();
  env.write_scenario({{"compose",
                       {{"services", {{"kelvm-dep-1", {{"pull", {{"exit", 1}, {"stderr", "pull access denied\n"}}}}}}}}}});
  auto run = env.run("upgrade");
  EXPECT_EQ(run.error_code(), "compose_pull_failed") << run.out;
  // The message is docker's stderr without its final newline.
  EXPECT_EQ(run.error_message(), "pull access denied");
  EXPECT_THAT(env.call_lines(),
              ElementsAre(project_ps_line(), std::string("image inspect ") + kImage, "compose -f F pull kelvm-dep-1"));
  // The row is as it was, with its status and its old error text, because the pull comes before
  // the stop and the old container still serves.
  EXPECT_EQ(env.status(), "running");
  EXPECT_EQ(env.error_message(), SqlValue("kept"));
}

TEST(DeploymentUpgrade, LocalImageWithoutDockerfileFails) {
  DeploymentEnv env;
  env.insert_row({.image = "kelvmanager/vllm:local", .status = "running"});
  env.write_compose("kelvm-dep-1", "");
  env.write_scenario(json::object());
  auto run = env.run("upgrade");
  EXPECT_EQ(run.error_code(), "local_image_missing") << run.out;
  // Unlike a failed compose pull, which leaves the row alone, a local image that is not there is
  // recorded in the row, with its message.
  EXPECT_EQ(env.status(), "failed");
  EXPECT_EQ(env.error_message(),
            SqlValue("local runtime image is missing: kelvmanager/vllm:local; no bundled runtime Dockerfile found "
                     "under deploy/runtimes or auto-build is disabled"));
  // compose's listing and the presence test only.
  EXPECT_THAT(env.call_lines(), ElementsAre(project_ps_line(), "image inspect kelvmanager/vllm:local"));
}

}  // namespace
}  // namespace kelv::testing
