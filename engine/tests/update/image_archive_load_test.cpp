#include "update/image_archive_load.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "update/rewriting_sha256sum.hpp"
#include "update/tar_blocks.hpp"
#include "update/update_test_env.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tar_header;
using testing::write_file;

using Argv = std::vector<std::string>;

class LoadImages : public testing::UpdateTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/zstd", X_OK) != 0) GTEST_SKIP() << "zstd is needed";
    tar_ = "a docker image archive\n";
    for (int i = 0; i < 2000; ++i) tar_ += "layer line " + std::to_string(i * 7919 % 1000) + "\n";
    write_file(dir_ / "images.tar", tar_);
    compress("images.tar", "images.tar.zst");
    logging_tool("zstd", "/usr/bin/zstd");
    scenario({{"load", {{"images", {"kelvmanager/app:2.0"}}}}});
  }

  void compress(const std::string& from, const std::string& to) {
    auto r = run_capture(
        Command("/usr/bin/zstd", {"-q", "-f", (dir_ / from).string(), "-o", (dir_ / to).string()}),
        "spawn_failed");
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_bytes : r.error().message);
  }

  // `tool -c from > to` for gzip, bzip2, xz or zstd.
  void pack(const std::string& tool, const std::string& from, const std::string& to) {
    auto r = run_capture(Command("/bin/sh", {"-c", "\"$0\" -c -- \"$1\" >\"$2\"", tool,
                                             (dir_ / from).string(), (dir_ / to).string()}),
                         "spawn_failed");
    ASSERT_TRUE(r.ok() && r->success()) << tool << ": "
                                        << (r.ok() ? r->stderr_bytes : r.error().message);
  }

  std::string sha256_of(const std::string& bytes) {
    write_file(dir_ / "digest-input", bytes);
    auto r = run_capture(Command("/usr/bin/sha256sum", {(dir_ / "digest-input").string()}),
                         "spawn_failed");
    return r.ok() ? r->stdout_bytes.substr(0, 64) : "";
  }

  // What the fake docker read per load: (source, bytes). A docker that was
  // killed before its stream ended recorded nothing.
  std::vector<std::pair<std::string, std::uint64_t>> loads() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    if (!fs::exists(state_ / "state.json")) return out;
    for (const auto& l : docker_state().value("loads", nlohmann::json::array())) {
      out.emplace_back(l["source"], l["bytes"]);
    }
    return out;
  }

  // A zstd that writes 200 KB of diagnostics before the stream: more than its
  // error pipe holds. Left unread, the write blocks; the wrapper then gives up
  // after 20 s and leaves a mark instead of hanging the test.
  void noisy_zstd(const fs::path& mark, bool fail) {
    tool("zstd",
         "if ! timeout 20 sh -c 'head -c 200000 /dev/zero | tr \"\\000\" x >&2'; then touch " +
             mark.string() + "; exit 3; fi\necho ' zstd: last words ' >&2\n" +
             (fail ? "exit 4\n" : "exec /usr/bin/zstd \"$@\"\n"));
  }

  // An archive whose stream is far larger than a pipe holds.
  void big_archive() {
    std::string big;
    for (int i = 0; big.size() < 8u << 20; ++i) big += std::to_string(i * 2654435761u) + "\n";
    write_file(dir_ / "big.tar", big);
    compress("big.tar", "big.tar.zst");
  }

  // Bytes that zstd stores as they are.
  static std::string random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(urandom.get(), bytes.data() + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  // `update load-images --path <archive>` as a child of the test, in the
  // temp dir with the bin dir first on PATH.
  Command load_command(const std::string& archive) const {
    Command command(testing::engine_path(), {"update", "load-images", "--path", archive});
    command.cwd = dir_.str();
    const char* path = std::getenv("PATH");
    command.extra_env = {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    return command;
  }

  static SpawnOptions quiet_spawn() {
    SpawnOptions spawn;
    spawn.stdout_mode = ChildStream::Null;
    spawn.stderr_mode = ChildStream::Null;
    return spawn;
  }

  // Reads "<name> <pid>" lines from the FIFO until `count` arrived, waiting
  // up to 30 s for each.
  std::map<std::string, pid_t> reported_pids(int fifo, std::size_t count) {
    std::map<std::string, pid_t> pids;
    std::string pending;
    while (pids.size() < count) {
      pollfd ready{fifo, POLLIN, 0};
      if (::poll(&ready, 1, 30000) != 1) break;
      char buffer[256];
      const ssize_t n = ::read(fifo, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        const auto words = split(pending.substr(0, end), ' ');
        pending.erase(0, end + 1);
        if (words.size() == 2) pids[words[0]] = static_cast<pid_t>(std::stol(words[1]));
      }
    }
    return pids;
  }

  std::string tar_;
};

TEST(ZstdArchiveName, LastComponentEndingInDotZst) {
  struct Case {
    const char* path;
    bool compressed;
  } cases[] = {
      {"images.tar.zst", true},  {"x.zst", true},
      {"dir/.zst", true},        {".zst", true},
      {"images.tar", false},     {"images.tar.gz", false},
      {"IMAGES.TAR.ZST", false}, {"a.zst/images.tar", false},
      {"x.zst.", false},         {"\xff\xfe.zst", false},
      {"dir\xff/x.zst", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zstd_archive(c.path), c.compressed) << c.path;
}

TEST_F(LoadImages, CompressedArchiveIsStreamedIntoDockerLoad) {
  const std::string digest = sha256_of(read_file(dir_ / "images.tar.zst"));
  auto run = this->run({"update", "load-images", "--path", "images.tar.zst", "--sha256", digest});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const auto& d = run.data();
  EXPECT_EQ(d, nlohmann::json({{"action", "load-images"},
                               {"dry_run", false},
                               {"exit_code", 0},
                               {"loaded", true},
                               {"path", "images.tar.zst"},
                               {"sha256_actual", digest},
                               {"sha256_expected", digest},
                               {"size_bytes", fs::file_size(dir_ / "images.tar.zst")},
                               {"stderr", ""},
                               {"stdout", "Loaded image: kelvmanager/app:2.0"}}));
  EXPECT_EQ(
      run.out.find(R"({"ok":true,"version":"0.1.0","data":{"action":"load-images","dry_run":false,)"
                   R"("exit_code":0,"loaded":true,"path":"images.tar.zst",)"),
      0u);
  // zstd reads the file the check opened, never the path.
  EXPECT_EQ(tool_calls("zstd"), std::vector<std::string>{"-dc|-"});
  EXPECT_EQ(docker_calls(), std::vector<Argv>{{"load"}});
  // docker got the whole decompressed archive.
  const auto recorded = docker_state()["loads"];
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["bytes"], tar_.size());
  EXPECT_EQ(recorded[0]["sha256"], sha256_of(tar_));
}

TEST_F(LoadImages, NameDecidesBetweenThePipeAndTheFile) {
  struct Case {
    const char* name;
    bool compressed;
  } cases[] = {{"x.zst", true},
               {".zst", true},
               {"images.tar", false},
               {"images.tar.gz", false},
               {"IMAGES.TAR.ZST", false}};
  for (const auto& c : cases) {
    if (c.compressed) {
      fs::copy_file(dir_ / "images.tar.zst", dir_ / c.name, fs::copy_options::overwrite_existing);
    } else if (!fs::exists(dir_ / c.name)) {
      fs::copy_file(dir_ / "images.tar", dir_ / c.name);
    }
    fs::remove(state_ / "calls.log");
    fs::remove(dir_ / "zstd.log");
    auto run = this->run({"update", "load-images", "--path", c.name});
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.out;
    EXPECT_EQ(run.data()["loaded"], true);
    // Either way docker reads its standard input: the stream, or the file.
    EXPECT_EQ(docker_calls(), std::vector<Argv>{{"load"}}) << c.name;
    EXPECT_EQ(tool_calls("zstd").size(), c.compressed ? 1u : 0u) << c.name;
  }
  for (const auto& [source, bytes] : loads()) EXPECT_EQ(bytes, tar_.size()) << source;
}

// A compressed archive under any other name is decompressed by the engine,
// by the tool its first bytes name: docker gets the plain tar.
TEST_F(LoadImages, CompressedStreamUnderAPlainNameIsDecompressedByItsFirstBytes) {
  struct Case {
    const char* tool;
    const char* name;
  } cases[] = {{"gzip", "images.tar.gz"},
               {"bzip2", "images.tar.bz2"},
               {"xz", "images.tar.xz"},
               {"zstd", "images.tar"},
               {"gzip", "images"}};
  for (const auto& c : cases) {
    write_file(dir_ / "source", tar_);
    pack(c.tool, "source", std::string("packed-") + c.name);
    fs::rename(dir_ / (std::string("packed-") + c.name), dir_ / c.name);
    const std::string digest = sha256_of(read_file(dir_ / c.name));
    auto run = this->run({"update", "load-images", "--path", c.name, "--sha256", digest});
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.out;
    EXPECT_EQ(run.data()["size_bytes"], fs::file_size(dir_ / c.name)) << c.name;
    const auto recorded = docker_state()["loads"];
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back()["bytes"], tar_.size()) << c.name;
    EXPECT_EQ(recorded.back()["sha256"], sha256_of(tar_)) << c.name;
  }
  // zstd for the plain-named zstd stream, as for a ".zst" one.
  EXPECT_EQ(tool_calls("zstd"), std::vector<std::string>{"-dc|-"});

  // A stream its decoder refuses is that decoder's failure; docker loads
  // nothing.
  const std::string gz = read_file(dir_ / "images.tar.gz");
  write_file(dir_ / "cut.tar.gz", gz.substr(0, gz.size() / 2));
  write_file(dir_ / "bad.tar.xz", std::string("\xfd" "7zXZ", 5) + std::string(1, '\0') +
                                      "not really xz data\n");
  const std::size_t before = docker_state()["loads"].size();
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
           {"cut.tar.gz", "gzip_failed"}, {"bad.tar.xz", "xz_failed"}}) {
    auto run = this->run({"update", "load-images", "--path", name});
    EXPECT_EQ(run.error_code(), code) << name << ": " << run.out;
  }
  EXPECT_EQ(loads().size(), before);
}

