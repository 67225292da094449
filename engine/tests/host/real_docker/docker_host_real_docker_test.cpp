// The host's docker commands against a real docker engine: what they report
// is what the daemon says, messages included.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/real_docker.hpp"

namespace kelv {
namespace {

using nlohmann::json;
using testing::RealDockerTest;
using testing::run_engine;

// The containers are made with docker directly, while the answers under test come from the engine,
// so each test sets the engine's view against docker's own.
class HostRealDocker : public RealDockerTest {
 protected:
  std::string name(const std::string& tag) { return container_name(tag); }
  // A container of the stand-in image running `command` (to its end when
  // not detached).
  std::string container(const std::string& tag, const std::vector<std::string>& command, bool detached) {
    const std::string n = name(tag);
    std::vector<std::string> words = {"run"};
    // Without -d, docker run returns once the command has ended, so the container is already
    // exited when this helper returns.
    if (detached) words.push_back("-d");
    // Options have to stand before the image, because docker takes the words after it as the
    // command to run.
    words.insert(words.end(), {"--name", n, "--network", "none", testing::kRayImage});
    words.insert(words.end(), command.begin(), command.end());
    real().docker_ok(words);
    return n;
  }
  json engine_data(const std::vector<std::string>& words) {
    const auto run = run_engine(words, real().engine_spec());
    // ASSERT cannot be used in a function that returns a value, so after a failed run the data is
    // still read.
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    return run.data();
  }
};

TEST_F(HostRealDocker, InfoReportsTheDaemonsVersionAndRuntimes) {
  const json data = engine_data({"docker", "info"});
  EXPECT_EQ(data.at("exit_code"), 0);
  EXPECT_EQ(data.at("version"), real().docker_ok({"info", "--format", "{{.ServerVersion}}"}));
  // The runtimes come as JSON text inside a JSON string, so they are compared as text and then
  // parsed to look up a key.
  const std::string runtimes = data.at("runtimes").get<std::string>();
  EXPECT_EQ(runtimes, real().docker_ok({"info", "--format", "{{json .Runtimes}}"}));
  const json parsed = json::parse(runtimes);
  EXPECT_TRUE(parsed.contains("runc")) << runtimes;
  // This value is fixed, not asked of the daemon: the test passes only where the engine reports no
  // nvidia runtime.
  EXPECT_EQ(data.at("nvidia_runtime"), false);
}

TEST_F(HostRealDocker, InspectOfRunningExitedAndAbsentContainers) {
  // The long sleep keeps this container up during the test, while "true" ends at once.
  const std::string running = container("running", {"sleep", "100000"}, true);
  const std::string exited = container("exited", {"true"}, false);
  const std::string absent = name("absent");

  // The whole object is compared, so a field added to or dropped from the answer fails here.
  const json up = engine_data({"docker", "inspect", "--name", running});
  EXPECT_EQ(up, json({{"name", running}, {"exists", true}, {"state", "running"}, {"health", "unknown"},
                      {"exit_code", 0}, {"stderr", ""}}));
  const json down = engine_data({"docker", "inspect", "--name", exited});
  EXPECT_EQ(down.at("exists"), true);
  EXPECT_EQ(down.at("state"), "exited");
  const json missing = engine_data({"docker", "inspect", "--name", absent});
  EXPECT_EQ(missing.at("exists"), false);
  // With no container to speak of, this 1 is the exit code of docker's inspect itself.
  EXPECT_EQ(missing.at("exit_code"), 1);
  EXPECT_EQ(missing.at("stderr"), "Error: No such object: " + absent);
}

struct PresenceCase {
  const char* label;
  std::vector<std::string> words;
  bool exists;
  std::string stderr_text;
};

// GoogleTest finds this through the namespace of PresenceCase, so the two have to stay together.
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.label; }

// The fixture already has ::testing::Test as a base; TestWithParam would bring in a second one.
class HostRealDockerPresence : public HostRealDocker, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(HostRealDockerPresence, ExistsIsDockersExitCode) {
  std::vector<std::string> words = {"docker"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  const json data = engine_data(words);
  EXPECT_EQ(data.at("exists"), GetParam().exists);
  EXPECT_EQ(data.at("exit_code"), GetParam().exists ? 0 : 1);
  EXPECT_EQ(data.at("stderr"), GetParam().stderr_text);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HostRealDockerPresence,
    ::testing::Values(
        PresenceCase{"image present", {"image-exists", "--image", testing::kRayImage}, true, ""},
        PresenceCase{"image absent", {"image-exists", "--image", "kelvtest/absent:1"}, false,
                     "Error: No such image: kelvtest/absent:1"},
        PresenceCase{"network present", {"network-exists", "--name", "host"}, true, ""},
        PresenceCase{"network absent", {"network-exists", "--name", "kelvtest-absent"}, false,
                     "Error: No such network: kelvtest-absent"}));

// The json-file log of a real container, as docker wrote it.
TEST_F(HostRealDocker, LogsTailReadsAContainersJsonLog) {
  const std::string n = container("logs", {"sh", "-c", "echo first line; echo second line >&2"}, false);
  // The path is one on the daemon's machine, so the test has to share its file system and be able
  // to read the file.
  const std::string log_path = real().docker_ok({"inspect", n, "--format", "{{.LogPath}}"});
  ASSERT_FALSE(log_path.empty());
  const std::string content = testing::read_file(log_path);
  // Two short entries stay well under 1 KB, so the tail is the whole file; longer output would
  // break the equality with content.
  const json data = engine_data({"logs", "tail", "--file", log_path, "--kb", "1"});
  EXPECT_EQ(data.at("path"), log_path);
  EXPECT_EQ(data.at("tail"), content);
  EXPECT_EQ(data.at("bytes"), content.size());
  const std::string tail = data.at("tail").get<std::string>();
  // In the raw string, \n is a backslash and an n, as JSON escapes the line feed. The match stops
  // before the timestamp, which differs on each run.
  EXPECT_NE(tail.find(R"({"log":"first line\n","stream":"stdout")"), std::string::npos) << tail;
  EXPECT_NE(tail.find(R"({"log":"second line\n","stream":"stderr")"), std::string::npos) << tail;
}

}  // namespace
}  // namespace kelv
