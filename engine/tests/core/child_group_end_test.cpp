// A child's whole process group ends with the engine, whatever signal ends
// the engine and wherever that signal finds the start of the child: in the
// starting thread after each of its steps, in the child before it sets its
// group or once told to go on, in the watcher before it joins the group, or
// once the program runs and has started a child of its own. The "engine"
// here is a forked copy of the test program that starts the child from a
// thread of its own (its main thread takes the signal, as in an engine with
// several threads) and is ended from inside the start itself. Each stage
// first lets the other processes go as far as they can, as a descheduled
// engine would, and then stays where it is.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_cleanup.hpp"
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
  // A tracer (the test) holds the killed child, so that the engine cannot
  // reap it: the engine still ends, within its limit.
  bool traced = false;
};
void PrintTo(const EndDuringStart& c, std::ostream* os) { *os << c.name; }

const std::pair<const char*, ChildStartStage> kStartStages[] = {
    {"forked", ChildStartStage::forked},
    {"grouped", ChildStartStage::grouped},
    {"watched", ChildStartStage::watched},
    {"running", ChildStartStage::running},
    {"child_forked", ChildStartStage::child_forked},
    {"child_going", ChildStartStage::child_going},
    {"watcher_forked", ChildStartStage::watcher_forked},
};

// Read by the hooks in the engine's stand-in and its copies.
ChildStartStage g_end_stage = ChildStartStage::forked;
int g_end_signal = 0;
pid_t g_engine = -1;
int g_report_fd = -1;        // to the test: "child <pid>", "grandchild <pid>", "watcher <pid>"
int g_program_fd = -1;       // from the program: its own child's pid
int g_hold_fd = -1;          // from the test: a byte once it traces the child (-1: not traced)
int g_watcher_said[2] = {-1, -1};  // watcher to handler: the watcher's pid
int g_release[2] = {-1, -1};       // handler to watcher: go on

void pause_ms(long ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

[[noreturn]] void stay_here() {
  while (true) pause_ms(1000);
}

// Fields 3 (state), 4 (parent) and 5 (process group) of /proc/<pid>/stat,
// with only async-signal-safe calls; state 0 when there is no such process.
void state_of(pid_t pid, char& state, long& group, long* parent_out = nullptr) {
  state = 0;
  group = -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[512] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return;
  const char* end = std::strrchr(text, ')');
  if (end == nullptr) return;
  long parent = 0;
  if (std::sscanf(end + 1, " %c %ld %ld", &state, &parent, &group) != 3) state = 0;
  if (parent_out != nullptr) *parent_out = parent;
}

// As far as the process can go on its own: it sleeps, or it has ended (at
// most ten seconds).
void until_settled(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    char state = 0;
    long group = 0;
    state_of(pid, state, group);
    if (state == 0 || state == 'S' || state == 'Z' || state == 'X') return;
    pause_ms(1);
  }
}

void say(const char* what, long pid) { ::dprintf(g_report_fd, "%s %ld\n", what, pid); }

bool in_starting_thread(ChildStartStage stage) {
  return stage == ChildStartStage::forked || stage == ChildStartStage::grouped ||
         stage == ChildStartStage::watched || stage == ChildStartStage::running;
}

void end_at_stage(ChildStartStage stage, pid_t pid) {
  if (stage == ChildStartStage::groups_killed) {
    // In the handler: a watcher held before its group lets go only now, and
    // the handler goes on once the watcher is in the group or gone.
    if (g_end_stage != ChildStartStage::watcher_forked) return;
    int watcher = 0;
    if (::read(g_watcher_said[0], &watcher, sizeof watcher) != sizeof watcher) return;
    (void)!::write(g_release[1], "r", 1);
    for (int i = 0; i < 20000; ++i) {
      char state = 0;
      long group = 0;
      state_of(watcher, state, group);
      if (state == 0 || state == 'Z' || state == 'X' || group != g_engine) return;
      pause_ms(1);
    }
    return;
  }
  if (stage != g_end_stage) return;
  if (in_starting_thread(stage)) {
    say("child", pid);
    if (stage == ChildStartStage::running) {
      char line[32] = {};
      std::size_t used = 0;
      while (used + 1 < sizeof line) {
        const ssize_t n = ::read(g_program_fd, line + used, 1);
        if (n <= 0 || line[used] == '\n') break;
        ++used;
      }
      line[used] = '\0';
      say("grandchild", std::atol(line));
    }
    until_settled(pid);
    if (g_hold_fd >= 0) {
      char go = 0;
      (void)!::read(g_hold_fd, &go, 1);
    }
    ::kill(g_engine, g_end_signal);
    stay_here();
  }
  if (stage == ChildStartStage::watcher_forked) {
    const int self = static_cast<int>(::getpid());
    say("child", pid);
    say("watcher", self);
    (void)!::write(g_watcher_said[1], &self, sizeof self);
    ::kill(g_engine, g_end_signal);
    // Until the handler lets it go on, or the engine is gone (a minute at most).
    pollfd release{g_release[0], POLLIN, 0};
    for (int i = 0; i < 60000 && ::getppid() == g_engine; ++i) {
      if (::poll(&release, 1, 1) == 1) break;
    }
    return;
  }
  // In the child.
  say("child", ::getpid());
  ::kill(g_engine, g_end_signal);
  stay_here();
}

