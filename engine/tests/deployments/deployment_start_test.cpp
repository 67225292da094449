/*
 * Runs the engine's deployment commands, chiefly start, against a docker double and a test
 * database, and checks the command's answer, the deployment's row and the docker calls that were
 * made. A test first inserts the row and, where the case needs them, writes the compose file and
 * the double's scenario; only then does it run the command, which finds its world already set up.
 * The double records its calls together with the row's status at that moment, which is how the
 * tests prove the order of database writes and docker calls. Refusals before the row is marked
 * "starting" must leave it as it was, while later failures must be recorded on it as "failed".
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment_test_env.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Follows one healthy start from a "failed" row to "running", then repeats the command to show
// that it does no work when the container already runs.
TEST(DeploymentStart, StartsWaitsForHealthAndRecordsRunning) {
  DeploymentEnv env;
  env.insert_row({.status = "failed", .error_message = "earlier failure"});
  env.write_compose();
  env.write_scenario(healthy_scenario());

  auto run = env.run("start", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const json& data = run.data();
  // A json object iterates in sorted key order, so the expected names stand alphabetically.
  // ElementsAre compares the whole list, so a field added to or dropped from the answer fails
  // here.
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("compose_file", "compose_svc", "container_exists_before_start", "container_name",
                                "container_state_before_start", "first_exit_code", "id", "image",
                                "image_pull_required", "previous_status", "pull_skipped", "second_exit_code",
                                "status", "stderr", "stdout"));
  EXPECT_EQ(data["status"], "running");
  EXPECT_EQ(data["previous_status"], "failed");
  EXPECT_EQ(data["compose_file"], env.compose_path());
  EXPECT_EQ(data["compose_svc"], "kelvm-dep-1");
  EXPECT_EQ(data["container_name"], "kelvm-dep-1");
  EXPECT_EQ(data["container_exists_before_start"], false);
  EXPECT_TRUE(data["container_state_before_start"].is_null());
  // The first exit code belongs to the image pull and the second to compose's up. The image is
  // present, so no pull ran and the first is null rather than 0; the test with a missing image
  // gets 0 there.
  EXPECT_TRUE(data["first_exit_code"].is_null());
  EXPECT_EQ(data["second_exit_code"], 0);
  EXPECT_EQ(data["id"], "dep-1");
  EXPECT_EQ(data["image"], kImage);
  EXPECT_EQ(data["image_pull_required"], false);
  EXPECT_EQ(data["pull_skipped"], true);
  // Only the beginning is fixed: these lines are the engine's own notes on what it found before
  // bringing the service up, and whatever text follows them is left open.
  EXPECT_THAT(data["stdout"].get<std::string>(),
              ::testing::StartsWith("container_name: kelvm-dep-1\ncontainer_state_before_start: missing\n"
                                    "image: vllm/vllm-openai:v0.8.5\nimage_pull_required: false\n"
                                    "runtime image already present locally: vllm/vllm-openai:v0.8.5; "
                                    "skip docker compose pull\n"));

  EXPECT_EQ(env.status(), "running");
  // A successful start clears the old "earlier failure" text to an empty string, not to NULL.
  EXPECT_EQ(env.error_message(), SqlValue(""));

  // The row says "starting" by the time docker compose brings the service up.
  auto calls = env.calls();
  // An ASSERT, because the checks below index up to element 4 and must not read past the end when
  // fewer calls were made. Entry i of calls() and entry i of call_lines() describe the same docker
  // call.
  ASSERT_GE(calls.size(), 5u);
  // The container is looked for by its name first. Nothing is found, so the search by compose's
  // labels follows as the second call.
  EXPECT_EQ(env.call_lines()[0], "inspect kelvm-dep-1 --format {{.Name}} {{.Id}} {{json .Config.Labels}} --type container");
  EXPECT_EQ(env.call_lines()[1], labelled_ps_line());
  EXPECT_EQ(calls[1]["db_status"], "failed");
  // compose's listing of the service's containers comes before the row is written.
  EXPECT_EQ(env.call_lines()[2], project_ps_line());
  EXPECT_EQ(calls[2]["db_status"], "failed");
  EXPECT_EQ(env.call_lines()[3], std::string("image inspect ") + kImage);
  EXPECT_EQ(env.call_lines()[4], "compose -f F up -d kelvm-dep-1");
  // The status write falls between call 2, which still saw "failed", and this one. A reader of the
  // database therefore never sees the old status while compose is creating the container.
  EXPECT_EQ(calls[4]["db_status"], "starting");

  // A second start of a running deployment changes nothing.
  std::size_t before = calls.size();
  // No time limit is given because nothing is waited for: the container is found running and the
  // command answers at once, with null exit codes and empty output.
  auto again = env.run("start");
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.data()["status"], "running");
  EXPECT_EQ(again.data()["previous_status"], "running");
  EXPECT_TRUE(again.data()["first_exit_code"].is_null());
  EXPECT_TRUE(again.data()["second_exit_code"].is_null());
  EXPECT_EQ(again.data()["stdout"], "");
  EXPECT_EQ(again.data()["stderr"], "");
  EXPECT_EQ(again.data()["pull_skipped"], true);
  EXPECT_EQ(again.data()["image_pull_required"], false);
  EXPECT_EQ(again.data()["container_state_before_start"], "running");
  auto lines = env.call_lines();
  // Exactly two calls are added, the lookup by name at index `before` and the state read after it.
  // An image check, a compose call or a health wait that read the state again would raise the
  // count.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "inspect kelvm-dep-1 --format {{.Name}} {{.Id}} {{json .Config.Labels}} --type container");
  EXPECT_EQ(lines.back(), "inspect kelvm-dep-1 --format {{.Name}} {{.State.Status}} --type container");
}

// Takes the healthy scenario but empties its list of local images, so the image check fails and
// the pull has to run before compose's up.
TEST(DeploymentStart, PullsAMissingImage) {
  DeploymentEnv env;
  env.insert_row({});
  env.write_compose();
  json scenario = healthy_scenario();
  scenario["images"] = json::array();
  env.write_scenario(scenario);

  auto run = env.run("start", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["first_exit_code"], 0);
  EXPECT_EQ(run.data()["image_pull_required"], true);
  EXPECT_EQ(run.data()["pull_skipped"], false);
  EXPECT_THAT(run.data()["stdout"].get<std::string>(), ::testing::HasSubstr("image_pull_required: true\n"));
  bool pulled = false;
  // The pull is docker's own "pull" with the image name, not "compose pull", so the whole line is
  // compared.
  for (const auto& line : env.call_lines()) pulled = pulled || line == std::string("pull ") + kImage;
  EXPECT_TRUE(pulled);
  EXPECT_EQ(env.status(), "running");
}

// Compose reads a file whose lines end in carriage returns alone: so does
// the start, which takes that file's image and not the row's. (The other
// line breaks of YAML 1.1 are the reader's tests'; the docker double reads
// lines as Python's text files do.)
TEST(DeploymentStart, ImageOfAFileWithCarriageReturnsAlone) {
  DeploymentEnv env;
  env.insert_row({});
  env.write_compose("kelvm-dep-1", "repo/from-file:2");
  std::string text = read_file(env.compose_path());
  // Each line feed becomes a carriage return, which leaves a file without a single "\n". A reader
  // that splits on "\n" alone would see one long line and miss the service's image.
  std::replace(text.begin(), text.end(), '\n', '\r');
  write_file(env.compose_path(), text);
  json scenario = healthy_scenario();
  // Only the file's image is present locally. The row keeps its default image, so the name in the
  // answer shows which of the two was used.
  scenario["images"] = json::array({"repo/from-file:2"});
  env.write_scenario(scenario);

  auto run = env.run("start", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["image"], "repo/from-file:2");
}

// The row says "running" but the container has exited, so the row's word alone must not end the
// start early: the container's real state decides.
TEST(DeploymentStart, ExistingContainerSkipsTheImageStep) {
  DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_compose();
  json scenario = healthy_scenario();
  scenario["containers"] = {{"kelvm-dep-1", env.composed({"exited"})}};
  scenario["images"] = json::array();  // would need a pull if it were looked at
  env.write_scenario(scenario);

  auto run = env.run("start", {"--timeout-secs", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.data()["container_exists_before_start"], true);
  EXPECT_EQ(run.data()["container_state_before_start"], "exited");
  EXPECT_EQ(run.data()["pull_skipped"], true);
  EXPECT_THAT(run.data()["stdout"].get<std::string>(),
              ::testing::HasSubstr("container_state_before_start: exited\n"));
  EXPECT_THAT(run.data()["stdout"].get<std::string>(),
              ::testing::HasSubstr("container already exists: kelvm-dep-1 state=exited; skip docker compose pull\n"));
  // The trailing blank in "image " matches docker's image subcommands such as "image inspect", the
  // check that an existing container makes needless.
  for (const auto& line : env.call_lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("image ")));
}

// One way for a start to fail. The scenario parts are kept as JSON text and parsed in the test
// body, which lets the table hold plain string literals.
struct FailureCase {
  const char* name;
  const char* service_spec;  // compose.services entry of the scenario (JSON)
  const char* row_image;     // nullptr: the default
  bool compose_image;        // the compose file names the image
  const char* images;        // images present (JSON array)
  const char* code;
  const char* message;
  const char* cleanup;  // expected clean-up calls after up, "" for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes. Streaming a null char pointer is undefined, hence the check.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DeploymentStartFailures : public ::testing::TestWithParam<FailureCase> {};

// Whatever the cause, the command must exit with 1, and the message it answers must be the same
// text that the row keeps beside "failed".
TEST_P(DeploymentStartFailures, RecordsFailed) {
  const auto& c = GetParam();
  DeploymentEnv env;
  DeploymentFixture row;
  row.status = "stopped";
  if (c.row_image != nullptr) row.image = c.row_image;
  env.insert_row(row);
  // With an empty image here the compose file names none, and the start falls back to the row's
  // image. The "local_image_missing" case relies on this to get its row's image into the message.
  env.write_compose("kelvm-dep-1", c.compose_image ? kImage : "");
  // A pull is set to fail in every case, but only a case whose image is absent can reach it. The
  // trailing newline of "pull access denied\n" is gone from the expected message.
  env.write_scenario({{"images", json::parse(c.images)},
                      {"pull", {{"default", {{"exit", 1}, {"steps", {{{"stream", "stderr"}, {"data", "pull access denied\n"}}}}}}}},
                      {"compose", {{"services", {{"kelvm-dep-1", json::parse(c.service_spec)}}}}}});

  auto run = env.run("start", {"--timeout-secs", "20"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  EXPECT_EQ(run.error_message(), c.message);
  EXPECT_EQ(env.status(), "failed");
  EXPECT_EQ(env.error_message(), SqlValue(c.message));
  std::string tail;
  bool after_up = false;
  for (const auto& line : env.call_lines()) {
    // The flag is updated after this test, so the up call itself is left out of the tail. For
    // "container_exits" the tail becomes the ps, stop and rm calls, each closed by ";". Calls that
    // do not begin with "compose", such as inspect, are passed over.
    if (after_up && line.rfind("compose", 0) == 0) tail += line + ";";
    after_up = after_up || line == "compose -f F up -d kelvm-dep-1";
  }
  EXPECT_EQ(tail, c.cleanup);
  // A "failed" row has no container: not the one a failed up created.
  EXPECT_FALSE(env.has_container("kelvm-dep-1"));
}

// The first two cases fail in up itself, so no compose clean-up is expected, though the container
// must still be gone. The next two fail on the state read after up and do get the clean-up; "Dead"
// shows that the state is matched in any case but quoted as docker wrote it. The last two end
// before up. The lambda turns the case's name into the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentStartFailures,
    ::testing::Values(
        FailureCase{"compose_up_fails", R"({"up":{"exit":1,"stderr":"Error response from daemon: boom\n"}})", nullptr,
                    true, R"(["vllm/vllm-openai:v0.8.5"])", "compose_up_failed", "Error response from daemon: boom",
                    ""},
        FailureCase{"port_taken", R"({"up":{"exit":1,"stderr":"Bind for 127.0.0.1:8001 failed: port is already allocated\n"}})",
                    nullptr, true, R"(["vllm/vllm-openai:v0.8.5"])", "compose_up_failed",
                    "Bind for 127.0.0.1:8001 failed: port is already allocated", ""},
        FailureCase{"container_exits", R"({"states":["exited"],"exit_code":137})", nullptr, true,
                    R"(["vllm/vllm-openai:v0.8.5"])", "container_start_failed",
                    "container entered exited during startup; runtime container cleaned up; model weights preserved; "
                    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=0",
                    "compose -f F ps -a -q kelvm-dep-1;compose -f F stop kelvm-dep-1;compose -f F rm -f kelvm-dep-1;"},
        FailureCase{"container_dead", R"({"states":["Dead"]})", nullptr, true, R"(["vllm/vllm-openai:v0.8.5"])",
                    "container_start_failed",
                    "container entered Dead during startup; runtime container cleaned up; model weights preserved; "
                    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=0",
                    "compose -f F ps -a -q kelvm-dep-1;compose -f F stop kelvm-dep-1;compose -f F rm -f kelvm-dep-1;"},
        FailureCase{"pull_fails", R"({"states":["running"]})", nullptr, true, "[]", "image_pull_failed", "pull access denied", ""},
        FailureCase{"local_image_missing", R"({"states":["running"]})", "kelvmanager/vllm:local", false, "[]",
                    "local_image_missing",
                    "local runtime image is missing: kelvmanager/vllm:local; no bundled runtime Dockerfile found "
                    "under deploy/runtimes or auto-build is disabled",
                    ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct TimeoutCase {
  const char* name;
  const char* service_spec;
  const char* timeout;
  // The limit after it was read and clamped, which can differ from the text passed in `timeout`.
  const char* seconds_in_message;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DeploymentStartTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// A health path that never answers 200 in time leaves the row "starting"
// with a note and the container running; the command itself succeeds.
TEST_P(DeploymentStartTimeouts, LeavesStarting) {
  const auto& c = GetParam();
  DeploymentEnv env;
  env.insert_row({});
  env.write_compose();
  env.write_scenario({{"images", {kImage}},
                      {"compose", {{"services", {{"kelvm-dep-1", json::parse(c.service_spec)}}}}}});
  auto run = env.run("start", {"--timeout-secs", c.timeout});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.data()["status"], "starting");
  EXPECT_EQ(env.status(), "starting");
  EXPECT_EQ(env.error_message(), SqlValue(std::string("healthcheck timeout after ") + c.seconds_in_message +
                                          "s; container left running for slow model load"));
  // The blanks around the word make it match a call such as "compose -f F stop kelvm-dep-1", which
  // would mean that the slow container was not left running.
  for (const auto& line : env.call_lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(" stop ")));
}

// "0" is raised to the minimum of 1 second and "+2" is read as 2. Answers 204 and 301 show that
// only 200 counts as healthy: neither another success code nor a redirect ends the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentStartTimeouts,
    ::testing::Values(TimeoutCase{"never_answers", R"({"states":["running"]})", "0", "1"},
                      TimeoutCase{"answers_204", R"({"states":["running"],"http":{"status":204}})", "1", "1"},
                      TimeoutCase{"answers_301", R"({"states":["running"],"http":{"status":301}})", "+2", "2"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The docker lookups come before the first write to the row, so a docker that cannot be started
// fails the command while the old status and message still stand.
TEST(DeploymentStart, DockerMissingLeavesTheRowAlone) {
  DeploymentEnv env;
  env.insert_row({.status = "failed", .error_message = "old"});
  env.write_compose();
  auto run = run_engine(env.words("start"), env.spec_without_docker());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "docker_unavailable") << run.out;
  EXPECT_EQ(env.status(), "failed");
  EXPECT_EQ(env.error_message(), SqlValue("old"));
}

// Command words that cannot yield a deployment to work on. The word "DB" stands for the database
// path, known only once the test has made its environment; a null message means that the text is
// not compared.
struct ContextCase {
  const char* name;
  std::vector<std::string> words;
  const char* code;
  const char* message;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DeploymentContextErrors : public ::testing::TestWithParam<ContextCase> {};

// The five verbs run in turn against the same row, so the checks after the loop cover them
// together: no docker call by any of them, and a status still at "stopped".
TEST_P(DeploymentContextErrors, FailBeforeAnythingRuns) {
  DeploymentEnv env;
  env.insert_row({});
  std::vector<std::string> words = GetParam().words;
  for (auto& w : words) {
    if (w == "DB") w = env.db().str();
  }
  for (const char* verb : {"start", "stop", "remove", "restart", "upgrade"}) {
    std::vector<std::string> full = {"deployment", verb};
    full.insert(full.end(), words.begin(), words.end());
    auto run = run_engine(full, env.spec());
    EXPECT_EQ(run.error_code(), GetParam().code) << verb << " " << run.out;
    if (GetParam().message != nullptr) {
      EXPECT_EQ(run.error_message(), GetParam().message) << verb;
    }
  }
  EXPECT_TRUE(env.calls().empty());
  EXPECT_EQ(env.status(), "stopped");
}

// "unknown" passes "--id" where "no_db" passes "--deployment-id"; both are read as the
// deployment's id. "bad_db" names a directory that does not exist, so SQLite cannot open or create
// the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentContextErrors,
    ::testing::Values(
        ContextCase{"no_db", {"--deployment-id", "dep-1"}, "missing_db_path", "--db-path is required"},
        ContextCase{"no_id", {"--db-path", "DB"}, "missing_deployment_id", "--deployment-id is required"},
        ContextCase{"unknown", {"--db-path", "DB", "--id", "nope"}, "unknown_deployment", "unknown deployment: nope"},
        ContextCase{"bad_db", {"--db-path", "/nonexistent-dir/x.db", "--id", "dep-1"}, "sqlite_open_failed",
                    nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A service called "--rm" would be taken by compose as an option instead of a service name, so
// both verbs must refuse it before docker is called and leave the row at "running".
TEST(DeploymentStart, OptionLikeServiceIsRefusedBeforeDocker) {
  DeploymentEnv env;
  env.insert_row({.status = "running", .compose_svc = "--rm"});
  env.write_scenario(json::object());
  for (const char* verb : {"start", "stop"}) {
    auto run = env.run(verb);
    EXPECT_EQ(run.error_code(), "invalid_compose_service") << verb << run.out;
  }
  EXPECT_TRUE(env.calls().empty());
  EXPECT_EQ(env.status(), "running");
}

// An image that no program can be given (a NUL byte, which the compose
// file's double-quoted text can hold) is refused before the row is marked
// starting, as an option-like one is.
TEST(DeploymentStart, ImageHoldingANulIsRefusedBeforeTheRowIsTouched) {
  DeploymentEnv env;
  env.insert_row({});
  // The raw literal keeps the backslash and the zero as two characters; the YAML reader turns them
  // into one NUL byte. Program arguments end at the first NUL, so docker would be handed "repo/x"
  // in place of the full name.
  env.write_compose("kelvm-dep-1", R"("repo/x\0y:1")");
  env.write_scenario(healthy_scenario());
  // Read before the run rather than written out, so the comparison holds whatever message the
  // fixture's default row carries.
  const SqlValue error_before = env.error_message();
  auto run = env.run("start", {"--timeout-secs", "20"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), "invalid_argument_nul") << run.out;
  EXPECT_EQ(env.status(), "stopped");
  EXPECT_EQ(env.error_message(), error_before);
}

}  // namespace
}  // namespace kelv::testing
