#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv::testing {
namespace {

using namespace std::chrono_literals;

// A docker whose pull answers and exits at once, but leaves a process that
// holds the pull's output: the pull is over when docker is, and the command
// answers with docker's outcome without waiting for that process. One of the
// group goes with it; one that left the group (setsid) is waited for a few
// seconds at most. Every process left waits for a FIFO (or a file the test
// makes once the run is over), which the test opens only when the run has not
// returned within a bound for the wrong outcome; the pull's stall bound is
// far beyond that bound, so that no stall ends the wait instead.
struct LeftPullCase {
  const char* name;
  // Shell words run in the background after the pull's line: they make LEFT
  // once they run (out of the group, for one that leaves it), and DONE ends
  // them. docker exits once LEFT is there.
  const char* leftover;
};

void PrintTo(const LeftPullCase& c, std::ostream* os) { *os << c.name; }

const LeftPullCase kLeftPullCases[] = {
    {"silent_in_the_group", "(: > LEFT; while [ ! -e DONE ]; do sleep 1; done)"},
    {"writing_in_the_group", "(: > LEFT; while [ ! -e DONE ]; do echo moving; sleep 0.01; done)"},
    {"writing_a_lot_out_of_the_group", "setsid sh -c ': > LEFT; while [ ! -e DONE ]; do echo moving; done'"},
};

class PullLeftover : public ::testing::TestWithParam<LeftPullCase> {};

TEST_P(PullLeftover, DoesNotHoldThePull) {
  TempDir dir;
  const fs::path fifo = dir / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string done = (dir / "done").string();
  const std::string leftovers = (dir / "leftovers").string();
  const std::string left = (dir / "left").string();
  std::string leftover = GetParam().leftover;
  for (const auto& [word, path] : {std::pair{"DONE", done}, std::pair{"LEFT", left}}) {
    for (auto at = leftover.find(word); at != std::string::npos; at = leftover.find(word)) {
      leftover.replace(at, 4, path);
    }
  }
  const fs::path bin = dir / "bin";
  write_file(bin / "docker", "#!/bin/sh\n"
                             "[ \"$1\" = pull ] || exit 1\n"
                             "echo \"pulled $2\"\n"
                             "(read _ < " + fifo.string() + "; : > " + done + ") &\n"
                             "echo $! >> " + leftovers + "\n" +
                             leftover + " &\n"
                             "echo $! >> " + leftovers + "\n"
                             "until [ -e " + left + " ] || [ -e " + done + " ]; do sleep 0.05; done\n"
                             "exit 0\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  RunSpec spec;
  spec.path_prepend.push_back(bin.string());
  spec.env = {{"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}, {"KELVMANAGER_IMAGE_PULL_STALL_SECS", "86400"}};
  spec.time_limit = 300s;
  EngineRun run;
  EXPECT_TRUE(returns_despite_fifo(fifo, [&] {
    run = run_engine({"docker", "pull-image", "--image", "repo/x:1", "--force"}, spec);
  })) << "the pull waited for the process its docker left";
  write_file(done, "");
  EXPECT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().value("exit_code", -2), 0) << run.out;
  EXPECT_EQ(run.data().value("status", std::string()), "pulled") << run.out;
  std::istringstream pids(read_file(leftovers));
  for (pid_t pid = 0; pids >> pid;) EXPECT_TRUE(process_ends_within(pid, 30000)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, PullLeftover, ::testing::ValuesIn(kLeftPullCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
