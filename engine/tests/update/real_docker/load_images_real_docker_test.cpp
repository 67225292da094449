// update load-images with a real docker engine: an archive written by
// `docker save | zstd` is loaded, and a daemon that is not there is named as
// the failure, not the zstd it left behind.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/real_docker.hpp"

namespace kelv {
namespace {

using testing::RealDockerTest;
using testing::run_engine;
using testing::TempDir;

constexpr const char* kArchiveImage = "kelvtest/archive:1";

class LoadImagesRealDocker : public RealDockerTest {
 protected:
  void SetUp() override {
    RealDockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    real().docker_ok({"tag", testing::kRayImage, kArchiveImage});
    const std::string script = "docker save " + std::string(kArchiveImage) + " | zstd -q -o " + archive().string();
    Command save("/bin/sh", {"-c", script});
    save.extra_env = {{"DOCKER_HOST", real().host()},
                      {"PATH", real().bin_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto out = run_capture(save, "spawn_failed");
    ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_bytes : out.error().message);
    // Only the tag goes; the layers stay under the stand-in's name.
    real().docker_ok({"rmi", kArchiveImage});
  }
  void TearDown() override {
    if (testing::RealDocker::get() != nullptr) (void)real().docker({"rmi", kArchiveImage});
  }
  std::filesystem::path archive() const { return dir_ / "images.tar.zst"; }

  TempDir dir_;
};

TEST_F(LoadImagesRealDocker, SavedArchiveIsLoaded) {
  ASSERT_NE(real().docker({"image", "inspect", kArchiveImage}).exit_code, 0);
  const auto run = run_engine({"update", "load-images", "--path", archive().string()}, real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("loaded"), true);
  EXPECT_EQ(run.data().at("exit_code"), 0);
  EXPECT_EQ(run.data().at("stdout"), std::string("Loaded image: ") + kArchiveImage);
  EXPECT_EQ(real().docker({"image", "inspect", kArchiveImage}).exit_code, 0);
}

// docker exits at once without reading its input; zstd then dies of SIGPIPE
// with nothing on its standard error.
TEST_F(LoadImagesRealDocker, DaemonDownIsDockersFailure) {
  testing::RunSpec spec = real().engine_spec();
  spec.env = {{"DOCKER_HOST", "unix://" + (dir_ / "no-daemon.sock").string()}};
  const auto run = run_engine({"update", "load-images", "--path", archive().string()}, spec);
  EXPECT_EQ(run.error_code(), "docker_load_failed") << run.out;
  EXPECT_NE(run.error_message().find("Cannot connect to the Docker daemon"), std::string::npos)
      << run.error_message();
}

// A cut archive: zstd says what is wrong, and that is the answer even though
// docker load fails too.
TEST_F(LoadImagesRealDocker, TruncatedArchiveIsZstdsFailure) {
  const std::string bytes = testing::read_file(archive());
  testing::write_file(dir_ / "cut.tar.zst", bytes.substr(0, bytes.size() / 2));
  const auto run = run_engine({"update", "load-images", "--path", (dir_ / "cut.tar.zst").string()},
                              real().engine_spec());
  EXPECT_EQ(run.error_code(), "zstd_failed") << run.out;
  EXPECT_NE(run.error_message().find("premature end"), std::string::npos) << run.error_message();
  EXPECT_NE(real().docker({"image", "inspect", kArchiveImage}).exit_code, 0);
}

}  // namespace
}  // namespace kelv
