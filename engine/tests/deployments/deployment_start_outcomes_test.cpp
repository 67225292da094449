// deployment start, run in this process with a fast health-poll pace so that
// several polls fit in a short test: the row's status while it waits, the
// container outcomes of the wait, status writes that fail, and how
// "--timeout-secs" is read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/shell_quote.hpp"
#include "deployment_test_env.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/deployment_start.hpp"
#include "support/http_test_server.hpp"
#include "support/ssh_nodes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

const DeploymentWaitPacing kFastPacing{500, std::chrono::milliseconds(50)};

// The docker double's state word for the container ("" when there is none).
std::string container_state(const std::string& name) {
  auto state = docker_container_state(name);
  return state.ok() ? *state : "error " + state.error().code;
}

json compose_scenario(const json& service_spec) {
  return {{"images", {kImage}}, {"compose", {{"services", {{"kelvm-dep-1", service_spec}}}}}};
}

// The row's status at each docker call after the look-up of the service's
// container before the row is touched (its end: the search by compose's
// labels, or the state read of the container found by its name), with the
// call's words.
std::vector<std::string> statuses_after_first_read(const DeploymentEnv& env) {
  std::vector<std::string> out;
  const auto calls = env.calls();
  const auto lines = env.call_lines();
  std::size_t first = 0;
  while (first < lines.size() && lines[first] != "inspect kelvm-dep-1 --format {{.Name}} {{.State.Status}} --type container" &&
         lines[first] != labelled_ps_line()) {
    ++first;
  }
  for (std::size_t i = first + 1; i < calls.size(); ++i) {
    const json& status = calls[i]["db_status"];
    out.push_back(lines[i] + " => " + (status.is_string() ? status.get<std::string>() : "null"));
  }
  return out;
}

// A health path that answers 503 three times before 200: the row says
// "starting" at every probe (read by the server as it answers) and at every
// container state read, and only then "running".
TEST(DeploymentStartWait, RowIsNeverRunningBeforeTheHealthPathAnswers) {
  DeploymentEnv env;
  std::mutex mutex;
  std::vector<std::string> seen_at_probe;
  const fs::path db_path = env.db().path();
  HttpTestServer server([&](const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    seen_at_probe.push_back(TestDb(db_path).column("deployments", "status", "dep-1").bytes);
    const bool ready = request.path == "/health" && seen_at_probe.size() > 3;
    return HttpReply::text(ready ? 200 : 503, ready ? "ok" : "loading");
  });
  env.insert_row({.status = "failed", .host_port = server.port()});
  env.write_compose();
  env.write_scenario(compose_scenario({{"states", {"created", "running"}}}));

  auto fake = fake_docker_for(env);
  auto result = deployment_start(env.words("start", {"--timeout-secs", "20"}), kFastPacing);
  ASSERT_TRUE(result.ok()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(json::parse(*result)["status"], "running");
  EXPECT_EQ(env.status(), "running");

  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen_at_probe, std::vector<std::string>(4, "starting"));
  }
  const std::string read = "inspect kelvm-dep-1 --format {{.Name}} {{.State.Status}} --type container";
  EXPECT_THAT(statuses_after_first_read(env),
              ::testing::ElementsAre(project_ps_line() + " => failed", std::string("image inspect ") + kImage + " => starting",
                                     "compose -f F up -d kelvm-dep-1 => starting",
                                     "inspect kelvm-dep-1 --format {{.Name}} {{.Id}} {{json .Config.Labels}} --type container => starting",
                                     read + " => starting",
                                     read + " => starting", read + " => starting"));
}

// The health wait probes the path the container carries: its
// "kelvm.health_path" label, the path its compose health check names. A
// label that is no plain path is not followed (the probe stays on
// 127.0.0.1 and its port) and "/health" is probed instead.
struct HealthPathCase {
  const char* name;
  const char* labels;  // the service's labels lines in the compose file
  const char* probed;  // the one path the probes ask for
};

void PrintTo(const HealthPathCase& c, std::ostream* os) { *os << c.name; }

class DeploymentStartHealthPath : public ::testing::TestWithParam<HealthPathCase> {};

