/*
 * Exercises the docker helpers and the health wait against a docker double found through PATH, so
 * no daemon is needed. A test describes containers and canned answers in scenario.json, calls a
 * helper in this process, then checks its result and often the commands the double logged in
 * calls.log. PATH and the state directory variable belong to the whole process, so the fixture
 * sets them before each test and restores them after it. Health tests add either an unused port or
 * a small local HTTP server, and the final naming test uses no docker at all.
 */
#include "deployments/container_helpers.hpp"

#include <sys/prctl.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployments/container_names.hpp"
#include "deployments/deployment_start.hpp"
#include "core/process.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using nlohmann::json;
using testing::TempDir;

// Points this process's PATH at the docker double (or at an empty folder) and
// FAKE_DOCKER_STATE at a fresh state directory; restores both afterwards.
class FakeDockerProcessEnv : public ::testing::Test {
 protected:
  // The old values are copied into strings before any setenv, because a pointer from getenv may
  // not survive a change to the environment. The folder of doubles goes in front of the old PATH,
  // so its docker is found first while other tools stay reachable.
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* state = std::getenv("FAKE_DOCKER_STATE");
    // Remembers unset apart from set but empty, so that TearDown can remove the variable instead
    // of leaving an empty one behind.
    had_state_ = state != nullptr;
    if (had_state_) saved_state_ = state;
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "empty-bin");
    ::setenv("PATH", (testing::fakes_dir() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_DOCKER_STATE", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override {
    // Has to run while the state directory still exists; dir_ is a member and so outlives
    // TearDown.
    testing::stop_fake_docker_servers(dir_ / "state");
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (had_state_) {
      ::setenv("FAKE_DOCKER_STATE", saved_state_.c_str(), 1);
    } else {
      ::unsetenv("FAKE_DOCKER_STATE");
    }
  }
  // The double runs as a separate process, so its script travels through a file in the state
  // directory.
  void scenario(const json& value) { testing::write_file(dir_ / "state" / "scenario.json", value.dump()); }
  // PATH is replaced, not extended, so a docker installed on the machine cannot be found either.
  // TearDown puts the old value back.
  void without_docker() { ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1); }
  // Gives one text per docker call, in log order, with the arguments joined by single spaces. An
  // argument that itself holds spaces, such as the inspect format, can no longer be told from
  // several arguments.
  std::vector<std::string> call_lines() {
    std::vector<std::string> lines;
    auto path = dir_ / "state" / "calls.log";
    // No log means that docker was not called, which tests check by expecting an empty list.
    if (!std::filesystem::exists(path)) return lines;
    for (const auto& line : split_lines_of(testing::read_file(path))) {
      std::string words;
      const json call = json::parse(line);
      for (const auto& w : call["argv"]) {
        if (!words.empty()) words.push_back(' ');
        words += w.get<std::string>();
      }
      lines.push_back(words);
    }
    return lines;
  }
  // Empty lines are dropped, since parsing one as JSON would throw, and a last line without a
  // newline is kept: "a\n\nb" gives "a" and "b".
  static std::vector<std::string> split_lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so scenarios and call logs do not carry
  // over.
  TempDir dir_;

 private:
  std::string saved_path_;
  std::string saved_state_;
  bool had_state_ = false;
};

using ContainerHelpers = FakeDockerProcessEnv;

