// A child's whole process group ends with the engine, whatever signal ends
// the engine and wherever that signal finds the start of the child: just
// after the fork, or once the program runs and has started a child of its
// own but before the runner has returned. The "engine" here is a forked copy
// of the test program that starts the child and is ended from inside the
// start itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

struct EndDuringStart {
  std::string name;
  ChildStartStage stage;
  int signal_number;
};
void PrintTo(const EndDuringStart& c, std::ostream* os) { *os << c.name; }

// Read by the hook in the engine's stand-in.
ChildStartStage g_stage = ChildStartStage::forked;
int g_signal = 0;
int g_report_fd = -1;   // to the test: "child <pid>", "grandchild <pid>"
int g_program_fd = -1;  // from the program: its own child's pid

void end_at_stage(ChildStartStage stage, pid_t pid) {
  if (stage != g_stage) return;
  ::dprintf(g_report_fd, "child %d\n", static_cast<int>(pid));
  if (stage == ChildStartStage::running) {
    char line[32] = {};
    std::size_t used = 0;
    while (used + 1 < sizeof line) {
      const ssize_t n = ::read(g_program_fd, line + used, 1);
      if (n <= 0 || line[used] == '\n') break;
      ++used;
    }
    line[used] = '\0';
    ::dprintf(g_report_fd, "grandchild %s\n", line);
  }
  ::raise(g_signal);
}

constexpr const char* kStandInVariable = "KELV_TEST_CHILD_GROUP_END";

// The engine's stand-in: this test program started again with the case in
// its environment ("<stage> <signal> <report fd> <marker path>"), a fresh
// process as the engine is. It starts one child through the runner and is
// ended by the hook; it never reaches the tests.
[[maybe_unused]] const bool g_stand_in_ran = [] {
  const char* spec = std::getenv(kStandInVariable);
  if (spec == nullptr) return false;
  const auto words = split(spec, ' ');
  if (words.size() != 4) ::_exit(97);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // A test run in the background may have SIGINT and SIGQUIT ignored.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
  g_stage = words[0] == "running" ? ChildStartStage::running : ChildStartStage::forked;
  g_signal = std::stoi(words[1]);
  g_report_fd = std::stoi(words[2]);
  int program[2];
  if (::pipe2(program, O_CLOEXEC) != 0) ::_exit(96);
  g_program_fd = program[0];
  set_child_start_hook(end_at_stage);
  const std::string fd = std::to_string(program[1]);
  Command command("sh", {"-c", "echo > '" + words[3] + "'; sleep 600 & echo $! >&" + fd + "; wait"});
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  spawn.handed_fds = {program[1]};
  auto child = spawn_process(command, spawn, "spawn_failed");
  ::_exit(child.ok() ? 98 : 99);
}();

// True when the process ends within the limit (a bound for a wrong outcome
// only: a survivor would sleep for ten minutes).
bool ends_within(pid_t pid, int limit_ms) {
  UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!end) return errno == ESRCH;
  pollfd gone{end.get(), POLLIN, 0};
  if (::poll(&gone, 1, limit_ms) == 1) return true;
  ::syscall(SYS_pidfd_send_signal, end.get(), SIGKILL, nullptr, 0);
  return false;
}

class ChildGroupEnd : public ::testing::TestWithParam<EndDuringStart> {};

TEST_P(ChildGroupEnd, NothingOfTheGroupOutlivesTheEngine) {
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  UniqueFd from_engine(report[0]);
  UniqueFd to_test(report[1]);
  Command stand_in("/proc/self/exe", {});
  stand_in.extra_env = {{kStandInVariable, std::string(GetParam().stage == ChildStartStage::running ? "running" : "forked") +
                                               " " + std::to_string(GetParam().signal_number) + " " +
                                               std::to_string(report[1]) + " " + marker}};
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  spawn.handed_fds = {report[1]};
  auto engine = spawn_process(stand_in, spawn, "spawn_failed");
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  to_test.reset();
  const auto read = read_all_fd(from_engine.get(), "read_failed");
  const std::string said = read.ok() ? *read : std::string();
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(engine->pid()), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED)
      << "the engine should end by the signal, not exit " << ended.si_status;
  EXPECT_EQ(ended.si_status, GetParam().signal_number);
  ASSERT_TRUE(engine->wait("wait_failed").ok());

  std::map<std::string, pid_t> pids;
  for (const auto& line : split(said, '\n')) {
    const auto words = split(line, ' ');
    if (words.size() == 2 && !words[1].empty()) pids[words[0]] = static_cast<pid_t>(std::stol(words[1]));
  }
  ASSERT_EQ(pids.count("child"), 1u) << said;
  EXPECT_TRUE(ends_within(pids["child"], 30000)) << "the child outlived the engine";
  if (GetParam().stage == ChildStartStage::running) {
    ASSERT_EQ(pids.count("grandchild"), 1u) << said;
    EXPECT_TRUE(ends_within(pids["grandchild"], 30000)) << "the child's own child outlived the engine";
  } else {
    // Ended before its group was set up: the program never ran.
    EXPECT_FALSE(testing::fs::exists(marker));
  }
}

std::vector<EndDuringStart> end_cases() {
  const std::pair<const char*, int> signals[] = {
      {"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hangup", SIGHUP}, {"quit", SIGQUIT}, {"kill", SIGKILL}};
  std::vector<EndDuringStart> cases;
  for (const auto& [stage_name, stage] :
       {std::pair{"forked", ChildStartStage::forked}, std::pair{"running", ChildStartStage::running}}) {
    for (const auto& [signal_name, number] : signals) {
      cases.push_back({std::string(stage_name) + "_" + signal_name, stage, number});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, ChildGroupEnd, ::testing::ValuesIn(end_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace kelv