// Starts the service of a block with the case's labels and `extra` lines and
// checks that only the case's path was probed.
void expect_only_the_path_probed(const HealthPathCase& c, const std::string& extra) {
  DeploymentEnv env;
  std::mutex mutex;
  std::vector<std::string> paths;
  HttpTestServer server([&](const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    paths.push_back(request.path);
    return request.path == c.probed ? HttpReply::text(200, "ok") : HttpReply::text(404, "no such path");
  });
  env.insert_row({.status = "stopped", .host_port = server.port()});
  write_file(env.compose_path(), std::string("services:\n  kelvm-dep-1:\n    image: ") + kImage +
                                     "\n" + extra + c.labels);
  env.write_scenario(compose_scenario({{"states", {"running"}}}));

  auto fake = fake_docker_for(env);
  // Probed on another path, the start would wait this long and answer "starting".
  auto result = deployment_start(env.words("start", {"--timeout-secs", "20"}), kFastPacing);
  ASSERT_TRUE(result.ok()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(json::parse(*result)["status"], "running");
  EXPECT_EQ(env.status(), "running");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(paths, ::testing::Each(std::string(c.probed)));
  EXPECT_FALSE(paths.empty());
}

TEST_P(DeploymentStartHealthPath, ProbesThePathTheContainerCarries) {
  expect_only_the_path_probed(GetParam(), "    container_name: kelvm-dep-1\n");
}

// A hand-written block without container_name: the container compose named
// carries the label.
TEST_P(DeploymentStartHealthPath, ProbesThePathOfTheContainerComposeNamed) {
  expect_only_the_path_probed(GetParam(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentStartHealthPath,
    ::testing::Values(
        HealthPathCase{"label_mapping", "    labels:\n      kelvm.managed: \"true\"\n      kelvm.health_path: /ready\n",
                       "/ready"},
        HealthPathCase{"label_list", "    labels:\n      - kelvm.health_path=/v1/ready\n", "/v1/ready"},
        HealthPathCase{"no_label", "", "/health"},
        HealthPathCase{"other_labels_only", "    labels:\n      team: a\n", "/health"},
        HealthPathCase{"not_a_path", "    labels:\n      kelvm.health_path: \"@127.0.0.2:9/ready\"\n", "/health"},
        HealthPathCase{"relative", "    labels:\n      kelvm.health_path: ready\n", "/health"},
        HealthPathCase{"white_space", "    labels:\n      kelvm.health_path: \"/a b\"\n", "/health"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct ContainerCase {
  const char* name;
  std::vector<std::string> states;
  const char* code;     // nullptr: the start succeeds
  const char* message;  // error message, or the row's message on success
  bool cleaned_up;      // docker compose stop and rm -f ran
  bool container_left;
  json overrides = json::array();
  bool removed_by_name = false;  // compose's rm left it: the engine's rm -f by its name ran
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class DeploymentStartContainer : public ::testing::TestWithParam<ContainerCase> {};

// A start that fails ends at the state that fails it, long before this
// limit; one that times out holds its last state read for the whole limit
// (the double's "hold_last"), so every state is read first and the limit has
// passed when the last answer comes, however slow the machine.
constexpr int kFailingLimitSecs = 60;
constexpr int kTimingOutLimitSecs = 10;

// The health path never answers; the container's states decide. A failed
// container is stopped and removed (while the row still says "starting"),
// then the row gets "failed"; the message notes how the two clean-up calls
// ended.
TEST_P(DeploymentStartContainer, OutcomeAndCleanUp) {
  const auto& c = GetParam();
  const bool times_out = c.code == nullptr;
  const int limit = times_out ? kTimingOutLimitSecs : kFailingLimitSecs;
  DeploymentEnv env;
  env.insert_row({});
  env.write_compose();
  json scenario = compose_scenario({{"states", c.states}, {"hold_last", times_out ? limit : 0}});
  scenario["overrides"] = c.overrides;
  env.write_scenario(scenario);

  auto fake = fake_docker_for(env);
  auto result = deployment_start(env.words("start", {"--timeout-secs", std::to_string(limit)}), kFastPacing);
  std::vector<std::string> after_up;
  bool seen_up = false;
  std::size_t reads = 0;
  for (const auto& line : statuses_after_first_read(env)) {
    if (seen_up && line.rfind("inspect ", 0) != 0) after_up.push_back(line);
    if (seen_up && line.rfind("inspect kelvm-dep-1 --format {{.Name}} {{.State.Status}} --type container", 0) == 0) ++reads;
    seen_up = seen_up || line.rfind("compose -f F up -d kelvm-dep-1", 0) == 0;
  }
  // Every case is decided by its last state.
  EXPECT_EQ(reads, c.states.size());
  if (c.code != nullptr) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(env.status(), "failed");
  } else {
    ASSERT_TRUE(result.ok()) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(json::parse(*result)["status"], "starting");
    EXPECT_EQ(env.status(), "starting");
  }
  EXPECT_EQ(env.error_message(), SqlValue(c.message));
  if (c.cleaned_up) {
    // compose is asked again which containers it would act on.
    std::vector<std::string> expected = {project_ps_line() + " => starting",
                                         "compose -f F stop kelvm-dep-1 => starting",
                                         "compose -f F rm -f kelvm-dep-1 => starting"};
    if (c.removed_by_name) expected.push_back("rm -f ID => starting");
    expected.push_back(labelled_ps_line() + " => starting");
    // The container named as the service goes by the full id its read gave.
    for (std::string& line : after_up) line = std::regex_replace(line, std::regex("^rm -f [0-9a-f]{64} "), "rm -f ID ");
    EXPECT_EQ(after_up, expected);
  } else {
    EXPECT_THAT(after_up, ::testing::IsEmpty());
  }
  if (c.container_left) {
    EXPECT_NE(container_state("kelvm-dep-1"), "");
  } else {
    EXPECT_EQ(container_state("kelvm-dep-1"), "");
  }
}

const char* kRestartingTwice =
    "container entered restarting during startup; runtime container cleaned up; model weights preserved; "
    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=0";
const char* kRestartingInCapitals =
    "container entered RESTARTING during startup; runtime container cleaned up; model weights preserved; "
    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=0";
const char* kExitedLater =
    "container entered exited during startup; runtime container cleaned up; model weights preserved; "
    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=0";
const char* kStopFailed =
    "container entered restarting during startup; runtime container cleaned up; model weights preserved; "
    "cleanup_stop_exit_code=3; cleanup_rm_exit_code=0";
const char* kRmKilled =
    "container entered restarting during startup; runtime container cleaned up; model weights preserved; "
    "cleanup_stop_exit_code=0; cleanup_rm_exit_code=-1";
const char* kTimedOut = "healthcheck timeout after 10s; container left running for slow model load";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentStartContainer,
    ::testing::Values(
        ContainerCase{"restarting_twice", {"restarting", "restarting"}, "container_start_failed", kRestartingTwice,
                      true, false},
        ContainerCase{"restarting_twice_any_case", {"Restarting", "RESTARTING"}, "container_start_failed",
                      kRestartingInCapitals, true, false},
        ContainerCase{"restarting_after_running", {"running", "restarting", "restarting"}, "container_start_failed",
                      kRestartingTwice, true, false},
        ContainerCase{"exited_after_running", {"running", "running", "exited"}, "container_start_failed",
                      kExitedLater, true, false},
        ContainerCase{"restarting_between_runs", {"restarting", "running", "restarting", "running"}, nullptr,
                      kTimedOut, false, true},
        ContainerCase{"restarting_once", {"restarting", "running"}, nullptr, kTimedOut, false, true},
        ContainerCase{"clean_up_stop_fails", {"restarting", "restarting"}, "container_start_failed", kStopFailed, true,
                      false, json::parse(R"([{"match":["compose","-f","*","stop"],"exit":3,"stderr":"no\n"}])")},
        // compose's rm dies: the container still goes, by its name.
        ContainerCase{"clean_up_rm_killed", {"restarting", "restarting"}, "container_start_failed", kRmKilled, true,
                      false, json::parse(R"([{"match":["compose","-f","*","rm"],"signal":"KILL"}])"), true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A docker compose that cannot be started leaves its error text in the notes;
// compose is not handed the service when what it would act on is unknown.
TEST(DeploymentStartCleanUp, DockerThatCannotStartIsNoted) {
  TempDir dir;
  fs::create_directories(dir / "empty-bin");
  ScopedEnv no_docker({{"PATH", (dir / "empty-bin").string()}});
  auto started = run_capture(Command("docker", {"compose", "version"}), "docker_compose_unavailable");
  ASSERT_FALSE(started.ok());
  const std::string why = started.error().message;
  ASSERT_FALSE(why.empty());
  EXPECT_EQ(cleanup_failed_start_container((dir / "compose.yaml").string(), "kelvm-dep-1"),
            "cleanup_compose_skipped=" + why + "; cleanup_rm_name_error=" + why);
}

struct WriteFailureCase {
  const char* name;
  const char* refused_when;  // the trigger's WHEN condition on NEW
  json service_spec;         // compose.services entry of the scenario
  json images;
  const char* timeout;
  const char* row_status;  // the row afterwards
  bool up_ran;
  bool cleaned_up;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class DeploymentStartWriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

// A status write the database refuses is the command's error, in place of
// the outcome it was recording; the row keeps what was written before.
TEST_P(DeploymentStartWriteFailure, IsTheError) {
  const auto& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.error_message = "earlier"});
  env.db().exec(std::string("CREATE TRIGGER refuse_status BEFORE UPDATE ON deployments WHEN ") + c.refused_when +
                " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  env.write_compose();
  env.write_scenario({{"images", c.images},
                      {"pull", {{"default", {{"exit", 1}, {"steps", {{{"stream", "stderr"}, {"data", "denied\n"}}}}}}}},
                      {"compose", {{"services", {{"kelvm-dep-1", c.service_spec}}}}}});

  auto run = env.run("start", {"--timeout-secs", c.timeout});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), "sqlite_update_failed") << run.out;
  EXPECT_EQ(run.error_message(), "refused by the test");
  EXPECT_EQ(env.status(), c.row_status);
  EXPECT_EQ(env.error_message(), SqlValue(std::string(c.row_status) == "stopped" ? "earlier" : ""));
  bool up = false;
  bool removed = false;
  for (const auto& line : env.call_lines()) {
    up = up || line == "compose -f F up -d kelvm-dep-1";
    removed = removed || line == "compose -f F rm -f kelvm-dep-1";
  }
  EXPECT_EQ(up, c.up_ran);
  EXPECT_EQ(removed, c.cleaned_up);
}

const json kPresent = json::array({kImage});

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentStartWriteFailure,
    ::testing::Values(
        WriteFailureCase{"starting_write", "NEW.status = 'starting'", {{"states", {"running"}}}, kPresent, "5",
                         "stopped", false, false},
        WriteFailureCase{"running_write", "NEW.status = 'running'",
                         {{"states", {"running"}}, {"http", {{"status", 200}}}}, kPresent, "5", "starting", true,
                         false},
        WriteFailureCase{"timeout_write", "NEW.error_message LIKE 'healthcheck timeout%'", {{"states", {"running"}}},
                         kPresent, "0", "starting", true, false},
        WriteFailureCase{"failed_write_after_compose_up", "NEW.status = 'failed'",
                         {{"up", {{"exit", 1}, {"stderr", "boom\n"}}}}, kPresent, "5", "starting", true, false},
        WriteFailureCase{"failed_write_after_clean_up", "NEW.status = 'failed'", {{"states", {"exited"}}}, kPresent,
                         "5", "starting", true, true},
        WriteFailureCase{"failed_write_after_pull", "NEW.status = 'failed'", {{"states", {"running"}}},
                         json::array(), "5", "starting", false, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct OutcomeTimeoutCase {
  const char* name;
  std::vector<std::string> words;
  std::uint64_t secs;
};

void PrintTo(const OutcomeTimeoutCase& c, std::ostream* os) { *os << c.name; }

class DeploymentTimeoutSecs : public ::testing::TestWithParam<OutcomeTimeoutCase> {};

TEST_P(DeploymentTimeoutSecs, ReadDefaultedAndClamped) {
  EXPECT_EQ(deployment_timeout_secs(GetParam().words), GetParam().secs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentTimeoutSecs,
    ::testing::Values(OutcomeTimeoutCase{"absent", {}, 900}, OutcomeTimeoutCase{"text", {"--timeout-secs", "abc"}, 900},
                      OutcomeTimeoutCase{"zero", {"--timeout-secs", "0"}, 1}, OutcomeTimeoutCase{"one", {"--timeout-secs", "1"}, 1},
                      OutcomeTimeoutCase{"two", {"--timeout-secs", "2"}, 2},
                      OutcomeTimeoutCase{"default_written", {"--timeout-secs", "900"}, 900},
                      OutcomeTimeoutCase{"just_below_max", {"--timeout-secs", "3599"}, 3599},
                      OutcomeTimeoutCase{"max", {"--timeout-secs", "3600"}, 3600},
                      OutcomeTimeoutCase{"just_above_max", {"--timeout-secs", "3601"}, 3600},
                      OutcomeTimeoutCase{"four_thousand", {"--timeout-secs", "4000"}, 3600},
                      OutcomeTimeoutCase{"largest_u64", {"--timeout-secs", "18446744073709551615"}, 3600},
                      OutcomeTimeoutCase{"past_u64", {"--timeout-secs", "18446744073709551616"}, 900},
                      OutcomeTimeoutCase{"one_plus", {"--timeout-secs", "+5"}, 5},
                      OutcomeTimeoutCase{"plus_zero", {"--timeout-secs", "+0"}, 1},
                      OutcomeTimeoutCase{"two_plus", {"--timeout-secs", "++5"}, 900},
                      OutcomeTimeoutCase{"plus_alone", {"--timeout-secs", "+"}, 900},
                      OutcomeTimeoutCase{"minus", {"--timeout-secs", "-5"}, 900},
                      OutcomeTimeoutCase{"leading_blank", {"--timeout-secs", " 5"}, 900},
                      OutcomeTimeoutCase{"trailing_blank", {"--timeout-secs", "5 "}, 900},
                      OutcomeTimeoutCase{"empty", {"--timeout-secs="}, 900},
                      OutcomeTimeoutCase{"hex", {"--timeout-secs", "0x10"}, 900},
                      OutcomeTimeoutCase{"fraction", {"--timeout-secs", "1.5"}, 900},
                      OutcomeTimeoutCase{"non_ascii_digit", {"--timeout-secs", "\xd9\xa3"}, 900},
                      OutcomeTimeoutCase{"joined_form", {"--timeout-secs=7"}, 7},
                      OutcomeTimeoutCase{"first_wins", {"--timeout-secs", "7", "--timeout-secs", "9"}, 7},
                      OutcomeTimeoutCase{"unreadable_first_wins", {"--timeout-secs", "x", "--timeout-secs", "9"}, 900}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The context of every deployment command carries that value.
TEST(DeploymentContext, CarriesTheClampedLimit) {
  DeploymentEnv env;
  env.insert_row({});
  for (const auto& [value, secs] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"abc", 900}, {"4000", 3600}, {"0", 1}, {"+12", 12}}) {
    auto context = deployment_context(env.words("start", {"--timeout-secs", value}));
    ASSERT_TRUE(context.ok()) << context.error().message;
    EXPECT_EQ(context->timeout_secs, secs) << value;
  }
}


struct VanishingDockerCase {
  const char* name;
  const char* verb;
  const char* row_status;  // the row's status before the command
  const char* vanish_after;  // a shell pattern on the words of docker's call after which docker is gone
  const char* code;
};

void PrintTo(const VanishingDockerCase& c, std::ostream* os) { *os << c.name; }

class DeploymentFailureAfterTransition : public ::testing::TestWithParam<VanishingDockerCase> {};

// Once the row says "starting" or "stopping", a docker that can no longer be
// started (gone from the search path after one of its calls) fails the
// command, and the row records that failure as "failed" with its message.
TEST_P(DeploymentFailureAfterTransition, IsRecordedOnTheRow) {
  const auto& c = GetParam();
  DeploymentEnv env;
  env.insert_row({.status = c.row_status});
  env.write_compose();
  env.write_scenario(compose_scenario({{"states", {"running"}}}));
  // docker as a script that runs the double, then removes itself after the
  // call its pattern names.
  const fs::path bin = env.dir() / "vanishing-bin";
  fs::create_directories(bin);
  write_file(bin / "docker", "#!/bin/sh\n" + shell_quote((fs::path(fakes_dir()) / "docker").string()) +
                                 " \"$@\"\nrc=$?\ncase \"$*\" in " + c.vanish_after +
                                 ") /bin/rm -f \"$0\" ;; esac\nexit $rc\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  RunSpec spec = env.spec();
  spec.path_prepend.clear();
  spec.env.emplace_back("PATH", bin.string());

  auto run = run_engine(env.words(c.verb, {"--timeout-secs", "5"}), spec);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  EXPECT_FALSE(fs::exists(bin / "docker")) << "docker never vanished";
  EXPECT_EQ(env.status(), "failed");
  EXPECT_EQ(env.error_message(), SqlValue(run.error_message()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentFailureAfterTransition,
    ::testing::Values(
        // The image check, compose's up and the lookup of the container it made.
        VanishingDockerCase{"start_image_check", "start", "stopped", "*' ps -a -q '*", "docker_unavailable"},
        VanishingDockerCase{"start_up", "start", "stopped", "'image inspect '*", "docker_compose_unavailable"},
        VanishingDockerCase{"start_container_lookup", "start", "stopped", "*' up -d '*", "docker_unavailable"},
        // compose's stop and the removal by name and label after its rm.
        VanishingDockerCase{"stop_compose_stop", "stop", "running", "*' ps -a -q '*", "docker_compose_unavailable"},
        VanishingDockerCase{"stop_removal_by_label", "stop", "running", "*' rm -f '*", "docker_unavailable"},
        // A restart's start, after its stop recorded "stopped".
        VanishingDockerCase{"restart_up", "restart", "running", "'image inspect '*", "docker_compose_unavailable"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
