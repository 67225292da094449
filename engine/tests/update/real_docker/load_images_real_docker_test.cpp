// update load-images with a real docker engine: an archive written by
// `docker save | zstd` is loaded, a daemon that is not there is named as
// the failure, not the zstd it left behind, and a load the engine ends
// (a digest that does not match) leaves no image, and a PAX record with an
// empty size is read as docker reads it.
#include <cstddef>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/real_docker.hpp"
#include "update/tar_blocks.hpp"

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
    Command unpack("/usr/bin/zstd", {"-q", "-d", archive().string(), "-o", plain_archive().string()});
    out = run_capture(unpack, "spawn_failed");
    ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_bytes : out.error().message);
    // Only the tag goes; the layers stay under the stand-in's name.
    real().docker_ok({"rmi", kArchiveImage});
  }
  void TearDown() override {
    if (testing::RealDocker::get() != nullptr) (void)real().docker({"rmi", kArchiveImage});
  }
  std::filesystem::path archive() const { return dir_ / "images.tar.zst"; }
  std::filesystem::path plain_archive() const { return dir_ / "images.tar"; }
  bool image_present() { return real().docker({"image", "inspect", kArchiveImage}).exit_code == 0; }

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

// A gzip'd archive under its usual name: the engine decompresses it, and
// docker loads the tar.
TEST_F(LoadImagesRealDocker, GzipArchiveIsLoaded) {
  ASSERT_FALSE(image_present());
  const std::filesystem::path gz = dir_ / "images.tar.gz";
  Command pack("/bin/sh", {"-c", "gzip -c -- \"$0\" >\"$1\"", plain_archive().string(), gz.string()});
  auto out = run_capture(pack, "spawn_failed");
  ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_bytes : out.error().message);
  const auto run = run_engine({"update", "load-images", "--path", gz.string()}, real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("loaded"), true);
  EXPECT_EQ(run.data().at("stdout"), std::string("Loaded image: ") + kArchiveImage);
  EXPECT_TRUE(image_present());
}

// A PAX header whose "size" record is empty in front of the first entry:
// docker's reader keeps the entry header's own size, and so does the
// engine's follower.
TEST_F(LoadImagesRealDocker, PaxRecordWithAnEmptySizeIsLoaded) {
  ASSERT_FALSE(image_present());
  const std::filesystem::path pax = dir_ / "pax.tar";
  testing::write_file(pax, testing::pax_header({"size="}) + testing::read_file(plain_archive()));
  const auto run = run_engine({"update", "load-images", "--path", pax.string()}, real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("stdout"), std::string("Loaded image: ") + kArchiveImage);
  EXPECT_TRUE(image_present());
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

struct AbortedLoadCase {
  const char* name;
  bool compressed;
  // Zero bytes after the tar's closing blocks, more than the engine holds
  // back: docker then has the whole image archive, all but the end of its
  // stream, when the load is ended.
  std::size_t padding;
};

void PrintTo(const AbortedLoadCase& c, std::ostream* os) {
  *os << c.name;
}

class AbortedLoad : public LoadImagesRealDocker, public ::testing::WithParamInterface<AbortedLoadCase> {};

// The digest does not match: docker has had its stream up to the part the
// engine holds back, and is ended before the end of it. Where docker has had
// the whole tar, a sha256sum that waits (up to 5 s, a bound for a wrong
// outcome only) for the image to show up before it answers gives the daemon
// every chance to load what it has.
TEST_P(AbortedLoad, MismatchedDigestLeavesNoImage) {
  const auto& c = GetParam();
  ASSERT_FALSE(image_present());
  std::string bytes = testing::read_file(plain_archive());
  bytes += std::string(c.padding, '\0');
  const std::filesystem::path padded = dir_ / "padded.tar";
  testing::write_file(padded, bytes);
  std::filesystem::path path = padded;
  if (c.compressed) {
    path = dir_ / "padded.tar.zst";
    auto out = run_capture(Command("/usr/bin/zstd", {"-q", padded.string(), "-o", path.string()}), "spawn_failed");
    ASSERT_TRUE(out.ok() && out->success());
  }
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  testing::write_file(bin / "sha256sum",
                      "#!/bin/sh\n"
                      "digest=$(/usr/bin/sha256sum) || exit 1\n"
                      "end=$(($(date +%s) + " + std::to_string(c.padding > 0 ? 5 : 0) + "))\n"
                      "while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
                      "  docker image inspect " + std::string(kArchiveImage) + " >/dev/null 2>&1 && break\n"
                      "  sleep 0.05\n"
                      "done\n"
                      "echo \"$digest\"\n");
  std::filesystem::permissions(bin / "sha256sum", std::filesystem::perms::owner_all);
  testing::RunSpec spec = real().engine_spec();
  spec.path_prepend.push_back(bin.string());
  const auto run = run_engine({"update", "load-images", "--path", path.string(), "--sha256", std::string(64, 'a')}, spec);
  EXPECT_EQ(run.error_code(), "sha256_mismatch") << run.out;
  EXPECT_FALSE(image_present());
}

INSTANTIATE_TEST_SUITE_P(Archives, AbortedLoad,
                         ::testing::Values(AbortedLoadCase{"compressed", true, 0},
                                           AbortedLoadCase{"by_file", false, 0},
                                           AbortedLoadCase{"compressed_padded", true, 1u << 20},
                                           AbortedLoadCase{"by_file_padded", false, 1u << 20}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
