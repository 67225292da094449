#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "launchers/node_step_guard.hpp"
#include "support/test_support.hpp"

namespace kelv {

namespace {

namespace fs = std::filesystem;

// The local step's worker is a copy of the engine: the groups of the
// children it starts are its own, and the engine's are not.
struct WorkerEndCase {
  const char* label;
  int signal_number;  // how the worker ends in the middle of its launcher
};

void PrintTo(const WorkerEndCase& c, std::ostream* os) { *os << c.label; }

class LocalStepWorkerEnd : public ::testing::TestWithParam<WorkerEndCase> {};

TEST_P(LocalStepWorkerEnd, EndsItsOwnGroupsAndNoneOfTheEngines) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  const testing::ScopedEnv env({{"HOME", (dir.path() / "home").string()},
                                {"PATH", testing::fakes_dir() + ":/usr/bin:/bin"},
                                {"FAKE_DOCKER_STATE", (dir.path() / "docker").string()}});
  fs::create_directories(dir.path() / "docker");
  // A child of the engine's own, running while the step runs.
  auto engines = spawn_process(Command("sleep", {"600"}), SpawnOptions{}, "spawn_failed");
  ASSERT_TRUE(engines.ok()) << engines.error().message;

  const fs::path left = dir.path() / "left.pid";
  const int signal_number = GetParam().signal_number;
  auto step = run_local_node_step("c1", std::nullopt, [&]() -> Result<std::string> {
    // The worker's child leaves a process of its group working, then the
    // worker ends as a removal's TERM or the OOM killer would end it.
    auto child = spawn_process(
        Command("sh", {"-c", "sleep 600 & echo $! > " + left.string() + "; echo ready; wait"}),
        SpawnOptions{}, "spawn_failed");
    if (!child.ok()) return child.error();
    char byte = 0;
    while (::read(child->stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') {
    }
    ::raise(signal_number);
    return std::string("{}");
  });
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().code, "node_step_ended") << step.error().message;

  const std::string pid_text = testing::read_file(left);
  const auto pid = parse_unsigned_decimal(trim_unicode(pid_text), 1u << 30);
  ASSERT_TRUE(pid.has_value()) << pid_text;
  EXPECT_TRUE(testing::process_ends_within(static_cast<pid_t>(*pid), 30000))
      << "what the worker's child left in its group outlived the worker";
  EXPECT_FALSE(engines->poll_exit().has_value()) << "the worker's end ended a child of the engine's";
}

INSTANTIATE_TEST_SUITE_P(Table, LocalStepWorkerEnd,
                         ::testing::Values(WorkerEndCase{"terminated", SIGTERM},
                                           WorkerEndCase{"killed", SIGKILL}),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace

}  // namespace kelv
