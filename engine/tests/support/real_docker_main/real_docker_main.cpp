// main() of the real-docker test programs: one docker engine for the whole
// run, started before the first test and stopped after the last.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/real_docker.hpp"

namespace {

class RealDockerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    kelv::testing::RealDocker::start();
    if (kelv::testing::RealDocker::get() == nullptr) {
      // CTest reads the first line as "skipped"; under CI the tests fail.
      std::printf(kelv::testing::RealDocker::required() ? "real docker: missing under CI, the tests fail: %s\n"
                                                        : "real docker: not available, the tests skip: %s\n",
                  kelv::testing::RealDocker::unavailable_reason().c_str());
    }
  }
  void TearDown() override { kelv::testing::RealDocker::stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RealDockerEnvironment);
  return RUN_ALL_TESTS();
}
