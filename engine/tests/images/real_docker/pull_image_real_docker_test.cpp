// docker pull-image against a real docker engine and real registries on
// 127.0.0.1: Debian's docker-registry over TLS (self-signed) and over plain
// HTTP. docker treats 127.0.0.0/8 registries as insecure, so dockerd pulls
// over TLS without trusting the certificate; the client's `manifest inspect`
// finds nothing on the plain-HTTP one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/real_docker.hpp"

namespace kelv {
namespace {

using testing::RealDockerTest;
using testing::run_engine;

constexpr const char* kPulled = "kelvtest/pulled:1";

class PullImageRealDocker : public testing::LocalRegistriesTest {
 protected:
  void fill() override {
    for (const testing::LocalRegistry* registry : {&tls(), &plain()}) {
      (void)testing::push_to_registry(real(), *registry, testing::kRayImage, kPulled);
    }
  }

  void SetUp() override {
    LocalRegistriesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)real().docker({"rmi", kPulled});
  }
  void TearDown() override {
    if (testing::RealDocker::get() == nullptr) return;
    for (const auto& image : {std::string(kPulled), tls_image()}) (void)real().docker({"rmi", image});
  }

  static std::string tls_image() { return "127.0.0.1:" + std::to_string(tls().port) + "/" + kPulled; }
  bool present(const std::string& image) { return real().docker({"image", "inspect", image}).exit_code == 0; }
};

TEST_F(PullImageRealDocker, ImageOfALocalTlsRegistryIsPulled) {
  ASSERT_FALSE(present(tls_image()));
  const auto run = run_engine({"docker", "pull-image", "--image", tls_image()}, real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "pulled");
  EXPECT_EQ(run.data().at("exit_code"), 0);
  EXPECT_TRUE(present(tls_image()));
  // A second call finds it and pulls nothing.
  const auto again = run_engine({"docker", "pull-image", "--image", tls_image()}, real().engine_spec());
  EXPECT_EQ(again.data().at("status"), "skipped_existing") << again.out;
}

// Of a dead mirror, a plain-HTTP one (which has the image, but the client's
// manifest check does not speak HTTP) and a TLS one, only the TLS one
// answers: the image is pulled from it and tagged under its own name.
TEST_F(PullImageRealDocker, TlsMirrorOfTheTableWinsAndIsTagged) {
  ASSERT_FALSE(present(kPulled));
  const std::string table = "127.0.0.1:" + std::to_string(testing::unused_local_port()) + " 1 dead\n" +
                            "127.0.0.1:" + std::to_string(plain().port) + " 1 plain\n" +
                            "127.0.0.1:" + std::to_string(tls().port) + " 3 tls\n";
  testing::write_file(dir() / "mirrors.txt", table);
  testing::RunSpec spec = real().engine_spec();
  spec.env.emplace_back("KELVMANAGER_IMAGE_MIRROR_TABLE_FILE", (dir() / "mirrors.txt").string());
  const auto run = run_engine({"docker", "pull-image", "--image", kPulled}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "pulled");
  const std::string out = run.data().at("stdout").get<std::string>();
  EXPECT_NE(out.find("-> " + tls_image()), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("tagged image mirror as original image: ") + kPulled), std::string::npos) << out;
  EXPECT_TRUE(present(kPulled));
  EXPECT_TRUE(present(tls_image()));
}

}  // namespace
}  // namespace kelv
