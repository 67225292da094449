// The Ray launchers against a real docker engine and stand-in Ray images.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_docker.hpp"

namespace kelv {
namespace {

using testing::RealDockerTest;
using testing::run_engine;

class RayRealDocker : public RealDockerTest {
 protected:
  std::string name(const std::string& tag) { return container_name(tag); }
  std::string state_of(const std::string& container) {
    return real().docker_ok({"inspect", container, "--format", "{{.State.Status}}"});
  }
};

TEST_F(RayRealDocker, HeadServingItsPortIsRunning) {
  const std::string head = name("head");
  const std::string port = std::to_string(testing::unused_local_port());
  const auto run = run_engine({"ray", "start-head", "--name", head, "--image", testing::kRayImage, "--node-ip",
                               "127.0.0.1", "--port", port, "--dashboard-port",
                               std::to_string(testing::unused_local_port()), "--timeout-secs", "120"},
                              real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "running");
  EXPECT_EQ(run.data().at("ray_address"), "127.0.0.1:" + port);
  EXPECT_EQ(state_of(head), "running");
  EXPECT_EQ(real().docker_ok({"inspect", head, "--format", "{{.HostConfig.RestartPolicy.Name}}"}), "unless-stopped");
}

TEST_F(RayRealDocker, WorkerThatKeepsRunningIsRunning) {
  const std::string worker = name("worker");
  const auto run = run_engine({"ray", "start-worker", "--name", worker, "--image", testing::kRayImage, "--node-ip",
                               "127.0.0.1", "--head-address", "127.0.0.1:6379", "--timeout-secs", "120"},
                              real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "running");
}

// docker restarts the worker whose ray dies at once (restart policy
// unless-stopped) and shows it "running" for a moment after each start; it
// never stays up, so after the limit it is "starting", every time.
TEST_F(RayRealDocker, CrashLoopingWorkerIsStartingAfterTheLimit) {
  const std::string worker = name("crash");
  for (int run_number = 1; run_number <= 5; ++run_number) {
    const auto run = run_engine({"ray", "start-worker", "--name", worker, "--image", testing::kRayExitsImage,
                                 "--node-ip", "127.0.0.1", "--head-address", "127.0.0.1:6379", "--timeout-secs", "3",
                                 "--replace"},
                                real().engine_spec());
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(run.data().at("status"), "starting") << "run " << run_number;
  }
  // The container is left in place and docker keeps restarting it.
  EXPECT_NE(real().docker_ok({"inspect", worker, "--format", "{{.RestartCount}}"}), "");
}

}  // namespace
}  // namespace kelv
