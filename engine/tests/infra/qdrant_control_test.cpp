/*
 * Runs the engine's two infra commands for the fixed container against a fake docker and checks
 * the answer envelope, the exit code and the calls that docker received. A test first hands a
 * scenario to the fake, then runs the engine, then reads the envelope or the fake's state file.
 * The failure table reuses the same fixture through a parameterised class, so a new docker failure
 * needs just one more row. The last test covers the cases where no docker call is made at all.
 */
#include "infra/qdrant_control.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "images/fake_docker_fixture.hpp"

namespace kelv {
namespace {

using testing::EngineRun;

class QdrantControl : public testing::FakeDockerTest {
 protected:
  // The fake stores a list of states and a position in it for a container; the current state is
  // the one at that position. Call this only when the scenario names the container, since
  // otherwise there is no position to read.
  std::string container_state() const {
    auto state = nlohmann::json::parse(testing::read_file(state_ / "state.json"));
    const auto& c = state["containers"]["kelvmanager-qdrant"];
    return c["states"][c["pos"].get<int>()];
  }
};

TEST_F(QdrantControl, StartsAndStopsTheNamedContainer) {
  scenario({{"containers", {{"kelvmanager-qdrant", {"exited"}}}}});
  // The local variable hides the fixture's method of the same name even inside its own
  // initialiser, hence this->.
  EngineRun run = this->run({"infra", "qdrant-start"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  // Compared as raw text, so the order of the keys, the version and the single closing newline are
  // all fixed here.
  EXPECT_EQ(
      run.out,
      "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"service\":\"qdrant\",\"action\":\"start\","
      "\"name\":\"kelvmanager-qdrant\",\"exit_code\":0,\"stdout\":\"kelvmanager-qdrant\","
      "\"stderr\":\"\"}}\n");
  EXPECT_EQ(container_state(), "running");

  run = this->run({"infra", "qdrant-stop"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["action"], "stop");
  EXPECT_EQ(container_state(), "exited");
  // One docker call for one command: no inspection comes before or after it.
  EXPECT_EQ(call_lines(),
            (std::vector<std::string>{"start kelvmanager-qdrant", "stop kelvmanager-qdrant"}));
}

TEST_F(QdrantControl, OutputsAreTrimmedButNotShortened) {
  // Long enough that a cap on captured output would show: all 5000 characters must come back,
  // while the white space around them, "\r" included, goes.
  const std::string long_text(5000, 'w');
  scenario({{"overrides",
             {{{"match", {"start"}},
               {"stdout", "\n\n  started  \n\n"},
               {"stderr", "\r\n " + long_text + " \n\n"}},
              {{"match", {"stop"}},
               {"exit", 1},
               {"stderr", "\n\n  Error response from daemon: busy  \n\n"}}}}});
  EngineRun run = this->run({"infra", "qdrant-start"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["stdout"], "started");
  EXPECT_EQ(run.data()["stderr"], long_text);

  run = this->run({"infra", "qdrant-stop"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "qdrant_stop");
  EXPECT_EQ(run.error_message(),
            "docker stop kelvmanager-qdrant failed (exit=1): Error response from daemon: busy");
}

struct FailureCase {
  const char* name;
  const char* verb;
  nlohmann::json scenario;
  const char* code;
  std::string message;
};

// Lets a failing case be shown by its name instead of a dump of the object's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class QdrantFailure : public QdrantControl, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QdrantFailure, DockersFailureIsTheCommandsError) {
  const auto& c = GetParam();
  scenario(c.scenario);
  EngineRun run = this->run({"infra", c.verb});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  EXPECT_EQ(run.error_message(), c.message);
}

// An empty scenario has no such container. A docker ended by a signal has no exit code and is
// reported as -1. With nothing on stderr the message still ends in "(exit=125): ", space included.
INSTANTIATE_TEST_SUITE_P(
    Table, QdrantFailure,
    ::testing::Values(
        FailureCase{"missing_container", "qdrant-start", nlohmann::json::object(), "qdrant_start",
                    "docker start kelvmanager-qdrant failed (exit=1): Error response from daemon: "
                    "No such container: "
                    "kelvmanager-qdrant"},
        FailureCase{"killed_by_a_signal",
                    "qdrant-stop",
                    {{"overrides",
                      {{{"match", {"stop"}}, {"signal", "KILL"}, {"stderr", "  going down\n"}}}}},
                    "qdrant_stop",
                    "docker stop kelvmanager-qdrant failed (exit=-1): going down"},
        FailureCase{"silent_failure",
                    "qdrant-start",
                    {{"overrides", {{{"match", {"start"}}, {"exit", 125}}}}},
                    "qdrant_start",
                    "docker start kelvmanager-qdrant failed (exit=125): "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(QdrantControl, DockerMissingOrExtraWords) {
  testing::RunSpec spec;
  // This test never creates that directory, so the search for docker ends in ENOENT, which is os
  // error 2.
  spec.env = {{"PATH", (dir_ / "empty").string()}};
  EngineRun run = testing::run_engine({"infra", "qdrant-start"}, spec);
  EXPECT_EQ(run.error_code(), "docker_unavailable") << run.out;
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2)");

  // The extra word must be refused before docker is started, which the empty call log proves.
  run = this->run({"infra", "qdrant-stop", "--now"});
  EXPECT_EQ(run.error_code(), "invalid_args");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace kelv
