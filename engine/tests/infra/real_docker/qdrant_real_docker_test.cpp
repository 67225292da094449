// infra qdrant-start / qdrant-stop against a real docker engine, on a
// stand-in container of the vector database's fixed name.
#include <string>

#include <gtest/gtest.h>

#include "support/real_docker.hpp"

namespace kelv {
namespace {

using testing::RealDockerTest;
using testing::run_engine;

// Must stay equal to the name the engine's commands use; the expected texts below spell it out
// again.
constexpr const char* kQdrant = "kelvmanager-qdrant";

class QdrantRealDocker : public RealDockerTest {
 protected:
  // The container is created but not started, so the first start in a test really changes its
  // state. The base set-up goes first, and a skip or fatal failure there ends this one before
  // docker is used.
  void SetUp() override {
    RealDockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives an image at hand the database's name, so that create finds it locally.
    real().docker_ok({"tag", testing::kRayImage, "qdrant/qdrant:v1.9.0"});
    // A shell that ends on SIGTERM, so docker stop need not wait for its kill.
    real().docker_ok({"create", "--name", kQdrant, "--network", "none", "qdrant/qdrant:v1.9.0", "sh", "-c",
                      "trap 'exit 0' TERM; while :; do sleep 1; done"});
  }
  // Also runs when the set-up was skipped, hence the null check. The result is dropped because the
  // container may never have been created.
  void TearDown() override {
    if (testing::RealDocker::get() != nullptr) (void)real().docker({"rm", "-f", kQdrant});
  }
  std::string state() { return real().docker_ok({"inspect", kQdrant, "--format", "{{.State.Status}}"}); }
  testing::EngineRun infra(const std::string& verb) { return run_engine({"infra", verb}, real().engine_spec()); }
};

// The second round of each loop repeats the command on a container already in the wanted state:
// docker counts that as success, and the engine must pass it on as such.
TEST_F(QdrantRealDocker, StartAndStopTheContainerTwiceEach) {
  for (int round = 0; round < 2; ++round) {
    const auto started = infra("qdrant-start");
    ASSERT_TRUE(started.ok()) << started.out << started.err;
    EXPECT_EQ(started.out, R"({"ok":true,"version":"0.1.0","data":{"service":"qdrant","action":"start",)"
                           R"("name":"kelvmanager-qdrant","exit_code":0,"stdout":"kelvmanager-qdrant","stderr":""}})"
                           "\n");
    EXPECT_EQ(state(), "running") << "round " << round;
  }
  for (int round = 0; round < 2; ++round) {
    const auto stopped = infra("qdrant-stop");
    ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.data().at("stdout").get<std::string>(), kQdrant);
    EXPECT_EQ(state(), "exited") << "round " << round;
  }
}

// The fixture's container is removed first, so both commands meet a name docker does not know.
TEST_F(QdrantRealDocker, MissingContainerIsDockersFailure) {
  real().docker_ok({"rm", "-f", kQdrant});
  const auto started = infra("qdrant-start");
  EXPECT_EQ(started.error_code(), "qdrant_start");
  // Docker's start prints two lines here and its stop one. The newline between the two stays in
  // the message, as trimming touches just the ends.
  EXPECT_EQ(started.error_message(),
            "docker start kelvmanager-qdrant failed (exit=1): Error response from daemon: No such container: "
            "kelvmanager-qdrant\nError: failed to start containers: kelvmanager-qdrant");
  const auto stopped = infra("qdrant-stop");
  EXPECT_EQ(stopped.error_code(), "qdrant_stop");
  EXPECT_EQ(stopped.error_message(),
            "docker stop kelvmanager-qdrant failed (exit=1): Error response from daemon: No such container: "
            "kelvmanager-qdrant");
}

}  // namespace
}  // namespace kelv
