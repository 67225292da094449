/*
 * Checks that the engine passes on docker's output while the pull is still running, not only once
 * it has ended. The fake docker prints one line and then waits for a file; the test reads the
 * engine's stderr until that line appears, confirms that the pull is still held, and only then
 * creates the file. The remaining output, the exit code and the final JSON are checked afterwards.
 */
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "fake_docker_fixture.hpp"
#include "core/process.hpp"

namespace kelv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` into `sink` until `needle` shows up, the stream ends or the
// deadline passes.
bool read_until(int fd, std::string& sink, const std::string& needle, Clock::time_point deadline) {
  char buffer[4096];
  while (sink.find(needle) == std::string::npos) {
    // Recomputed on each round, so that many small reads cannot stretch the total wait past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream or a read error: no more text can come, so what has been gathered decides.
    if (n <= 0) return sink.find(needle) != std::string::npos;
    // Text is appended and searched as a whole, because the needle may be split across two reads.
    sink.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

class LiveProgress : public FakeDockerTest {};

TEST_F(LiveProgress, PullLineArrivesWhileThePullIsBlocked) {
  const fs::path release = dir_ / "release";
  scenario({{"pull",
             {{"images",
               {{"repo/slow:1",
                 {{"steps",
                   {{{"stream", "stdout"}, {"data", "layer 1: downloading\r"}},
                    {{"wait_for_file", release.string()}, {"wait_timeout", 30}},
                    {{"stream", "stderr"}, {"data", "after release"}}}},
                  {"exit", 0}}}}}}}});

  const Command command = engine_command({engine_path(), "docker", "pull-image", "--image", "repo/slow:1"},
                                         {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}});
  auto child = spawn_process(command, SpawnOptions{}, "spawn_failed");
  ASSERT_TRUE(child.ok()) << child.error().message;

  std::string err;
  const bool seen = read_until(child->stderr_pipe().get(), err, "docker pull stdout | layer 1: downloading\n",
                               Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(seen) << err;
  // With the release file still absent, the line seen above cannot have come from a finished pull.
  EXPECT_FALSE(fs::exists(release));
  EXPECT_FALSE(child->poll_exit().has_value()) << "the engine ended before the pull was released";

  write_file(release, "go");
  ASSERT_TRUE(read_until(child->stderr_pipe().get(), err, "docker pull stderr | after release\n",
                         Clock::now() + std::chrono::seconds(20)))
      << err;
  // Stdout is read to its end before the wait, so the engine cannot block on a full pipe while the
  // test waits for its exit.
  auto out = read_all_fd(child->stdout_pipe().get(), "read_failed");
  ASSERT_TRUE(out.ok());
  auto code = child->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0) << *out;
  const auto envelope = nlohmann::json::parse(trim_ascii(*out));
  EXPECT_EQ(envelope["data"]["status"], "pulled");
  EXPECT_EQ(envelope["data"]["stderr"], "after release");
  // The carriage return that ended the progress text is recorded as a newline.
  EXPECT_TRUE(ends_with(envelope["data"]["stdout"].get<std::string>(),
                        "开始拉取镜像: repo/slow:1\nlayer 1: downloading\n"));
}

}  // namespace
}  // namespace kelv::testing