constexpr const char* kStandInVariable = "KELV_TEST_CHILD_GROUP_END";

ChildStartStage stage_named(const std::string& name) {
  for (const auto& [stage_name, stage] : kStartStages) {
    if (name == stage_name) return stage;
  }
  ::_exit(95);
}

// The engine's stand-in: this test program started again with the case in
// its environment ("<stage> <signal> <report fd> <marker path> <work dir>
// <hold fd>"), a fresh process as the engine is. It registers its work
// directory, starts one child through the runner from another thread and is
// ended by the hook; it never reaches the tests.
[[maybe_unused]] const bool g_stand_in_ran = [] {
  const char* spec = std::getenv(kStandInVariable);
  if (spec == nullptr) return false;
  const auto words = split(spec, ' ');
  if (words.size() != 6) ::_exit(97);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // A test run in the background may have SIGINT and SIGQUIT ignored.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
  g_end_stage = stage_named(words[0]);
  g_end_signal = std::stoi(words[1]);
  g_report_fd = std::stoi(words[2]);
  g_hold_fd = std::stoi(words[5]);
  g_engine = ::getpid();
  int program[2];
  if (::pipe2(program, O_CLOEXEC) != 0 || ::pipe2(g_watcher_said, O_CLOEXEC) != 0 ||
      ::pipe2(g_release, O_CLOEXEC) != 0 || ::mkdir(words[4].c_str(), 0700) != 0) {
    ::_exit(96);
  }
  testing::write_file(words[4] + "/part", "p\n");
  static RemovedOnFatalSignal work(words[4]);
  if (!work.armed()) ::_exit(96);
  g_program_fd = program[0];
  set_child_start_hook(end_at_stage);
  const std::string marker = words[3];
  const std::string fd = std::to_string(program[1]);
  std::thread starter([&] {
    Command command("sh", {"-c", "echo > '" + marker + "'; sleep 600 & echo $! >&" + fd + "; wait"});
    SpawnOptions spawn;
    spawn.stdout_mode = ChildStream::Null;
    spawn.stderr_mode = ChildStream::Null;
    spawn.handed_fds = {program[1]};
    auto child = spawn_process(command, spawn, "spawn_failed");
    // The signal ends the engine meanwhile (a minute at most).
    pause_ms(60000);
    ::_exit(child.ok() ? 98 : 99);
  });
  starter.join();
  ::_exit(94);
}();

// Live processes in one of the groups, other than this process's own
// children; waits up to `limit` for them to go, then kills those left.
std::vector<std::string> left_in_groups(const std::vector<pid_t>& groups, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> left;
  while (true) {
    left.clear();
    std::error_code ec;
    for (const auto& entry : testing::fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      char state = 0;
      long parent = 0, group = 0;
      state_of(static_cast<pid_t>(std::stol(name)), state, group, &parent);
      if (state == 0 || state == 'Z' || state == 'X' || parent == ::getpid()) continue;
      for (const pid_t g : groups) {
        if (group == g) left.push_back(name + " (state " + state + ", group " + std::to_string(group) + ")");
      }
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!left.empty()) {
    for (const pid_t g : groups) ::kill(-g, SIGKILL);
  }
  return left;
}

// What the engine's copies said, line by line, until they all closed the
// pipe (a minute at most); `on_line` sees each line as it comes.
template <typename OnLine>
std::string read_report(int fd, OnLine on_line) {
  std::string said;
  std::size_t seen = 0;
  pollfd readable{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&readable, 1, 100) != 1) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
    for (auto newline = said.find('\n', seen); newline != std::string::npos;
         newline = said.find('\n', seen)) {
      on_line(said.substr(seen, newline - seen));
      seen = newline + 1;
    }
  }
  return said;
}