// A ".zst" archive of a compressed tar is what `zstd -dc | docker load`
// loads, as docker decompresses the layer inside itself: the engine decodes
// that layer too, with the digest (the engine reads the archive) and
// without (zstd does), and follows the tar inside as it would any other.
// A cut inner stream is its decoder's failure, and docker loads nothing.
TEST_F(LoadImages, ZstdOfACompressedTarLoadsTheTarInside) {
  big_archive();
  logging_tool("gzip", "/bin/gzip");
  struct Case {
    const char* tool;
    const char* from;
    const char* name;
  } cases[] = {{"gzip", "images.tar", "images.tar.gz.zst"},
               {"xz", "images.tar", "images.tar.xz.zst"},
               {"zstd", "images.tar", "images.tar.zst.zst"},
               {"gzip", "big.tar", "big.tar.gz.zst"}};
  for (const auto& c : cases) {
    pack(c.tool, c.from, "inner");
    compress("inner", c.name);
    const std::string tar = read_file(dir_ / c.from);
    for (const bool digest : {true, false}) {
      std::vector<std::string> words = {"update", "load-images", "--path", c.name};
      if (digest) words.insert(words.end(), {"--sha256", sha256_of(read_file(dir_ / c.name))});
      auto run = this->run(words);
      ASSERT_TRUE(run.ok()) << c.name << (digest ? " with" : " without") << " digest: " << run.out;
      EXPECT_EQ(run.data()["stdout"], "Loaded image: kelvmanager/app:2.0") << c.name;
      const auto recorded = docker_state()["loads"];
      ASSERT_FALSE(recorded.empty());
      EXPECT_EQ(recorded.back()["bytes"], tar.size()) << c.name;
      EXPECT_EQ(recorded.back()["sha256"], sha256_of(tar)) << c.name;
    }
  }
  EXPECT_EQ(tool_calls("gzip").size(), 4u);
  EXPECT_EQ(tool_calls("gzip").front(), "-dc");

  // The inner stream cut short: gzip's failure, whatever zstd said; and a
  // layer inside that one is refused, as docker would decompress only once.
  const std::string gz = read_file(dir_ / "inner");
  write_file(dir_ / "cut-inner", gz.substr(0, gz.size() / 2));
  compress("cut-inner", "cut.tar.gz.zst");
  pack("gzip", "inner", "twice");
  compress("twice", "twice.tar.gz.gz.zst");
  const std::size_t before = loads().size();
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
           {"cut.tar.gz.zst", "gzip_failed"}, {"twice.tar.gz.gz.zst", "docker_load_failed"}}) {
    for (const bool digest : {true, false}) {
      std::vector<std::string> words = {"update", "load-images", "--path", name};
      if (digest) words.insert(words.end(), {"--sha256", sha256_of(read_file(dir_ / name))});
      auto run = this->run(words);
      EXPECT_EQ(run.error_code(), code) << name << ": " << run.out;
      if (code == "gzip_failed") {
        EXPECT_NE(run.error_message().find("unexpected end of file"), std::string::npos)
            << run.error_message();
      } else {
        EXPECT_EQ(run.error_message(), "image archive is compressed more than once");
      }
    }
  }
  EXPECT_EQ(loads().size(), before) << "docker loaded a stream that was not whole";

  // No gzip: the inner layer's decoder is unavailable, named with its package.
  fs::remove(bin_ / "gzip");
  auto run = this->run({"update", "load-images", "--path", "big.tar.gz.zst"},
                       path_with_only({"zstd", "sha256sum"}));
  EXPECT_EQ(run.error_code(), "gzip_unavailable") << run.out;
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2): the archive is "
                                 "compressed with gzip; install the Debian package gzip");

  // docker stopping early or failing at once ends every decoder: both waits end.
  scenario({{"load", {{"read_bytes", 4096}, {"exit", 0}}}});
  run = this->run({"update", "load-images", "--path", "big.tar.gz.zst"});
  EXPECT_FALSE(run.ok()) << run.out;
  EXPECT_EQ(loads().back().second, 4096u);
  scenario({{"load", {{"read_bytes", 0}, {"exit", 1}, {"stderr", "no daemon\n"}}}});
  run = this->run({"update", "load-images", "--path", "big.tar.gz.zst"});
  EXPECT_EQ(run.error_code(), "docker_load_failed") << run.out;
  EXPECT_EQ(run.error_message(), "no daemon");
}

TEST_F(LoadImages, DryRunChecksTheDigestAndStartsNothing) {
  auto run = this->run({"update", "load-images", "--path", "images.tar.zst", "--dry-run",
                        "--sha256", std::string(64, 'f')});
  EXPECT_EQ(run.error_code(), "sha256_mismatch") << run.out;

  const std::string digest = sha256_of(read_file(dir_ / "images.tar.zst"));
  run = this->run(
      {"update", "load-images", "--dry-run", "--path=images.tar.zst", "--sha256", digest});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data(), nlohmann::json({{"action", "load-images"},
                                        {"dry_run", true},
                                        {"loaded", false},
                                        {"path", "images.tar.zst"},
                                        {"sha256_actual", digest},
                                        {"sha256_expected", digest},
                                        {"size_bytes", fs::file_size(dir_ / "images.tar.zst")}}));
  EXPECT_TRUE(tool_calls("zstd").empty());
  EXPECT_TRUE(docker_calls().empty());
}