TEST_F(ContainerHelpers, RunDetached) {
  // Sets up two ways to fail: "bad" exits 125 with a message on stderr, while "quiet" exits 1 with
  // text on stdout only.
  scenario({{"run",
             {{"containers",
               {{"bad", {{"exit", 125}, {"stderr", "docker: Error response from daemon: no device driver\n"}}}}}}},
            {"overrides", {{{"match", {"run", "-d", "--name", "quiet"}}, {"exit", 1}, {"stdout", "only stdout\n"}}}}});
  auto empty = run_docker_detached({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), EngineError::make("missing_docker_command", "docker command is empty"));
  // The empty command is refused before any process is started.
  EXPECT_TRUE(call_lines().empty());

  EXPECT_TRUE(run_docker_detached({"docker", "run", "-d", "--name", "good", "img:1"}).ok());
  // Reading the state back shows that the double recorded the start, not merely that the command
  // returned zero.
  auto state = docker_container_state("good");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, "running");

  auto bad = run_docker_detached({"docker", "run", "-d", "--name", "bad", "img:1"});
  ASSERT_FALSE(bad.ok());
  // The trailing newline of stderr must be gone from the message.
  EXPECT_EQ(bad.error(), EngineError::make("docker_run_failed",
                                           "docker run failed: docker: Error response from daemon: no device driver"));
  // With nothing on stderr, the error falls back to what docker wrote on stdout.
  auto quiet = run_docker_detached({"docker", "run", "-d", "--name", "quiet", "img:1"});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message, "docker run failed: only stdout");
}

TEST_F(ContainerHelpers, ReplaceContainer) {
  scenario({{"containers", {{"old", {"running"}}}},
            {"overrides", {{{"match", {"rm", "-f", "stuck"}}, {"exit", 1}, {"stderr", "device busy\n"}}}}});
  // Without the replace flag an existing container is left alone and docker is not even asked
  // about it.
  EXPECT_TRUE(maybe_replace_container("old", false).ok());
  EXPECT_TRUE(call_lines().empty());
  EXPECT_TRUE(maybe_replace_container("old", true).ok());
  EXPECT_TRUE(maybe_replace_container("absent", true).ok());  // "No such container" is fine
  auto stuck = maybe_replace_container("stuck", true);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), EngineError::make("docker_rm_failed", "docker rm -f stuck failed: device busy"));
  // Exactly one rm for each replacing call and no lookup beforehand; a container that is already
  // gone is recognised from the answer of rm itself.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"rm -f old", "rm -f absent", "rm -f stuck"}));
}

TEST_F(ContainerHelpers, StateAndWait) {
  scenario({{"containers", {{"slow", {"created", "created", "running"}}, {"never", {"exited"}}}}});
  // A container that does not exist is a successful read with an empty state, not an error.
  auto absent = docker_container_state("nobody");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "");

  auto once = wait_for_container_running("never", 0);
  ASSERT_TRUE(once.ok());
  EXPECT_FALSE(*once);
  // The count is two because the read of "nobody" above is in the same log.
  EXPECT_EQ(call_lines().size(), 2u);  // one state read for the zero limit

  auto slow = wait_for_container_running("slow", 30);
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(*slow);
}

// How the double shows a container over successive reads, and whether the
// wait may call it running.
struct RunningWaitCase {
  const char* label;
  // Either a plain list of states, or an object with "states" and "loop" for a container that
  // keeps cycling.
  json container;
  std::uint64_t timeout_secs;
  bool running;
};

void PrintTo(const RunningWaitCase& c, std::ostream* os) { *os << c.label; }

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class RunningWait : public FakeDockerProcessEnv, public ::testing::WithParamInterface<RunningWaitCase> {};

TEST_P(RunningWait, TwoReadsOfTheSameRun) {
  scenario({{"containers", {{"c", GetParam().container}}}});
  auto out = wait_for_container_running("c", GetParam().timeout_secs);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, GetParam().running);
  const auto calls = call_lines();
  ASSERT_FALSE(calls.empty());
  // The name lets the helper reject a container matched by something else, and the start time and
  // restart count tell one run from the next when the status word is the same.
  EXPECT_EQ(calls.front(), "inspect c --format {{.Name}} {{.State.Status}} {{.State.StartedAt}} {{.RestartCount}} --type container");
}