class ChildGroupEnd : public ::testing::TestWithParam<EndDuringStart> {};

TEST_P(ChildGroupEnd, NothingOfTheGroupOutlivesTheEngine) {
  const EndDuringStart& c = GetParam();
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::string work = (dir / ("kelvmanager-test-" + exit_cleanup_owner_tag() + "AAAAAA")).string();
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  UniqueFd from_engine(report[0]);
  UniqueFd to_test(report[1]);
  UniqueFd hold_read(hold[0]);
  UniqueFd hold_write(hold[1]);
  std::string stage_name;
  for (const auto& [name, stage] : kStartStages) {
    if (stage == c.stage) stage_name = name;
  }
  Command stand_in("/proc/self/exe", {});
  stand_in.extra_env = {{kStandInVariable, stage_name + " " + std::to_string(c.signal_number) + " " +
                                               std::to_string(report[1]) + " " + marker + " " + work +
                                               " " + std::to_string(c.traced ? hold[0] : -1)}};
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  spawn.handed_fds = {report[1], hold[0]};
  auto engine = spawn_process(stand_in, spawn, "spawn_failed");
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  to_test.reset();
  hold_read.reset();

  std::map<std::string, pid_t> pids;
  pid_t traced = -1;
  const std::string said = read_report(from_engine.get(), [&](const std::string& line) {
    const auto words = split(line, ' ');
    if (words.size() != 2 || words[1].empty()) return;
    pids[words[0]] = static_cast<pid_t>(std::stol(words[1]));
    if (c.traced && words[0] == "grandchild") {
      if (::ptrace(PTRACE_SEIZE, pids["child"], nullptr, nullptr) == 0) traced = pids["child"];
      (void)!::write(hold_write.get(), "g", 1);
    }
  });
  const bool engine_ended = testing::process_ends_within(engine->pid(), 60000);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(engine->pid()), &ended, WEXITED | WNOWAIT), 0);
  if (traced > 0) {
    // Let the killed child go, for the kernel to hand it on.
    int status = 0;
    ::waitpid(traced, &status, __WALL);
  } else if (c.traced) {
    ASSERT_TRUE(engine->wait("wait_failed").ok());
    GTEST_SKIP() << "no tracing here";
  }
  EXPECT_TRUE(engine_ended) << "the engine hung";
  EXPECT_TRUE(ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED)
      << "the engine should end by the signal, not exit " << ended.si_status;
  EXPECT_EQ(ended.si_status, c.signal_number);

  ASSERT_EQ(pids.count("child"), 1u) << said;
  // Checked before the engine is reaped: the engine's own group (where a
  // watcher that never joined the child's would be) still has its number.
  EXPECT_EQ(left_in_groups({engine->pid(), pids["child"]}, std::chrono::seconds(30)),
            std::vector<std::string>());
  ASSERT_TRUE(engine->wait("wait_failed").ok());
  EXPECT_TRUE(testing::process_ends_within(pids["child"], 30000)) << "the child outlived the engine";
  if (pids.count("grandchild") == 1) {
    EXPECT_TRUE(testing::process_ends_within(pids["grandchild"], 30000)) << "the child's own child outlived the engine";
  }
  if (pids.count("watcher") == 1) {
    EXPECT_TRUE(testing::process_ends_within(pids["watcher"], 30000)) << "the watcher outlived the engine";
  }
  const bool program_may_run = c.stage == ChildStartStage::running || c.stage == ChildStartStage::watched;
  if (!program_may_run) {
    // Ended before its watcher told it to go on: the program never ran.
    EXPECT_FALSE(testing::fs::exists(marker));
  }
  // A KILL runs no handler: a later run removes what it left.
  if (c.signal_number != SIGKILL) {
    EXPECT_FALSE(testing::fs::exists(work)) << "the work directory stayed";
  }
}

std::vector<EndDuringStart> end_cases() {
  const std::pair<const char*, int> signals[] = {
      {"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hangup", SIGHUP}, {"quit", SIGQUIT}, {"kill", SIGKILL}};
  std::vector<EndDuringStart> cases;
  for (const auto& [stage_name, stage] : kStartStages) {
    for (const auto& [signal_name, number] : signals) {
      cases.push_back({std::string(stage_name) + "_" + signal_name, stage, number});
    }
  }
  cases.push_back({"running_traced_terminate", ChildStartStage::running, SIGTERM, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, ChildGroupEnd, ::testing::ValuesIn(end_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace kelv