TEST_F(LoadImages, OptionLikePathsReachNoProgramAsWords) {
  fs::copy_file(dir_ / "images.tar.zst", dir_ / "-images.tar.zst");
  fs::copy_file(dir_ / "images.tar", dir_ / "-images.tar");
  auto run = this->run({"update", "load-images", "--path", "-images.tar.zst"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["path"], "-images.tar.zst");
  run = this->run({"update", "load-images", "--path", "-images.tar"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["path"], "-images.tar");
  EXPECT_EQ(tool_calls("zstd"), std::vector<std::string>{"-dc|-"});
  EXPECT_EQ(docker_calls(), (std::vector<Argv>{{"load"}, {"load"}}));
  for (const auto& [source, bytes] : loads()) EXPECT_EQ(bytes, tar_.size()) << source;
}

TEST_F(LoadImages, FailuresOfEitherProgram) {
  write_file(dir_ / "broken.tar.zst", "this is not zstd data at all\n");
  scenario({{"load",
             {{"exit", 1},
              {"stderr", "\n  Error processing tar file(exit status 1): unexpected EOF  \n"}}}});

  // Both fail: zstd's error wins, and docker never has the end of its
  // stream.
  auto run = this->run({"update", "load-images", "--path", "broken.tar.zst"});
  EXPECT_EQ(run.error_code(), "zstd_failed") << run.out;
  EXPECT_NE(run.error_message().find("unsupported format"), std::string::npos)
      << run.error_message();
  EXPECT_EQ(run.error_message(), trim_unicode(run.error_message()));
  EXPECT_TRUE(loads().empty());

  // docker alone fails, over the pipe and by path.
  for (const char* name : {"images.tar.zst", "images.tar"}) {
    run = this->run({"update", "load-images", "--path", name});
    EXPECT_EQ(run.error_code(), "docker_load_failed") << run.out;
    EXPECT_EQ(run.error_message(), "Error processing tar file(exit status 1): unexpected EOF")
        << name;
  }
}

TEST_F(LoadImages, DockerThatStopsReadingEndsTheStream) {
  // zstd must not wait for a reader that is gone.
  big_archive();
  scenario({{"load", {{"read_bytes", 4096}, {"exit", 0}}}});
  auto run = this->run({"update", "load-images", "--path", "big.tar.zst"});
  EXPECT_EQ(run.error_code(), "zstd_failed") << run.out;
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(loads()[0].second, 4096u);
}

TEST_F(LoadImages, DockerFailingBeforeReadingReportsDockersError) {
  // No daemon: docker fails without reading, zstd dies of the broken pipe
  // with nothing to say, and the failure is docker's.
  big_archive();
  scenario({{"load",
             {{"read_bytes", 0},
              {"exit", 1},
              {"stderr",
               "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
               "Is the docker daemon running?\n"}}}});
  auto run = this->run({"update", "load-images", "--path", "big.tar.zst"});
  EXPECT_EQ(run.error_code(), "docker_load_failed") << run.out;
  EXPECT_EQ(run.error_message(),
            "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
            "Is the docker daemon running?");
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(loads()[0].second, 0u);

  // A truncated archive that docker reads to its end, or data zstd refuses
  // at once while docker reads nothing, is still zstd's failure.
  const std::string whole = read_file(dir_ / "big.tar.zst");
  write_file(dir_ / "cut.tar.zst", whole.substr(0, whole.size() / 2));
  write_file(dir_ / "junk.tar.zst", "this is not zstd data at all\n");
  const struct {
    const char* name;
    int read_bytes;  // -1: all
    const char* complaint;
  } cases[] = {{"cut.tar.zst", -1, "premature end"}, {"junk.tar.zst", 0, "unsupported format"}};
  for (const auto& c : cases) {
    nlohmann::json load = {{"exit", 1}, {"stderr", "unexpected EOF\n"}};
    if (c.read_bytes >= 0) load["read_bytes"] = c.read_bytes;
    scenario({{"load", load}});
    run = this->run({"update", "load-images", "--path", c.name});
    EXPECT_EQ(run.error_code(), "zstd_failed") << c.name << ": " << run.out;
    EXPECT_NE(run.error_message().find(c.complaint), std::string::npos) << run.error_message();
  }
}

TEST_F(LoadImages, ZstdWritingMuchToStandardErrorDoesNotStall) {
  const fs::path mark = dir_ / "stderr-blocked";
  noisy_zstd(mark, false);
  auto run = this->run({"update", "load-images", "--path", "images.tar.zst"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(run.data()["stderr"], "");  // zstd's output is not reported
  EXPECT_EQ(loads().at(0).second, tar_.size());

  noisy_zstd(mark, true);
  run = this->run({"update", "load-images", "--path", "images.tar.zst"});
  EXPECT_EQ(run.error_code(), "zstd_failed");
  EXPECT_FALSE(fs::exists(mark));
  const std::string message = run.error_message();
  EXPECT_EQ(message.size(), 4000u);
  EXPECT_EQ(message.substr(message.size() - 20), "xxx zstd: last words");
}

// fd number -> what it refers to, from an `ls -l /proc/PID/fd/` listing.
std::map<int, std::string> descriptors(const std::string& listing) {
  std::map<int, std::string> out;
  for (const auto& line : split_lines(listing)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

TEST_F(LoadImages, EachChildHoldsOnlyItsOwnPipeEnds) {
  // Each wrapper has a helper list the wrapper's descriptors (without a
  // redirection in the wrapper itself), then runs the real program.
  tool("zstd", "sh -c 'ls -l /proc/$PPID/fd/ >" + (dir_ / "zstd-fds").string() +
                   "'\nexec /usr/bin/zstd \"$@\"\n");
  tool("docker", "sh -c 'ls -l /proc/$PPID/fd/ >" + (dir_ / "docker-fds").string() + "'\nexec " +
                     testing::fakes_dir() + "/docker \"$@\"\n");
  auto run = this->run({"update", "load-images", "--path", "images.tar.zst"});
  ASSERT_TRUE(run.ok()) << run.out;
  const auto zstd_fds = descriptors(read_file(dir_ / "zstd-fds"));
  const auto docker_fds = descriptors(read_file(dir_ / "docker-fds"));
  for (int fd : {0, 1, 2}) ASSERT_TRUE(zstd_fds.count(fd) && docker_fds.count(fd)) << fd;
  // Without a digest zstd reads the opened archive itself; the engine sits
  // between zstd and docker: five pipes of its own, none shared.
  EXPECT_EQ(zstd_fds.at(0), (dir_ / "images.tar.zst").string());
  std::set<std::string> engine_pipes;
  for (int fd : {0, 1, 2}) {
    if (fd != 0) engine_pipes.insert(zstd_fds.at(fd));
    engine_pipes.insert(docker_fds.at(fd));
  }
  for (const auto& p : engine_pipes) EXPECT_TRUE(starts_with(p, "pipe:[")) << p;
  EXPECT_EQ(engine_pipes.size(), 5u);
  // Beyond 0-2 neither child holds any end of these pipes.
  for (const auto* fds : {&zstd_fds, &docker_fds}) {
    for (const auto& [fd, target] : *fds) {
      if (fd > 2) {
        EXPECT_FALSE(engine_pipes.count(target)) << "fd " << fd << " -> " << target;
      }
    }
  }
}

struct RewriteCase {
  const char* name;
  const char* archive;
};

void PrintTo(const RewriteCase& c, std::ostream* os) {
  *os << c.name;
}

// The archive is read once, by the engine: the digest covers exactly the
// bytes docker gets, so nobody's writes need keeping out.
class ArchiveRewrite : public LoadImages, public ::testing::WithParamInterface<RewriteCase> {
 protected:
  // Another archive of the same kind: what a rewrite puts in place.
  fs::path other_archive() {
    write_file(dir_ / "other.tar", "another image archive\n");
    compress("other.tar", "other.tar.zst");
    return dir_ / (is_zstd_archive(GetParam().archive) ? "other.tar.zst" : "other.tar");
  }
};

TEST_P(ArchiveRewrite, RewriteAfterTheDigestReachesNoLoad) {
  const fs::path archive = dir_ / GetParam().archive;
  const std::string verified = read_file(archive);
  const fs::path other = other_archive();
  testing::write_rewriting_sha256sum(bin_, archive, other);
  auto run = this->run(
      {"update", "load-images", "--path", GetParam().archive, "--sha256", sha256_of(verified)});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["sha256_actual"], sha256_of(verified));
  EXPECT_EQ(read_file(archive.string() + ".rewrites"), "rewritten\n");
  EXPECT_EQ(read_file(archive), read_file(other));
  // docker got the bytes that were digested, not the rewrite.
  ASSERT_EQ(docker_state()["loads"].size(), 1u);
  EXPECT_EQ(docker_state()["loads"][0]["sha256"], sha256_of(tar_));
}

TEST_P(ArchiveRewrite, ArchiveHeldOpenForWritingIsLoaded) {
  const fs::path archive = dir_ / GetParam().archive;
  const std::string digest = sha256_of(read_file(archive));
  UniqueFd writer(::open(archive.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  for (const bool dry_run : {true, false}) {
    std::vector<std::string> words = {"update", "load-images", "--path", GetParam().archive,
                                      "--sha256", digest};
    if (dry_run) words.push_back("--dry-run");
    auto run = this->run(words);
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["loaded"], !dry_run);
  }
  EXPECT_EQ(loads().at(0).second, tar_.size());
}

// An archive of root's, readable by all, loaded by an engine that is not
// root.
TEST_P(ArchiveRewrite, ReadableArchiveOfAnotherUserIsLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  const fs::path archive = dir_ / GetParam().archive;
  const std::string digest = sha256_of(read_file(archive));
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read);
  // A docker of its own that only counts what it reads: the fake's state
  // directory is root's.
  const fs::path own_bin = dir_ / "nobody-bin";
  fs::create_directories(own_bin);
  write_file(own_bin / "docker", "#!/bin/sh\necho \"Loaded bytes: $(wc -c)\"\n");
  for (const fs::path& p : {own_bin, own_bin / "docker"}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  testing::RunSpec spec;
  spec.cwd = dir_.str();
  spec.env = {{"PATH", own_bin.string() + ":/usr/bin:/bin"}};
  spec.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto run = testing::run_engine(
      {"update", "load-images", "--path", archive.string(), "--sha256", digest}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["stdout"], "Loaded bytes: " + std::to_string(tar_.size()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveRewrite,
                         ::testing::Values(RewriteCase{"compressed", "images.tar.zst"},
                                           RewriteCase{"by_file", "images.tar"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

struct RacingWriterCase {
  const char* name;
  bool overlay;     // the archive on an overlay, written through its lower layer; else tmpfs
  bool compressed;  // a ".zst" archive of two frames; else a plain file
};

void PrintTo(const RacingWriterCase& c, std::ostream* os) {
  *os << c.name;
}

// A writer that rewrites the archive's second half while it streams, at the
// moment docker has had the first 256 KiB of its stream (the docker double
// itself writes, then reads on): the engine has read only a few MiB of the
// archive then, so the bytes it digests from there on are the new ones. The
// load must end before docker has the end of its stream. The archive lies
// on a file system of the engine's own mount namespace.
class RacingWriter : public LoadImages, public ::testing::WithParamInterface<RacingWriterCase> {
 protected:
  std::string zstd_frame(const std::string& bytes, const std::string& name) {
    write_file(dir_ / name, bytes);
    compress(name, name + ".zst");
    return read_file(dir_ / (name + ".zst"));
  }
};

TEST_P(RacingWriter, BytesWrittenDuringTheStreamAreNeverLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const auto& c = GetParam();
  // Random bytes: zstd stores them as they are, so the two halves of either
  // archive have the same size.
  const std::string first = random_bytes(16u << 20);
  const std::string second = random_bytes(8u << 20);
  const std::string replacement_stream = random_bytes(8u << 20);
  std::string verified;
  std::string replacement;
  if (c.compressed) {
    verified = zstd_frame(first, "first") + zstd_frame(second, "second");
    replacement = zstd_frame(replacement_stream, "replacement");
  } else {
    verified = first + second;
    replacement = replacement_stream;
  }
  const std::size_t offset = verified.size() - replacement.size();
  ASSERT_EQ(offset, c.compressed ? zstd_frame(first, "first").size() : first.size());
  const std::string name = c.compressed ? "race.tar.zst" : "race.tar";
  write_file(dir_ / name, verified);
  write_file(dir_ / "replacement", replacement);

  const fs::path mnt = dir_ / "mnt";
  const fs::path lower = dir_ / "lower";
  for (const auto& d : {mnt, lower, dir_ / "upper", dir_ / "work"}) fs::create_directories(d);
  std::string script = "set -e\n";
  if (c.overlay) {
    fs::copy_file(dir_ / name, lower / name);
    script += "mount -t overlay overlay -o lowerdir=" + lower.string() +
              ",upperdir=" + (dir_ / "upper").string() + ",workdir=" + (dir_ / "work").string() +
              " " + mnt.string() + " || exit 125\n";
  } else {
    script += "mount -t tmpfs tmpfs " + mnt.string() + " || exit 125\ncp " +
              (dir_ / name).string() + " " + mnt.string() + "/\n";
  }
  script += ": >" + (dir_ / "namespace-ready").string() + "\nexec \"$@\"\n";
  // Where the writer writes: the archive itself, or the overlay's lower file.
  const fs::path target = (c.overlay ? lower : mnt) / name;
  const fs::path record = dir_ / "docker-load";
  write_file(bin_ / "docker",
             "#!/usr/bin/python3\n"
             "import hashlib, os, sys\n"
             "target, offset, replacement, record = " +
                 nlohmann::json(target.string()).dump() + ", " + std::to_string(offset) + ", " +
                 nlohmann::json((dir_ / "replacement").string()).dump() + ", " +
                 nlohmann::json(record.string()).dump() +
                 "\n"
                 "digest, count = hashlib.sha256(), 0\n"
                 "while count < 256 * 1024:\n"
                 "    chunk = sys.stdin.buffer.read1(256 * 1024 - count)\n"
                 "    if not chunk: break\n"
                 "    digest.update(chunk); count += len(chunk)\n"
                 "fd = os.open(target, os.O_WRONLY)\n"
                 "os.pwrite(fd, open(replacement, 'rb').read(), offset)\n"
                 "os.close(fd)\n"
                 "open(record + '.rewritten', 'w').close()\n"
                 "while True:\n"
                 "    chunk = sys.stdin.buffer.read1(1 << 20)\n"
                 "    if not chunk: break\n"
                 "    digest.update(chunk); count += len(chunk)\n"
                 "with open(record, 'w') as log:\n"
                 "    log.write('%d %s\\n' % (count, digest.hexdigest()))\n"
                 "print('Loaded image: race/app:1')\n");
  fs::permissions(bin_ / "docker", fs::perms::owner_all);

  testing::RunSpec spec;
  spec.cwd = dir_.str();
  spec.path_prepend = {bin_.string()};
  spec.launcher = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                   "sh"};
  const auto run = testing::run_engine({"update", "load-images", "--path", (mnt / name).string(),
                                        "--sha256", sha256_of(verified)},
                                       spec);
  if (!fs::exists(dir_ / "namespace-ready")) GTEST_SKIP() << "no " << (c.overlay ? "overlay" : "tmpfs") << " here";
  EXPECT_TRUE(fs::exists(record.string() + ".rewritten")) << "the writer never ran: " << run.out;
  EXPECT_EQ(run.error_code(), "sha256_mismatch") << run.out;
  EXPECT_FALSE(fs::exists(record)) << "docker loaded: " << read_file(record);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RacingWriter,
    ::testing::Values(RacingWriterCase{"tmpfs_compressed", false, true},
                      RacingWriterCase{"tmpfs_by_file", false, false},
                      RacingWriterCase{"overlay_lower_compressed", true, true},
                      RacingWriterCase{"overlay_lower_by_file", true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Without a digest too, the archive must stay the file the check saw: one
// cut short or grown while it streams (by the docker double, once it has had
// the first 256 KiB of its stream) ends the load before docker has the end
// of its stream. Of a tar the engine follows, the entry data goes into
// docker's pipe straight from the file, up to where the file now ends.
TEST_F(LoadImages, ArchiveCutOrGrownWhileItStreamsIsRefused) {
  write_file(dir_ / "cut.tar", random_bytes(16u << 20));
  compress("cut.tar", "cut.tar.zst");
  write_file(dir_ / "member.tar", tar_header("layer.tar", 16u << 20, '0') +
                                      random_bytes(16u << 20) + testing::tar_close());
  const fs::path record = dir_ / "docker-load";
  const struct {
    const char* archive;
    const char* change;  // what the docker double does to the archive (`target`)
  } cases[] = {
      {"cut.tar", "os.truncate(target, 8 << 20)"},
      {"cut.tar.zst", "os.truncate(target, 8 << 20)"},
      {"member.tar", "os.truncate(target, 8 << 20)"},
      {"cut.tar", "open(target, 'ab').write(b'x' * 4096)"},
      {"cut.tar.zst", "open(target, 'ab').write(b'x' * 4096)"},
      {"member.tar", "open(target, 'ab').write(b'x' * 4096)"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.archive) + " (" + c.change + ")";
    const fs::path archive = dir_ / (std::string("live-") + c.archive);
    fs::copy_file(dir_ / c.archive, archive, fs::copy_options::overwrite_existing);
    fs::remove(record);
    fs::remove(record.string() + ".changed");
    write_file(bin_ / "docker",
               "#!/usr/bin/python3\n"
               "import os, sys\n"
               "target, record = " +
                   nlohmann::json(archive.string()).dump() + ", " +
                   nlohmann::json(record.string()).dump() +
                   "\n"
                   "count = 0\n"
                   "while count < 256 * 1024:\n"
                   "    chunk = sys.stdin.buffer.read1(256 * 1024 - count)\n"
                   "    if not chunk: break\n"
                   "    count += len(chunk)\n" +
                   c.change +
                   "\n"
                   "open(record + '.changed', 'w').close()\n"
                   "while True:\n"
                   "    chunk = sys.stdin.buffer.read1(1 << 20)\n"
                   "    if not chunk: break\n"
                   "    count += len(chunk)\n"
                   "open(record, 'w').write('%d\\n' % count)\n");
    fs::permissions(bin_ / "docker", fs::perms::owner_all);
    auto run = this->run({"update", "load-images", "--path", archive.filename().string()});
    EXPECT_TRUE(fs::exists(record.string() + ".changed")) << name << ": " << run.out;
    EXPECT_EQ(run.error_code(), "image_archive_changed") << name << ": " << run.out;
    EXPECT_EQ(run.error_message(), "image archive changed while it was loaded") << name;
    EXPECT_FALSE(fs::exists(record)) << name << ": docker loaded " << read_file(record);
  }
}

// A tar whose entries are larger than docker's pipe holds: their data goes
// into the pipe straight from the file (or from zstd's pipe) as often as the
// pipe has room, and docker gets the whole tar, neither a byte more nor less.
TEST_F(LoadImages, EntriesLargerThanDockersPipeReachDockerWhole) {
  const std::string tar = tar_header("layer.tar", 16u << 20, '0') + random_bytes(16u << 20) +
                          tar_header("manifest.json", 3, '0') + testing::tar_data("[]\n") +
                          testing::tar_close();
  write_file(dir_ / "member.tar", tar);
  compress("member.tar", "member.tar.zst");
  for (const char* name : {"member.tar", "member.tar.zst"}) {
    auto run = this->run({"update", "load-images", "--path", name});
    ASSERT_TRUE(run.ok()) << name << ": " << run.out;
    const auto recorded = docker_state()["loads"];
    ASSERT_FALSE(recorded.empty()) << name;
    EXPECT_EQ(recorded.back()["bytes"], tar.size()) << name;
    EXPECT_EQ(recorded.back()["sha256"], sha256_of(tar)) << name;
  }
}

// The most a pipe or a local stream socket may hold for this process, asked
// for `wanted` bytes.
int roomiest_input(int wanted) {
  int room = 0;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    (void)::fcntl(writer.get(), F_SETPIPE_SZ, wanted);
    room = std::max(room, ::fcntl(writer.get(), F_GETPIPE_SZ));
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    const int asked = wanted / 2;  // the kernel counts it twice
    if (::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked) != 0) {
      (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    }
    int socket_room = 0;
    socklen_t length = sizeof socket_room;
    if (::getsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &socket_room, &length) == 0) {
      room = std::max(room, socket_room);
    }
  }
  return room;
}

// docker's client reads its input 32 KiB at a time: a plain archive's input
// holds megabytes ahead of it, as much as the kernel lets a pipe or a local
// socket hold, so that docker does not find it empty each time the engine
// waits for a processor on a busy machine. The double looks at what its
// input holds before it reads anything (its wait is bounded for the wrong
// outcome only), and then loads the stream whole.
TEST_F(LoadImages, PlainArchiveInputHoldsMegabytesAheadOfDocker) {
  constexpr int kAhead = 4 << 20;
  if (roomiest_input(8 << 20) < 2 * kAhead) {
    GTEST_SKIP() << "neither a pipe nor a local socket may hold 8 MiB here";
  }
  const std::string tar = tar_header("layer.tar", 16u << 20, '0') + random_bytes(16u << 20) +
                          tar_header("manifest.json", 3, '0') + testing::tar_data("[]\n") +
                          testing::tar_close();
  write_file(dir_ / "roomy.tar", tar);
  const fs::path record = dir_ / "docker-input-held";
  write_file(bin_ / "docker",
             "#!/usr/bin/python3\n"
             "import fcntl, os, struct, termios, time\n"
             "want, record = " + std::to_string(kAhead) + ", " +
                 nlohmann::json(record.string()).dump() + "\n"
                 "held, end = 0, time.monotonic() + 30\n"
                 "while held < want and time.monotonic() < end:\n"
                 "    held = struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0' * 4))[0]\n"
                 "    if held < want: time.sleep(0.01)\n"
                 "open(record, 'w').write(str(held))\n"
                 "had = 0\n"
                 "while True:\n"
                 "    chunk = os.read(0, 32768)\n"
                 "    if not chunk: break\n"
                 "    had += len(chunk)\n"
                 "print('Loaded bytes: %d' % had)\n");
  fs::permissions(bin_ / "docker", fs::perms::owner_all);
  auto run = this->run({"update", "load-images", "--path", "roomy.tar"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_GE(std::stoll(read_file(record)), kAhead);
  EXPECT_EQ(run.data()["stdout"], "Loaded bytes: " + std::to_string(tar.size()));
}

// Where docker's tar reader finds a tar's end: the first zero block where a
// header is due. Links, devices, directories and FIFOs have no data, nor an
// old-style entry (type NUL) whose name ends in "/": a directory to it.
std::size_t tar_end(const std::string& tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size() && tar.compare(at, 512, std::string(512, '\0')) != 0) {
    const std::uint64_t size = std::stoull(tar.substr(at + 124, 12), nullptr, 8);
    const char type = tar[at + 156];
    const std::string name = tar.substr(at, tar.find('\0', at) - at);
    const bool no_data =
        (type >= '1' && type <= '6') || (type == '\0' && ends_with(name, "/"));
    at += 512 + (no_data ? 0 : (size + 511) / 512 * 512);
  }
  return at;
}

// A tar whose first bytes look like gzip's to a two-byte test, but not to
// docker's (its method byte is no deflate): docker reads it as the tar it
// is, and so it goes to docker as it is.
TEST_F(LoadImages, ArchiveDockerWouldNotDecompressGoesAsItIs) {
  const std::string tar = tar_header(std::string("\x1f\x8b\x01", 3) + "-layer", 5, '0') +
                          "hello" + std::string(507, '\0') + std::string(1024, '\0');
  write_file(dir_ / "odd.tar", tar);
  auto run = this->run({"update", "load-images", "--path", "odd.tar", "--sha256", sha256_of(tar)});
  ASSERT_TRUE(run.ok()) << run.out;
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(loads()[0].second, tar.size());
  EXPECT_TRUE(tool_calls("zstd").empty());
}

// docker load reads its stream as a tar archive and is done with it at the
// archive's end-of-archive block: it loads the images without waiting for
// the end of its standard input (its unpacking no longer drains the
// stream). Whatever follows that block in the file (padding, junk, a second
// zstd frame) is still read and digested after docker could have had the
// whole tar, so docker must not get the end-of-archive block before the
// archive has been judged.
//
// The docker double reads its stream up to where docker's tar reader finds
// the end-of-archive block (tar_end; for the archives GNU tar writes in each
// of its formats, where GNU tar's own listing finds it). There it looks
// whether the block is there: if so it reads it and loads at once; if not,
// it says so and waits for it. Either way it tells the program that gives the verdict
// (sha256sum, or zstd for an archive without a digest), which finishes only
// then: so the order is fixed, with no race between the two.
TEST_F(LoadImages, DockerNeverHasTheTarsEndBeforeTheVerdict) {
  fs::create_directories(dir_ / "payload");
  write_file(dir_ / "payload" / "manifest.json", "[]\n");
  write_file(dir_ / "payload" / "layer.tar", random_bytes(3000));
  auto tar = run_capture(Command("tar", {"-cf", (dir_ / "real.tar").string(), "-C", dir_.str(),
                                         "payload"}),
                         "spawn_failed");
  ASSERT_TRUE(tar.ok() && tar->success());
  const std::string real_tar = read_file(dir_ / "real.tar");
  const std::size_t end_block = tar_end(real_tar);
  ASSERT_LT(end_block, real_tar.size());
  // Where docker's reader takes an archive's end, each run (the double
  // reads it).
  const fs::path end_file = dir_ / "docker-end-block";
  std::map<std::string, std::size_t> ends;
  // An old-style directory entry that claims data: docker's reader takes
  // none for it, so the zero blocks behind it end docker's archive.
  const std::string old_dir = real_tar.substr(0, end_block) +
                              tar_header("old-style/", 2048, '\0') + std::string(1024, '\0') +
                              random_bytes(1024) + real_tar.substr(end_block);
  write_file(dir_ / "old-dir.tar", old_dir);
  compress("old-dir.tar", "old-dir.tar.zst");
  for (const char* name : {"old-dir.tar", "old-dir.tar.zst"}) ends[name] = tar_end(old_dir);
  ASSERT_EQ(ends["old-dir.tar"], end_block + 512);
  // A PAX header whose "size" record is empty: docker's reader keeps the
  // entry header's own size.
  const std::string empty_pax_size = testing::pax_header({"size="}) + real_tar;
  write_file(dir_ / "empty-pax-size.tar", empty_pax_size);
  ends["empty-pax-size.tar"] = 1024 + end_block;
  // What GNU tar writes in each of its formats, with long names, links, a
  // FIFO and a sparse file of many holes (extension blocks of old GNU
  // sparse headers, PAX sparse maps), 1 MiB of zeros behind.
  const fs::path src = dir_ / "corpus";
  const std::string deep = "img/" + std::string(80, 'd') + "/" + std::string(80, 'f');
  write_file(src / "img/manifest.json", "[]\n");
  write_file(src / "img/layer.tar", random_bytes(3000));
  write_file(src / deep, random_bytes(700));
  fs::create_symlink("layer.tar", src / "img/link");
  fs::create_hard_link(src / "img/layer.tar", src / "img/hard");
  ASSERT_EQ(::mkfifo((src / "img/fifo").c_str(), 0600), 0);
  {
    UniqueFd holes(::open((src / "img/holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(::pwrite(holes.get(), "x", 1, i * 20000), 1);
  }
  std::vector<std::string> written;
  for (const std::string format : {"gnu", "oldgnu", "posix", "ustar", "v7"}) {
    const std::string name = "written-" + format + ".tar";
    // The sparse file as sparse where the format can hold it.
    std::vector<std::string> words = {"--format=" + format, "-cf", (dir_ / name).string()};
    if (format != "ustar" && format != "v7") words.push_back("--sparse");
    words.insert(words.end(), {"-C", src.string(), "img"});
    Command make("tar", words);
    auto made = run_capture(make, "spawn_failed");
    // ustar and v7 leave out what they cannot hold (exit status 2).
    ASSERT_TRUE(made.ok() && (made->exit_code == 0 || made->exit_code == 2)) << format;
    Command list("tar", {"-tR", "-f", (dir_ / name).string()});
    list.extra_env = {{"LC_ALL", "C"}};
    auto listed = run_capture(list, "spawn_failed");
    ASSERT_TRUE(listed.ok() && listed->success()) << format;
    const auto lines = split_lines(trim_ascii(listed->stdout_bytes));
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    ASSERT_TRUE(starts_with(last, "block ") && ends_with(last, ": ** Block of NULs **")) << last;
    ends[name] = std::stoull(last.substr(6)) * 512;
    write_file(dir_ / name, read_file(dir_ / name) + std::string(1u << 20, '\0'));
    written.push_back(name);
  }

  write_file(dir_ / "padded.tar", real_tar + std::string(1u << 20, '\0'));
  write_file(dir_ / "junk.tar", real_tar + random_bytes(1u << 20));
  compress("padded.tar", "padded.tar.zst");
  write_file(dir_ / "zeros", std::string(2u << 20, '\0'));
  compress("real.tar", "real.tar.zst");
  compress("zeros", "zeros.zst");
  write_file(dir_ / "frames.tar.zst",
             read_file(dir_ / "real.tar.zst") + read_file(dir_ / "zeros.zst"));
  // A stream that zstd ends badly, long after the tar.
  write_file(dir_ / "long.tar", real_tar + random_bytes(4u << 20));
  compress("long.tar", "long.tar.zst");
  const std::string whole = read_file(dir_ / "long.tar.zst");
  write_file(dir_ / "cut.tar.zst", whole.substr(0, whole.size() - (1u << 20)));

  const fs::path record = dir_ / "docker-loaded";
  const fs::path fifo = dir_ / "docker-at-the-end";
  write_file(bin_ / "docker",
             "#!/usr/bin/python3\n"
             "import os, select, sys\n"
             "record, fifo = " + nlohmann::json(record.string()).dump() + ", " +
                 nlohmann::json(fifo.string()).dump() + "\n"
                 "end_block = int(open(" + nlohmann::json(end_file.string()).dump() + ").read())\n"
                 // Like docker, it decompresses a stream whose first bytes
                 // say it is compressed.
                 "import subprocess, threading\n"
                 "head = b''\n"
                 "while len(head) < 6:\n"
                 "    chunk = os.read(0, 6 - len(head))\n"
                 "    if not chunk: break\n"
                 "    head += chunk\n"
                 "magics = [(b'\\x1f\\x8b\\x08', 'gzip'), (b'BZh', 'bzip2'),\n"
                 "          (b'\\xfd7zXZ\\x00', 'xz'), (b'\\x28\\xb5\\x2f\\xfd', 'zstd')]\n"
                 "tool = next((t for m, t in magics if head.startswith(m)), None)\n"
                 "source, pending = 0, head\n"
                 "if tool:\n"
                 "    p = subprocess.Popen([tool, '-dc'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
                 "    def feed():\n"
                 "        try:\n"
                 "            p.stdin.write(head)\n"
                 "            while True:\n"
                 "                chunk = os.read(0, 65536)\n"
                 "                if not chunk: break\n"
                 "                p.stdin.write(chunk)\n"
                 "            p.stdin.close()\n"
                 "        except OSError: pass\n"
                 "    threading.Thread(target=feed, daemon=True).start()\n"
                 "    source, pending = p.stdout.fileno(), b''\n"
                 "def read_exact(n):\n"
                 "    global pending\n"
                 "    out, pending = pending[:n], pending[n:]\n"
                 "    while len(out) < n:\n"
                 "        chunk = os.read(source, n - len(out))\n"
                 "        if not chunk: sys.exit('unexpected EOF')\n"
                 "        out += chunk\n"
                 "    return out\n"
                 "def tell(word):\n"
                 "    with open(fifo, 'w') as f: f.write(word + '\\n')\n"
                 "offset, told = 0, False\n"
                 "while offset < end_block:\n"
                 "    offset += len(read_exact(min(65536, end_block - offset)))\n"
                 "if not pending and not select.select([source], [], [], 0)[0]:\n"
                 "    tell('waiting')\n"
                 "    told = True\n"
                 "if read_exact(1024) != bytes(1024): sys.exit('invalid tar header')\n"
                 "open(record, 'a').write('loaded\\n')\n"
                 "if not told: tell('loaded')\n"
                 "print('Loaded image: kelvmanager/app:2.0')\n");
  fs::permissions(bin_ / "docker", fs::perms::owner_all);
  // Each judge takes all its input, then waits for docker's word (30 s at
  // most, so that a broken double cannot hang the test). A docker that never
  // gives it never came to where its reader ends the tar: the engine took
  // the tar to end before that, and held back what docker still needed.
  const fs::path unheard = dir_ / "docker-never-at-the-end";
  tool("sha256sum", "out=$(/usr/bin/sha256sum \"$@\") || exit 1\ntimeout 30 cat " +
                        fifo.string() + " >/dev/null || : >" + unheard.string() +
                        "\nprintf '%s\\n' \"$out\"\n");
  auto new_fifo = [&] {
    fs::remove(fifo);
    fs::remove(unheard);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  };

  // Compressed streams under names docker would take as they are: the
  // engine decompresses them and follows the tar inside. Random bytes after
  // the tar stay as large compressed; a gzip file of two members has its tar
  // end in the first.
  std::vector<std::string> names = {"padded.tar",      "junk.tar",    "padded.tar.zst",
                                    "frames.tar.zst",  "old-dir.tar", "old-dir.tar.zst",
                                    "empty-pax-size.tar"};
  names.insert(names.end(), written.begin(), written.end());
  for (const auto& [tool, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", ".gz"}, {"bzip2", ".bz2"}, {"xz", ".xz"}}) {
    for (const std::string base : {"padded.tar", "junk.tar"}) {
      pack(tool, base, base + suffix);
      names.push_back(base + suffix);
    }
  }
  fs::copy_file(dir_ / "padded.tar.zst", dir_ / "padded-zstd.tar");
  pack("zstd", "junk.tar", "junk-zstd.tar");
  pack("gzip", "real.tar", "real.tar.gz");
  write_file(dir_ / "junk", random_bytes(1u << 20));
  pack("gzip", "junk", "junk.gz");
  write_file(dir_ / "members.tar.gz", read_file(dir_ / "real.tar.gz") + read_file(dir_ / "junk.gz"));
  for (const char* name : {"padded-zstd.tar", "junk-zstd.tar", "members.tar.gz"}) {
    names.push_back(name);
  }

  const std::string wrong = sha256_of("another archive");
  for (const std::string& name : names) {
    write_file(end_file, std::to_string(ends.count(name) ? ends[name] : end_block));
    fs::remove(record);
    new_fifo();
    auto run = this->run({"update", "load-images", "--path", name, "--sha256", wrong});
    EXPECT_EQ(run.error_code(), "sha256_mismatch") << name << ": " << run.out;
    EXPECT_FALSE(fs::exists(record)) << name << ": docker loaded an archive that failed its digest";
    EXPECT_FALSE(fs::exists(unheard)) << name << ": docker never had the tar up to its end";

    // The same archive with its own digest loads. (Of the archives GNU tar
    // wrote, only where their end lies is looked at.)
    if (std::find(written.begin(), written.end(), name) != written.end()) continue;
    new_fifo();
    run = this->run({"update", "load-images", "--path", name, "--sha256",
                     sha256_of(read_file(dir_ / name))});
    ASSERT_TRUE(run.ok()) << name << ": " << run.out;
    EXPECT_EQ(run.data()["stdout"], "Loaded image: kelvmanager/app:2.0") << name;
    EXPECT_EQ(read_file(record), "loaded\n") << name;
  }

  // A compressed stream inside the compressed one: docker would decompress
  // it once more and read a tar the engine does not follow, one that ends
  // long before the stream does (1 MiB of junk follows it). The load ends
  // before docker has any of it, whatever the digest; a wrong one is the
  // answer then (the digest is finished by sha256sum itself: docker has
  // no word to give).
  fs::remove(bin_ / "sha256sum");
  write_file(end_file, std::to_string(end_block));
  write_file(dir_ / "inner", read_file(dir_ / "real.tar.gz") + random_bytes(1u << 20));
  pack("gzip", "inner", "nested.tar.gz");
  compress("nested.tar.gz", "nested.tar.gz.zst");
  for (const std::string name : {"nested.tar.gz", "nested.tar.gz.zst"}) {
    for (const std::string& digest : {wrong, sha256_of(read_file(dir_ / name))}) {
      fs::remove(record);
      new_fifo();
      auto run = this->run({"update", "load-images", "--path", name, "--sha256", digest});
      if (digest == wrong) {
        EXPECT_EQ(run.error_code(), "sha256_mismatch") << name << ": " << run.out;
      } else {
        EXPECT_EQ(run.error_code(), "docker_load_failed") << name << ": " << run.out;
        EXPECT_EQ(run.error_message(), "image archive is compressed more than once") << name;
      }
      EXPECT_FALSE(fs::exists(record)) << name << ": docker loaded a stream it decompressed again";
    }
  }

  fs::remove(record);
  new_fifo();
  tool("zstd", "/usr/bin/zstd \"$@\"\nstatus=$?\ntimeout 30 cat " + fifo.string() +
                   " >/dev/null\nexit $status\n");
  auto run = this->run({"update", "load-images", "--path", "cut.tar.zst"});
  EXPECT_EQ(run.error_code(), "zstd_failed") << run.out;
  EXPECT_FALSE(fs::exists(record)) << "docker loaded a stream that zstd could not finish";
}

// A stream that is no tar (its first block is no header) is not followed,
// so only its last bytes stay back from docker until the verdict. The
// sha256sum double, once it has read all of its input (by then the engine
// has put into docker's pipe all it gives before the verdict), lets the
// docker double look at what it has; only then does it give its digest.
TEST_F(LoadImages, StreamThatIsNoTarKeepsItsLastBytesBackUntilTheVerdict) {
  const std::size_t size = 512 * 1024;
  const std::string raw = "no tar at all\n" + random_bytes(size - 14);
  write_file(dir_ / "raw.img", raw);
  const fs::path digested = dir_ / "digest-read";
  const fs::path looked = dir_ / "docker-looked";
  const fs::path record = dir_ / "docker-had";
  for (const auto& fifo : {digested, looked}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tool("sha256sum", "out=$(/usr/bin/sha256sum \"$@\") || exit 1\n"
                    "timeout 30 sh -c 'echo read >\"$0\"' " + digested.string() + "\n"
                    "timeout 30 cat " + looked.string() + " >/dev/null\n"
                    "printf '%s\\n' \"$out\"\n");
  write_file(bin_ / "docker",
             "#!/usr/bin/python3\n"
             "import fcntl, os\n"
             "digested, looked, record = " + nlohmann::json(digested.string()).dump() + ", " +
                 nlohmann::json(looked.string()).dump() + ", " +
                 nlohmann::json(record.string()).dump() + "\n"
                 "small = fcntl.fcntl(0, 1032) < " + std::to_string(size) + "  # F_GETPIPE_SZ\n"
                 "open(digested).read()\n"
                 "os.set_blocking(0, False)\n"
                 "had = 0\n"
                 "try:\n"
                 "    while True:\n"
                 "        chunk = os.read(0, 65536)\n"
                 "        if not chunk: break\n"
                 "        had += len(chunk)\n"
                 "except BlockingIOError: pass\n"
                 "open(record, 'w').write('small pipe' if small else str(had))\n"
                 "open(looked, 'w').write('looked\\n')\n"
                 "os.set_blocking(0, True)\n"
                 "while True:\n"
                 "    chunk = os.read(0, 65536)\n"
                 "    if not chunk: break\n"
                 "    had += len(chunk)\n"
                 "print('Loaded bytes: %d' % had)\n");
  fs::permissions(bin_ / "docker", fs::perms::owner_all);

  auto run = this->run(
      {"update", "load-images", "--path", "raw.img", "--sha256", sha256_of("other bytes")});
  EXPECT_EQ(run.error_code(), "sha256_mismatch") << run.out;
  const std::string had = read_file(record);
  if (had == "small pipe") GTEST_SKIP() << "docker's pipe cannot hold the stream here";
  EXPECT_LT(std::stoull(had), size) << "docker had the whole stream before the verdict";

  // With its own digest, docker gets it all once it is judged.
  run = this->run({"update", "load-images", "--path", "raw.img", "--sha256", sha256_of(raw)});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["stdout"], "Loaded bytes: " + std::to_string(size));
}

// A child that exits but leaves a process out of its group (setsid) holding
// its output: the load ends with the child, its output read for a few
// seconds more at most, never for as long as that process lives (here ten
// minutes; the engine's limit only bounds a wrong outcome).
TEST_F(LoadImages, LeftoverOutOfAChildsGroupDoesNotHoldTheLoad) {
  big_archive();
  const fs::path left = dir_ / "leftover-pids";
  // It keeps the child's input too (a job of sh's otherwise reads /dev/null).
  const std::string leave =
      "exec 3<&0\nsetsid sleep 600 <&3 3<&- &\nexec 3<&-\necho $! >>" + left.string() + "\n";
  const struct {
    const char* name;
    const char* leaver;  // the program that leaves the process
    const char* archive;
    bool digest;
    const char* error_code;  // "": the load goes through
  } cases[] = {{"docker_plain", "docker", "images.tar", false, ""},
               {"docker_after_zstd", "docker", "images.tar.zst", false, ""},
               {"zstd", "zstd", "images.tar.zst", false, ""},
               {"sha256sum", "sha256sum", "images.tar", true, ""},
               {"docker_failing_unread", "docker", "big.tar", false, "docker_load_failed"},
               // The leftover holds the input too, unread, with more to come
               // than the pipes hold.
               {"docker_failing_unread_after_zstd", "docker", "big.tar.zst", false,
                "docker_load_failed"},
               {"zstd_failing_unread", "zstd", "big.tar.zst", false, "zstd_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "docker");
    fs::remove(bin_ / "sha256sum");
    logging_tool("zstd", "/usr/bin/zstd");
    const bool fails = *c.error_code != '\0';
    const std::string real = fails ? "echo 'no daemon' >&2\nexit 1\n"
                             : c.leaver == std::string("docker") ? "/bin/cat >/dev/null\n"
                                                                   "echo 'Loaded image: a:1'\n"
                             : c.leaver == std::string("sha256sum") ? "exec /usr/bin/sha256sum \"$@\"\n"
                                                                    : "exec /usr/bin/zstd \"$@\"\n";
    tool(c.leaver, leave + real);
    if (c.leaver != std::string("docker")) tool("docker", "/bin/cat >/dev/null\necho 'Loaded image: a:1'\n");
    std::vector<std::string> words = {"update", "load-images", "--path", c.archive};
    if (c.digest) words.insert(words.end(), {"--sha256", sha256_of(read_file(dir_ / c.archive))});
    testing::RunSpec spec;
    spec.cwd = dir_.str();
    spec.env = {{"TMPDIR", tmp_.string()}};
    spec.path_prepend = {bin_.string()};
    spec.time_limit = std::chrono::seconds(60);
    const auto run = testing::run_engine(words, spec);
    for (const std::string& pid : split_lines(fs::exists(left) ? read_file(left) : "")) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    fs::remove(left);
    EXPECT_NE(run.exit_code, -1) << "the load waited for the leftover";
    if (fails) {
      EXPECT_EQ(run.error_code(), c.error_code) << run.out;
    } else {
      EXPECT_TRUE(run.ok()) << run.out;
    }
  }
}

// docker stops reading for longer than a reaped child's output is read
// when zstd has ended with the rest of its output still in its pipe (and,
// for a layer inside, in the inner decoder's): all zstd wrote reaches
// docker, however long docker takes, since nothing but zstd held that pipe.
TEST_F(LoadImages, SlowDockerGetsAllThatAnEndedDecoderWrote) {
  const std::string raw = random_bytes(std::size_t{3} << 19);  // 1.5 MiB: fits the pipes
  write_file(dir_ / "raw.img", raw);
  compress("raw.img", "plain.zst");
  pack("/bin/gzip", "raw.img", "raw.img.gz");
  compress("raw.img.gz", "layered.zst");
  // Past the time a reaped child's output is read.
  tool("docker", "sleep 8\necho \"Loaded bytes: $(wc -c)\"\n");
  for (const char* archive : {"plain.zst", "layered.zst"}) {
    SCOPED_TRACE(archive);
    auto run = this->run({"update", "load-images", "--path", archive});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["stdout"], "Loaded bytes: " + std::to_string(raw.size()));
  }
}

struct EngineSignal {
  const char* name;
  int signal_number;
};

void PrintTo(const EngineSignal& c, std::ostream* os) {
  *os << c.name;
}

// The engine ended by a signal in the middle of a load: neither zstd nor
// docker may go on without it. The doubles report their pids on a FIFO and
// then hang (docker never reads, so zstd blocks on the full pipe).
class LoadLifetime : public LoadImages, public ::testing::WithParamInterface<EngineSignal> {};

TEST_P(LoadLifetime, NeitherChildOutlivesTheEngine) {
  big_archive();
  const fs::path fifo = dir_ / "pids.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that it never reports an end between the writers.
  UniqueFd reader(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const std::string report = "printf '%s %s\\n' \"$(basename \"$0\")\" $$ >" + fifo.string() + "\n";
  // However the engine ends, each child's whole group ends with it: each
  // double also leaves a child of its own behind in its group, which the
  // parent-death signal (it reaches the doubles alone) does not reach.
  const bool catchable = GetParam().signal_number != SIGKILL;
  const std::string leave_child =
      "sleep 300 &\nprintf '%s-child %s\\n' \"$(basename \"$0\")\" $! >" + fifo.string() + "\n";
  tool("zstd", report + leave_child + "exec /usr/bin/zstd \"$@\"\n");
  tool("docker", report + leave_child + "exec sleep 300\n");
  // A gzip tar inside the ".zst" archive has a decoder of its own.
  const std::string name = GetParam().name;
  const bool inner = name.find("inner") != std::string::npos;
  const bool compressed = inner || name.find("pipe") != std::string::npos;
  if (inner) {
    pack("gzip", "big.tar", "big.tar.gz");
    compress("big.tar.gz", "big.tar.gz.zst");
    tool("gzip", report + leave_child + "exec /bin/gzip \"$@\"\n");
  }
  const std::size_t children = (inner ? 3 : compressed ? 2 : 1) * 2;

  const Command command =
      load_command(inner ? "big.tar.gz.zst" : compressed ? "big.tar.zst" : "images.tar");
  const SpawnOptions spawn = quiet_spawn();
  // A test run in the background may have SIGINT ignored, and an engine
  // started so keeps ignoring it: it starts with the default here.
  struct sigaction default_action {};
  struct sigaction before {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (catchable) ::sigaction(GetParam().signal_number, &default_action, &before);
  auto engine = spawn_process(command, spawn, "spawn_failed");
  if (catchable) ::sigaction(GetParam().signal_number, &before, nullptr);
  ASSERT_TRUE(engine.ok()) << engine.error().message;

  const auto pids = reported_pids(reader.get(), children);
  ASSERT_EQ(pids.size(), children);
  std::vector<UniqueFd> ends;
  for (const auto& [child_name, pid] : pids) {
    ends.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(ends.back().valid()) << child_name << " ended before the engine";
  }
  engine->kill(GetParam().signal_number);
  auto code = engine->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), -1) << "the engine should end by the signal";
  // Each child would otherwise hang for minutes; 30 s is only a bound for a
  // wrong outcome.
  for (auto& end : ends) {
    pollfd gone{end.get(), POLLIN, 0};
    const bool ended = ::poll(&gone, 1, 30000) == 1;
    EXPECT_TRUE(ended) << "a process of the load outlived the engine";
    if (!ended) ::syscall(SYS_pidfd_send_signal, end.get(), SIGKILL, nullptr, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, LoadLifetime,
                         ::testing::Values(EngineSignal{"pipe_interrupt", SIGINT},
                                           EngineSignal{"pipe_terminate", SIGTERM},
                                           EngineSignal{"pipe_kill", SIGKILL},
                                           EngineSignal{"inner_hangup", SIGHUP},
                                           EngineSignal{"inner_kill", SIGKILL},
                                           EngineSignal{"file_interrupt", SIGINT},
                                           EngineSignal{"file_terminate", SIGTERM},
                                           EngineSignal{"file_kill", SIGKILL}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// docker load takes a stream that ends on a header boundary as a whole
// archive, so docker's input must not end before docker is dead however the
// engine ends, by SIGKILL too. The docker double reads a header and hands
// the rest of its input to a reader of its own in its group, which no
// parent-death signal reaches; docker's watcher (the process in its group
// that kills the group once the engine is gone) is stopped, and the test is
// the subreaper that the group's processes go to (so the kernel does not
// wake the watcher for an orphaned group): with the engine killed and
// reaped, the order no longer hangs on which process the kernel wakes first,
// and docker's input must still have a writer.
struct KilledEngineCase {
  const char* name;
  const char* archive;
  bool digest;
};

void PrintTo(const KilledEngineCase& c, std::ostream* os) { *os << c.name; }

class KilledEngine : public LoadImages, public ::testing::WithParamInterface<KilledEngineCase> {
 protected:
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    LoadImages::TearDown();
  }

  // The processes of a group other than `leader`.
  static std::set<pid_t> others_in_group(pid_t leader) {
    std::set<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        stat = read_file(entry.path() / "stat");
      } catch (...) {
        continue;
      }
      // pid (comm) state ppid pgrp ...
      const auto after = stat.rfind(')');
      if (after == std::string::npos) continue;
      const auto fields = split(stat.substr(after + 2), ' ');
      if (fields.size() > 2 && std::stol(fields[2]) == leader && std::stol(name) != leader) {
        out.insert(static_cast<pid_t>(std::stol(name)));
      }
    }
    return out;
  }
};

TEST_P(KilledEngine, DockersInputDoesNotEndBeforeDocker) {
  fs::create_directories(dir_ / "payload");
  write_file(dir_ / "payload" / "layer.tar", random_bytes(4u << 20));
  write_file(dir_ / "payload" / "manifest.json", "[]\n");
  auto tar = run_capture(Command("tar", {"-cf", (dir_ / "real.tar").string(), "-C", dir_.str(),
                                         "payload"}),
                         "spawn_failed");
  ASSERT_TRUE(tar.ok() && tar->success());
  compress("real.tar", "real.tar.zst");

  const fs::path fifo = dir_ / "docker.fifo";
  const fs::path record = dir_ / "docker-saw-the-end";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  write_file(bin_ / "docker",
             "#!/usr/bin/python3\n"
             "import os\n"
             "got = b''\n"
             "while len(got) < 512:\n"
             "    chunk = os.read(0, 512 - len(got))\n"
             "    if not chunk: break\n"
             "    got += chunk\n"
             "child = os.fork()\n"
             "if child:\n"
             "    os.waitpid(child, 0)\n"
             "    raise SystemExit(0)\n"
             "with open(" + nlohmann::json(fifo.string()).dump() + ", 'w') as f:\n"
             "    f.write('docker %d\\nreader %d\\n' % (os.getppid(), os.getpid()))\n"
             "while os.read(0, 65536): pass\n"
             "open(" + nlohmann::json(record.string()).dump() + ", 'w').write('end\\n')\n");
  fs::permissions(bin_ / "docker", fs::perms::owner_all);
  // No verdict comes while the engine lives: the digest and zstd never end.
  tool("sha256sum", "exec sleep 300\n");
  tool("zstd", "/usr/bin/zstd \"$@\"\nexec sleep 300\n");

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Command command = load_command(GetParam().archive);
  if (GetParam().digest) {
    command.args.insert(command.args.end(),
                        {"--sha256", sha256_of(read_file(dir_ / GetParam().archive))});
  }
  auto engine = spawn_process(command, quiet_spawn(), "spawn_failed");
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  const auto pids = reported_pids(reader.get(), 2);
  ASSERT_EQ(pids.size(), 2u);
  const pid_t docker = pids.at("docker");
  const pid_t docker_reader = pids.at("reader");
  // The test's own reader of docker's input, to see whether a writer is left.
  UniqueFd input(::open(("/proc/" + std::to_string(docker) + "/fd/0").c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  auto watchers = others_in_group(docker);
  watchers.erase(docker_reader);
  ASSERT_EQ(watchers.size(), 1u);
  const pid_t watcher = *watchers.begin();
  // Even before it takes effect, the stop comes before anything the
  // watcher would do next.
  ASSERT_EQ(::kill(watcher, SIGSTOP), 0);

  engine->kill(SIGKILL);
  ASSERT_TRUE(engine->wait("wait_failed").ok());
  pollfd hangup{input.get(), 0, 0};
  ASSERT_GE(::poll(&hangup, 1, 0), 0);
  EXPECT_EQ(hangup.revents & POLLHUP, 0) << "docker's input ended while docker ran";

  // Now the group ends: the watcher, docker and its reader are the test's
  // to reap.
  ::kill(watcher, SIGCONT);
  for (const pid_t pid : {watcher, docker, docker_reader}) {
    UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!end) continue;
    pollfd gone{end.get(), POLLIN, 0};
    const bool ended = ::poll(&gone, 1, 30000) == 1;
    EXPECT_TRUE(ended) << pid << " outlived the engine";
    if (!ended) ::syscall(SYS_pidfd_send_signal, end.get(), SIGKILL, nullptr, 0);
  }
  for (const pid_t pid : {watcher, docker, docker_reader}) ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(fs::exists(record)) << "docker saw the end of its input";
}

INSTANTIATE_TEST_SUITE_P(Archives, KilledEngine,
                         ::testing::Values(KilledEngineCase{"plain", "real.tar", true},
                                           KilledEngineCase{"zst", "real.tar.zst", true},
                                           KilledEngineCase{"zst_read_by_zstd", "real.tar.zst", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Whatever else fails, a digest of other bytes is the answer, as when the
// digest is taken before anything runs: a caller that downloads again on
// sha256_mismatch sees it for every corrupted download. With the right
// digest each failure is still its own.
TEST_F(LoadImages, WrongDigestWinsOverEveryOtherFailure) {
  big_archive();
  pack("gzip", "images.tar", "images.gz");
  write_file(dir_ / "broken.tar.zst", "this is not zstd data at all\n");
  pack("gzip", "images.tar", "inner.tar.gz");
  pack("gzip", "inner.tar.gz", "inner.tar.gz.gz");
  compress("inner.tar.gz.gz", "nested.tar.zst");
  const std::string inner = read_file(dir_ / "inner.tar.gz");
  write_file(dir_ / "cut-inner.tar.gz", inner.substr(0, inner.size() / 2));
  compress("cut-inner.tar.gz", "cut-inner.tar.gz.zst");
  struct Case {
    const char* name;
    const char* archive;
    // PATH: the bin dir, the fakes and the system's (""), or no docker and
    // no decoder but zstd ("no-docker"), or no gzip ("no-gzip").
    std::string path;
    nlohmann::json load;  // the docker double's scenario
    const char* code;     // with the right digest
  } cases[] = {
      {"no_docker_plain", "images.tar", "no-docker", {}, "docker_unavailable"},
      {"no_docker_zst", "images.tar.zst", "no-docker", {}, "docker_unavailable"},
      {"no_gzip", "images.gz", "no-gzip", {}, "gzip_unavailable"},
      {"compressed_twice", "nested.tar.zst", "", {}, "docker_load_failed"},
      {"zstd_fails", "broken.tar.zst", "", {}, "zstd_failed"},
      {"inner_gzip_fails", "cut-inner.tar.gz.zst", "", {}, "gzip_failed"},
      {"docker_fails", "images.tar", "", {{"exit", 1}, {"stderr", "no space left"}},
       "docker_load_failed"},
      {"docker_stops_reading", "big.tar.zst", "", {{"read_bytes", 4096}, {"exit", 0}},
       "zstd_failed"},
  };
  const std::string no_docker = path_with_only({"zstd", "sha256sum"});
  const std::string no_gzip = path_with_only({"sha256sum"});
  for (const auto& c : cases) {
    scenario({{"load", c.load.is_null() ? nlohmann::json{{"images", {"kelvmanager/app:2.0"}}}
                                        : c.load}});
    for (const bool right : {false, true}) {
      const std::string digest =
          right ? sha256_of(read_file(dir_ / c.archive)) : sha256_of("other bytes");
      const std::vector<std::string> words = {"update", "load-images", "--path", c.archive,
                                              "--sha256", digest};
      testing::EngineRun run;
      if (c.path == "no-docker") {
        testing::RunSpec spec;
        spec.cwd = dir_.str();
        spec.env = {{"PATH", no_docker}};
        run = testing::run_engine(words, spec);
      } else {
        run = this->run(words, c.path == "no-gzip" ? std::optional<std::string>(no_gzip)
                                                   : std::nullopt);
      }
      EXPECT_EQ(run.error_code(), right ? c.code : "sha256_mismatch")
          << c.name << (right ? " (right digest): " : ": ") << run.out;
    }
  }
}

TEST_F(LoadImages, MissingPrograms) {
  fs::remove(bin_ / "zstd");
  const std::string no_zstd = path_with_only({"sha256sum"});
  auto run = this->run({"update", "load-images", "--path", "images.tar.zst"}, no_zstd);
  EXPECT_EQ(run.error_code(), "zstd_unavailable") << run.out;
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(docker_calls().empty());
  // Each decoder that a plain-named archive's first bytes call for: its
  // message says which Debian package brings it.
  const struct {
    const char* tool;
    const char* code;
    const char* package;
  } decoders[] = {{"gzip", "gzip_unavailable", "gzip"},
                  {"bzip2", "bzip2_unavailable", "bzip2"},
                  {"xz", "xz_unavailable", "xz-utils"},
                  {"zstd", "zstd_unavailable", "zstd"}};
  for (const auto& d : decoders) {
    const std::string archive = std::string("packed-by-") + d.tool;
    pack(d.tool, "images.tar", archive);
    run = this->run({"update", "load-images", "--path", archive}, no_zstd);
    EXPECT_EQ(run.error_code(), d.code) << run.out;
    EXPECT_EQ(run.error_message(), std::string("No such file or directory (os error 2): the "
                                               "archive is compressed with ") +
                                       d.tool + "; install the Debian package " + d.package);
  }
  EXPECT_TRUE(docker_calls().empty());
  run = this->run({"update", "load-images", "--path", "images.tar"}, no_zstd);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(docker_calls(), (std::vector<Argv>{{"load"}}));

  // No docker: the by-path load and the pipe both say so.
  testing::RunSpec spec;
  spec.cwd = dir_.str();
  spec.env = {{"PATH", path_with_only({"zstd"})}};
  for (const char* name : {"images.tar.zst", "images.tar"}) {
    auto r = testing::run_engine({"update", "load-images", "--path", name}, spec);
    EXPECT_EQ(r.error_code(), "docker_unavailable") << name << ": " << r.out;
    EXPECT_EQ(r.error_message(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace kelv