// Labels may hold spaces because no name generator is given: GoogleTest numbers these tests and
// shows the label through PrintTo. Looping rows use a limit of 2 seconds since they must wait it
// out, while rows that succeed get 30 and return early.
INSTANTIATE_TEST_SUITE_P(
    States, RunningWait,
    ::testing::Values(
        RunningWaitCase{"runs steadily", json::array({"running"}), 30, true},
        RunningWaitCase{"created then running", json::array({"created", "created", "running"}), 30, true},
        RunningWaitCase{"restarts once then runs", json::array({"running", "restarting", "running"}), 30, true},
        // docker restarted it between two reads: same word, new start time
        RunningWaitCase{"restarted once then runs", json::array({"running", "restarted", "running"}), 30, true},
        // a command that dies at once under a restart policy
        RunningWaitCase{"crash loop", {{"states", {"running", "restarting"}}, {"loop", true}}, 2, false},
        RunningWaitCase{"crash loop seen only running", {{"states", {"restarted"}}, {"loop", true}}, 2, false},
        RunningWaitCase{"restarting", json::array({"restarting"}), 2, false},
        // one read cannot show that it stays up
        RunningWaitCase{"running, zero limit", json::array({"running"}), 0, false}));

// Exact inspect answers, one per read, the last one repeated: how many reads
// the wait takes before it calls the container running. Each case holds a
// pair of "running" reads that must not count as two reads of one run.
struct RunReadsCase {
  const char* label;
  std::vector<std::string> answers;  // "status started-at restart-count"
  // Counts docker calls of any kind, so an additional command made by the wait would also break
  // the case.
  int reads;
};

void PrintTo(const RunReadsCase& c, std::ostream* os) { *os << c.label; }

class RunningWaitReads : public FakeDockerProcessEnv, public ::testing::WithParamInterface<RunReadsCase> {};

TEST_P(RunningWaitReads, ReadyOnlyAfterTwoReadsOfOneRun) {
  // Turns the answers into one override rule each, relying on the double to move to the next rule
  // once one is used up.
  json overrides = json::array();
  const auto& answers = GetParam().answers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Docker reports container names with a leading slash, so the canned answer carries one too.
    json rule = {{"match", {"inspect", "c"}}, {"stdout", "/c " + answers[i] + "\n"}};
    // Every answer but the last serves one read. With two answers, the first is used up by read
    // one and the second, having no limit, serves read two and all later ones.
    if (i + 1 < answers.size()) rule["times"] = 1;
    overrides.push_back(rule);
  }
  scenario({{"overrides", overrides}});
  // A limit far beyond the reads the case needs: the outcome is the count.
  auto out = wait_for_container_running("c", 120);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(*out);
  EXPECT_EQ(static_cast<int>(call_lines().size()), GetParam().reads);
}

// If the start time moves between reads one and two, read two opens a new run and read three
// confirms it, hence 3. In the paused case reads one and three describe the same run but are not
// consecutive, so read four is needed.
INSTANTIATE_TEST_SUITE_P(
    Reads, RunningWaitReads,
    ::testing::Values(
        RunReadsCase{"one run from the start",
                     {"running 2024-01-01T00:00:01.000001000Z 0"}, 2},
        RunReadsCase{"start time changes between two running reads",
                     {"running 2024-01-01T00:00:01.000001000Z 0", "running 2024-01-01T00:00:02.000002000Z 0"}, 3},
        RunReadsCase{"restart count grows between two running reads",
                     {"running 2024-01-01T00:00:01.000001000Z 0", "running 2024-01-01T00:00:01.000001000Z 1"}, 3},
        RunReadsCase{"a paused read between two running reads of one run",
                     {"running 2024-01-01T00:00:01.000001000Z 0", "paused 2024-01-01T00:00:01.000001000Z 0",
                      "running 2024-01-01T00:00:01.000001000Z 0"},
                     4}));

