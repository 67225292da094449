// A local runtime image built by a real docker engine (Debian's, whose
// `docker build` is the legacy builder): a build whose step fails leaves no
// container behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/real_docker.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::RealDockerTest;
using testing::run_engine;
using testing::TempDir;

constexpr const char* kFailing = "kelvmanager/failing-step:local";

class LocalBuildRealDocker : public RealDockerTest {
 protected:
  std::vector<std::string> all_containers() {
    return split_lines(real().docker_ok({"ps", "-aq", "--no-trunc"}));
  }
};

TEST_F(LocalBuildRealDocker, FailedStepLeavesNoContainer) {
  TempDir dir;
  testing::write_file(dir / "deploy/runtimes/failing-step/Dockerfile",
                      std::string("FROM ") + testing::kRayImage + "\nRUN echo building && exit 3\n");
  const std::vector<std::string> before = all_containers();
  testing::RunSpec spec = real().engine_spec();
  spec.cwd = dir.str();
  spec.env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "off");
  // Twice: each failed run used to leave one more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = run_engine({"docker", "pull-image", "--image", kFailing}, spec);
    EXPECT_EQ(run.error_code(), "image_pull_failed") << run.out << run.err;
    EXPECT_EQ(all_containers(), before);
  }
  EXPECT_NE(real().docker({"image", "inspect", kFailing}).exit_code, 0);
}

}  // namespace
}  // namespace kelv