// A word that names no container is, to docker, also the beginning of
// another container's id: every read by name reads only the container of
// that very name.
TEST_F(ContainerHelpers, ReadsByExactNameNotByIdPrefix) {
  scenario({{"containers", {{"other", {"running"}}}}});
  const auto id = docker_named_container("other");
  // Both layers are checked because the result holds an optional, and the line below dereferences
  // the two in turn.
  ASSERT_TRUE(id.ok() && id->has_value());
  // Twelve characters is the short form of an id that docker itself prints and accepts.
  const std::string prefix = (*id)->id.substr(0, 12);
  const auto state = docker_container_state(prefix);
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_EQ(*state, "");
  const auto named = docker_named_container(prefix);
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_FALSE(named->has_value());
  // A zero limit still makes one read, which is enough to see whether the prefix matched.
  const auto running = wait_for_container_running(prefix, 0);
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_FALSE(*running);
  // The same helper finds the container by its real name, so the empty answers above come from the
  // prefix and not from a broken scenario.
  const auto own = docker_container_state("other");
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(*own, "running");
}

// A docker that cannot be started has its own code, distinct from docker_run_failed and
// docker_rm_failed. The wait reports it as an error too, not as a container that is not running.
TEST_F(ContainerHelpers, DockerMissing) {
  without_docker();
  EXPECT_EQ(run_docker_detached({"docker", "run", "-d"}).error().code, "docker_unavailable");
  EXPECT_EQ(maybe_replace_container("x", true).error().code, "docker_unavailable");
  EXPECT_EQ(docker_container_state("x").error().code, "docker_unavailable");
  EXPECT_EQ(wait_for_container_running("x", 0).error().code, "docker_unavailable");
}

using HealthWait = FakeDockerProcessEnv;

// The second value is the pause between polls. At 50 ms a one-second limit has room for up to
// about 20 of them, so tests can reach a second poll quickly.
const DeploymentWaitPacing kFastPacing{500, std::chrono::milliseconds(50)};

// One "restarting" read is tolerated, and a different state in between clears it: "recovers" goes
// on to running and merely times out.
TEST_F(HealthWait, RestartingTwiceInARowIsAFailure) {
  scenario({{"containers", {{"loop", {"restarting"}}, {"recovers", {"restarting", "running"}}}}});
  // Nothing listens on this port, so health cannot succeed and the outcome depends on the
  // container state alone.
  int refused = testing::unused_local_port();
  auto loop = wait_for_health_or_container_failure("loop", refused, "/health", 30, kFastPacing);
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loop->result, HealthWaitResult::ContainerFailed);
  EXPECT_EQ(loop->state, "restarting");

  auto recovers = wait_for_health_or_container_failure("recovers", refused, "/health", 1, kFastPacing);
  ASSERT_TRUE(recovers.ok());
  EXPECT_EQ(recovers->result, HealthWaitResult::TimedOut);
}

// A one-second limit with the command's own five-second interval makes
// exactly one poll: waking a moment before the deadline must not poll again
// (a second "restarting" would fail a start that should time out). A fine
// timer slack makes such an early wake likely when the pause is cut short.
TEST_F(HealthWait, ShortLimitPollsOnce) {
  // Each thread gets its own container name, so its reads can be picked out of the shared call
  // log.
  scenario({{"containers", {{"r0", {"restarting"}}, {"r1", {"restarting"}}, {"r2", {"restarting"}}}}});
  const int refused = testing::unused_local_port();
  const DeploymentWaitPacing command_pacing{500, std::chrono::milliseconds(5000)};
  std::vector<std::thread> runs;
  // Starts at a value the checks below reject, so a thread that stored nothing could not pass.
  // Threads write to separate elements and the vector is not resized, so no lock is needed.
  std::vector<HealthWaitResult> results(3, HealthWaitResult::Healthy);
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while threads run. Timer slack is
    // a per-thread setting, so it has to be set inside the thread that will sleep.
    runs.emplace_back([&, i] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      auto out = wait_for_health_or_container_failure("r" + std::to_string(i), refused, "/health", 1, command_pacing);
      // A failed call is also stored as Healthy, which turns it into a test failure after the
      // join.
      results[i] = out.ok() ? out->result : HealthWaitResult::Healthy;
    });
  }
  // Joining first makes the results visible to this thread and the call log complete.
  for (auto& run : runs) run.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i], HealthWaitResult::TimedOut) << "run " << i;
    int reads = 0;
    // Each comparison adds 0 or 1, so this counts the docker calls that mention the container.
    for (const auto& line : call_lines()) reads += line.find("r" + std::to_string(i)) != std::string::npos;
    EXPECT_EQ(reads, 1) << "run " << i;
  }
}

TEST_F(HealthWait, OnlyStatus200IsHealthy) {
  scenario({{"containers", {{"c", {"running"}}}}});
  // Atomic because the server answers on another thread while this one is inside the wait.
  std::atomic<int> status{204};
  testing::HttpTestServer server([&](const testing::HttpRequest& request) {
    // Other paths get 404, so polling the wrong one cannot pass as healthy.
    return testing::HttpReply::text(request.path == "/health" ? status.load() : 404, "x");
  });
  auto port = server.port();
  // 204 is a success code in HTTP but is not accepted here, and since the container is running the
  // outcome is a timeout, not a failure.
  auto not_yet = wait_for_health_or_container_failure("c", port, "/health", 1, kFastPacing);
  ASSERT_TRUE(not_yet.ok());
  EXPECT_EQ(not_yet->result, HealthWaitResult::TimedOut);
  status = 200;
  auto healthy = wait_for_health_or_container_failure("c", port, "/health", 1, kFastPacing);
  ASSERT_TRUE(healthy.ok());
  EXPECT_EQ(healthy->result, HealthWaitResult::Healthy);
}

// The state is compared after trimming and without regard to case, so " EXITED " counts as exited.
TEST_F(HealthWait, ExitedInAnyCaseFails) {
  scenario({{"containers", {{"c", {" EXITED "}}}}});
  auto out = wait_for_health_or_container_failure("c", testing::unused_local_port(), "/health", 30, kFastPacing);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->result, HealthWaitResult::ContainerFailed);
}

struct NameCase {
  const char* prefix;
  std::string raw;
  std::string expected;
};

// The name is the prefix, a "-", then the raw text with characters other than ASCII letters,
// digits, "_" and "-" replaced. Replacement goes by character, not byte: the euro sign and "!"
// give two dashes, three with the separator. Runs of dashes are not collapsed, and an empty raw
// text leaves the separator at the end.
TEST(ManagedContainerName, Rule) {
  // Long enough to be cut: "kelvm-ray-worker-" takes 17 of the 120 characters, leaving 103 for the
  // raw text.
  const std::string long_raw(200, 'a');
  for (const auto& c : std::vector<NameCase>{
           {"kelvm-ray-head", "rep 1/node_A-2", "kelvm-ray-head-rep-1-node_A-2"},
           {"kelvm-sglang", "r\xC3\xA9p", "kelvm-sglang-r-p"},          // one "-" for a two-byte letter
           {"kelvm-torchrun", "\xE2\x82\xAC!", "kelvm-torchrun---"},     // three-byte sign, then "!"
           {"kelvm-replica", "", "kelvm-replica-"},
           {"kelvm-vllm-dist", "A--b..c", "kelvm-vllm-dist-A--b--c"},
           {"kelvm-ray-worker", long_raw, "kelvm-ray-worker-" + std::string(120 - 17, 'a')}}) {
    std::string name = managed_container_name(c.prefix, c.raw);
    EXPECT_EQ(name, c.expected) << c.raw;
    EXPECT_LE(name.size(), 120u);
  }
  // Equal inputs must give equal names, so nothing random or time-based may enter the name.
  EXPECT_EQ(managed_container_name("kelvm-ray-head", "r1-n1"), managed_container_name("kelvm-ray-head", "r1-n1"));
}

}  // namespace
}  // namespace kelv
