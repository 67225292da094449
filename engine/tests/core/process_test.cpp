#include "core/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/deadline.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "support/descriptor_listing.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Result<ProcessOutput> sh(const std::string& script, const RunOptions& options = {}) {
  return run_capture(Command("sh", {"-c", script}), "sh_unavailable", options);
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto r = sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");
  EXPECT_FALSE(r->success());

  auto empty = sh("true");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->exit_code, 0);
  EXPECT_TRUE(empty->stdout_bytes.empty());
  EXPECT_TRUE(empty->stderr_bytes.empty());
}

TEST(Process, BigOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB to each stream, interleaved: a runner reading one pipe at a time
  // would block the child forever.
  auto r = sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2;"
              " i=$((i+1)); done");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes.size(), 64u * 65536);
  EXPECT_EQ(r->stderr_bytes.size(), 64u * 65536);
}

TEST(Process, StandardInputIsTheNullDevice) {
  auto r = sh("cat; echo done");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "done\n");
}

TEST(Process, SignalGivesMinusOne) {
  auto r = sh("kill -9 $$");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -1);
}

TEST(Process, MissingProgramUsesCallersCode) {
  auto r = run_capture(Command("kelv-no-such-program", {}), "docker_unavailable");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "docker_unavailable");
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(Process, WordsWithANulByteAreRefusedBeforeAnythingStarts) {
  testing::TempDir dir;
  const std::string marker = dir.str() + "/started";
  auto with_args = [&](std::vector<std::string> extra) {
    Command c("sh", {"-c", "touch " + marker});
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
  };
  Command in_arg = with_args({std::string("a\0b", 3)});
  Command in_env = with_args({});
  in_env.extra_env = {{"KELV_X", std::string("v\0w", 3)}};
  Command in_env_name = with_args({});
  in_env_name.extra_env = {{std::string("K\0", 2), "v"}};
  Command in_program(std::string("s\0h", 3), {"-c", "touch " + marker});
  Command in_cwd = with_args({});
  in_cwd.cwd = dir.str() + std::string("\0x", 2);
  for (const Command* c : {&in_arg, &in_env, &in_env_name, &in_program, &in_cwd}) {
    auto r = run_capture(*c, "docker_unavailable");
    ASSERT_FALSE(r.ok()) << c->program;
    EXPECT_EQ(r.error().code, "invalid_argument_nul");
    EXPECT_NE(r.error().message.find("contains a NUL character"), std::string::npos);
    SpawnOptions spawn;
    EXPECT_EQ(spawn_process(*c, spawn, "docker_unavailable").error().code, "invalid_argument_nul");
  }
  EXPECT_EQ(run_capture(in_arg, "x").error().message, "argument contains a NUL character");
  EXPECT_EQ(run_capture(in_env, "x").error().message, "environment variable contains a NUL character");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, ArgumentListTooLongIsNotAMissingProgram) {
  // Linux takes at most 128 KiB in one argument word.
  const std::string word(200000, 'x');
  auto r = run_capture(Command("sh", {"-c", "true", word}), "docker_unavailable");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "command_too_long");
  EXPECT_NE(r.error().message.find("command line too long to start sh: "), std::string::npos)
      << r.error().message;
  EXPECT_NE(r.error().message.find("the longest word 200000 bytes"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("(os error 7)"), std::string::npos) << r.error().message;

  // The same through the lower-level start used for live output, both ways
  // of starting a child.
  for (const bool bound : {false, true}) {
    SpawnOptions spawn;
    spawn.ends_with_engine = bound;
    EXPECT_EQ(spawn_process(Command("sh", {"-c", "true", word}), spawn, "docker_unavailable").error().code,
              "command_too_long")
        << bound;
  }
  // Too much environment is the same failure.
  Command big_env("true", {});
  big_env.extra_env = {{"KELV_BIG", word}};
  EXPECT_EQ(run_capture(big_env, "docker_unavailable").error().code, "command_too_long");
}

// The plan's check of one word's size agrees with the kernel on either side
// of its limit: the longest word it passes starts, the shortest it refuses
// does not.
TEST(Process, PlannedWordSizeIsTheKernelsLimit) {
  const std::size_t most = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 32 - 1;
  const std::string longest(most, 'x');
  EXPECT_TRUE(check_argument_words({"-c", longest}).ok());
  auto ran = run_capture(Command("sh", {"-c", "true", longest}), "x");
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);

  const std::string too_long(most + 1, 'x');
  const auto refused = check_argument_words({"-c", too_long});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EngineError::make("command_too_long",
                                               "command word too long: " + std::to_string(most + 1) +
                                                   " bytes, the kernel takes at most " + std::to_string(most) +
                                                   " in one word (" + os_error_text(E2BIG) + ")"));
  EXPECT_EQ(run_capture(Command("sh", {"-c", "true", too_long}), "x").error().code, "command_too_long");
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  Command c("sh", {"-c", "pwd; printf %s \"$KELV_X\""});
  c.cwd = dir.str();
  c.extra_env = {{"KELV_X", "value"}};
  auto r = run_capture(c, "sh_unavailable");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, dir.str() + "\nvalue");

  Command missing_dir("true", {});
  missing_dir.cwd = dir.str() + "/absent";
  EXPECT_FALSE(run_capture(missing_dir, "x").ok());
}

TEST(Process, ChildGetsDefaultSigpipe) {
  // The engine ignores SIGPIPE; the child must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  auto r = sh("grep SigIgn /proc/self/status");
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(r.ok());
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  const auto pos = r->stdout_bytes.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  const unsigned long mask = std::stoul(r->stdout_bytes.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & 0x1000UL, 0UL);
}

// Both ways a child is started: posix_spawn for one meant to outlive the
// engine, and fork/exec bound to the engine (every other one).
class ChildDescriptors : public ::testing::TestWithParam<bool> {
 protected:
  // What the child `ls -l /proc/self/fd/` sees, started with `handed`.
  std::set<int> child_listing(const std::vector<int>& handed, std::string* text = nullptr) {
    SpawnOptions spawn;
    spawn.stderr_mode = ChildStream::Null;
    spawn.ends_with_engine = GetParam();
    spawn.handed_fds = handed;
    auto child = spawn_process(Command("ls", {"-l", "/proc/self/fd/"}), spawn, "x");
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    auto out = read_all_fd(child->stdout_pipe().get(), "x");
    EXPECT_TRUE(child->wait("x").ok());
    if (text != nullptr) *text = out.ok() ? *out : "";
    return out.ok() ? testing::listed_descriptors(*out) : std::set<int>{};
  }
};

TEST_P(ChildDescriptors, OnlyTheStandardThreeAreInherited) {
  // Open without close-on-exec, as a library of the engine may leave them:
  // a low number and a high one.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  const int high = ::fcntl(low, F_DUPFD, 300);
  ASSERT_GE(high, 300);
  std::string text;
  const auto listed = child_listing({}, &text);
  ::close(low);
  ::close(high);
  EXPECT_EQ(listed, (std::set<int>{0, 1, 2})) << text;
}

TEST_P(ChildDescriptors, HandedDescriptorsKeepTheirNumbers) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "payload", "handed over");
  // Close-on-exec in the engine; the child still gets it, and reads the file
  // through its /proc name. A descriptor not handed is not there.
  UniqueFd payload(::open((dir.str() + "/payload").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(payload);
  UniqueFd handed(::fcntl(payload.get(), F_DUPFD_CLOEXEC, 200));
  UniqueFd other(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(handed);
  ASSERT_TRUE(other);
  std::string text;
  EXPECT_EQ(child_listing({handed.get()}, &text), (std::set<int>{0, 1, 2, handed.get()})) << text;
  // Still close-on-exec here.
  EXPECT_EQ(::fcntl(handed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  RunOptions options;
  options.handed_fds = {handed.get()};
  auto r = run_capture(
      Command("sh", {"-c", "cat /proc/self/fd/" + std::to_string(handed.get())}), "x", options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "handed over");
}

TEST_P(ChildDescriptors, AHandedDescriptorThatIsNotOpenIsAStartError) {
  const int closed = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed, 900);
  ::close(closed);
  SpawnOptions spawn;
  spawn.ends_with_engine = GetParam();
  spawn.handed_fds = {closed};
  auto child = spawn_process(Command("true", {}), spawn, "handed_fd");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "Bad file descriptor (os error 9)");
}

INSTANTIATE_TEST_SUITE_P(Both, ChildDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                           return case_info.param ? std::string("BoundToTheEngine")
                                             : std::string("PosixSpawn");
                         });

// The write end of a child's input pipe handed to its watcher: closing the
// engine's own copy does not end the child's input; letting it go does.
TEST(Process, WatcherHoldsTheInputWriterUntilItIsLetGo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions options;
  options.stdin_fd = read_end.get();
  options.stdin_writer = write_end.get();
  auto child = spawn_process(Command("cat", {}), options, "spawn_failed");
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  write_end.reset();
  // The test's copy of the read end sees whether any writer is left.
  pollfd hangup{read_end.get(), 0, 0};
  ASSERT_GE(::poll(&hangup, 1, 0), 0);
  EXPECT_EQ(hangup.revents & POLLHUP, 0) << "the input ended with the engine's copy";

  child->let_stdin_end();
  hangup.revents = 0;
  EXPECT_EQ(::poll(&hangup, 1, 30000), 1);
  EXPECT_NE(hangup.revents & POLLHUP, 0);
  read_end.reset();
  auto out = read_all_fd(child->stdout_pipe().get(), "read_failed");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "x");
  auto code = child->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

TEST(Process, ChildGetsDefaultSigchldWhenTheEngineInheritedItIgnored) {
  // Started while SIGCHLD is ignored. The child (cat, not a shell: shells set
  // SIGCHLD up themselves) reads its status only after its standard input
  // ends, which is after the default is back, so it can be waited for.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    UniqueFd input_read(input[0]);
    UniqueFd input_write(input[1]);
    ::signal(SIGCHLD, SIG_IGN);
    SpawnOptions spawn;
    spawn.stdin_fd = input_read.get();
    spawn.stderr_mode = ChildStream::Null;
    spawn.ends_with_engine = bound;
    auto child = spawn_process(Command("cat", {"-", "/proc/self/status"}), spawn, "x");
    ::signal(SIGCHLD, SIG_DFL);
    input_write.reset();
    ASSERT_TRUE(child.ok());
    auto out = read_all_fd(child->stdout_pipe().get(), "x");
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(child->wait("x").ok());
    const auto pos = out->find("SigIgn:");
    ASSERT_NE(pos, std::string::npos) << *out;
    // SIGCHLD is signal 17: bit 0x10000 of the ignored mask.
    EXPECT_EQ(std::stoul(out->substr(pos + 7), nullptr, 16) & 0x10000UL, 0UL);
  }
}

// Every child ends with the engine unless its caller says otherwise: a
// group of its own (for the interrupt handlers) whatever its time limit.
TEST(Process, EveryRunGetsAGroupOfItsOwn) {
  // Field 5 of /proc/self/stat is the process group, field 1 the pid.
  const std::string script = "read -r pid comm state ppid pgrp rest < /proc/self/stat; echo $pid $pgrp";
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    RunOptions options;
    if (timed) options.time_limit = 600s;
    auto r = sh(script, options);
    ASSERT_TRUE(r.ok());
    std::istringstream words(r->stdout_bytes);
    long pid = 0;
    long group = -1;
    words >> pid >> group;
    EXPECT_GT(pid, 0) << r->stdout_bytes;
    EXPECT_EQ(pid, group) << r->stdout_bytes;
  }
}

// A child left running by a thread that has gone is killed by the kernel,
// unless it was started to outlive the engine.
TEST(Process, ChildOfAThreadThatEndedIsKilledByDefault) {
  for (const bool ends_with_engine : {true, false}) {
    SCOPED_TRACE(ends_with_engine);
    pid_t pid = -1;
    std::thread starter([&] {
      SpawnOptions spawn;
      spawn.stdout_mode = ChildStream::Null;
      spawn.stderr_mode = ChildStream::Null;
      spawn.ends_with_engine = ends_with_engine;
      auto child = spawn_process(Command("sleep", {"600"}), spawn, "x");
      if (child.ok()) pid = child->release();
    });
    starter.join();
    ASSERT_GT(pid, 0);
    if (!ends_with_engine) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child should still run";
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
}

// The ways a caller of the runner has its child reaped. The child's leader
// exits at once and leaves a child of its group working (output elsewhere,
// so that the pipes end): once the leader is reaped, that goes too, unless
// the child was started to outlive the engine or to leave it running.
struct LeftInGroupCase {
  const char* name;
  // Runs `script` and reaps its leader; false when that failed.
  bool (*reap)(const std::string& script);
  bool left_running;
};

void PrintTo(const LeftInGroupCase& c, std::ostream* os) { *os << c.name; }

SpawnOptions quiet_spawn() {
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  return spawn;
}

// Waits until the child's leader has exited (not reaping it), at most a minute.
bool leader_exited(const ChildProcess& child) {
  siginfo_t info{};
  for (int i = 0; i < 600; ++i) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == child.pid()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

const LeftInGroupCase kLeftInGroupCases[] = {
    {"run_capture", [](const std::string& script) { return sh(script).ok(); }, false},
    {"run_capture_timed",
     [](const std::string& script) {
       RunOptions options;
       options.time_limit = 600s;
       const auto r = sh(script, options);
       return r.ok() && !r->timed_out;
     },
     false},
    {"run_capture_discarded",
     [](const std::string& script) {
       RunOptions options;
       options.discard_output = true;
       return sh(script, options).ok();
     },
     false},
    {"run_capture_within",
     [](const std::string& script) {
       const auto r = run_capture_within(Command("sh", {"-c", script}), "x", Deadline(600s));
       return r.ok() && !r->timed_out;
     },
     false},
    {"wait",
     [](const std::string& script) {
       auto child = spawn_process(Command("sh", {"-c", script}), quiet_spawn(), "x");
       return child.ok() && child->wait("x").ok();
     },
     false},
    {"poll_exit",
     [](const std::string& script) {
       auto child = spawn_process(Command("sh", {"-c", script}), quiet_spawn(), "x");
       return child.ok() && leader_exited(*child) && child->poll_exit().has_value();
     },
     false},
    {"poll_wait_status",
     [](const std::string& script) {
       auto child = spawn_process(Command("sh", {"-c", script}), quiet_spawn(), "x");
       if (!child.ok() || !leader_exited(*child)) return false;
       const auto status = child->poll_wait_status("x");
       return status.ok() && status->has_value();
     },
     false},
    {"outliving_the_engine",
     [](const std::string& script) {
       SpawnOptions spawn = quiet_spawn();
       spawn.ends_with_engine = false;
       spawn.own_process_group = true;
       auto child = spawn_process(Command("sh", {"-c", script}), spawn, "x");
       return child.ok() && child->wait("x").ok();
     },
     true},
    {"leaving_it_running",
     [](const std::string& script) {
       SpawnOptions spawn = quiet_spawn();
       spawn.group_ends_with_child = false;
       auto child = spawn_process(Command("sh", {"-c", script}), spawn, "x");
       return child.ok() && child->wait("x").ok();
     },
     true},
};

class LeftInTheGroup : public ::testing::TestWithParam<LeftInGroupCase> {};

TEST_P(LeftInTheGroup, GoesOnceTheLeaderIsReaped) {
  testing::TempDir dir;
  const std::string pidfile = dir.str() + "/worker";
  ASSERT_TRUE(GetParam().reap("sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile));
  const pid_t worker = std::stoi(testing::read_file(pidfile));
  ASSERT_GT(worker, 0);
  // A bound for the wrong outcome only: the worker would sleep ten minutes.
  EXPECT_EQ(testing::process_ends_within(worker, GetParam().left_running ? 0 : 30000), !GetParam().left_running);
  ::kill(worker, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Callers, LeftInTheGroup, ::testing::ValuesIn(kLeftInGroupCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A child that exits at once but leaves a process of its group holding its
// output (a docker client whose helper lives on): the runner's caller gets
// the child's outcome and its whole output without waiting for that process,
// which never ends by itself, and the process goes with the group. The
// leftover waits to open a FIFO, which the test opens only when the run has
// not returned within a bound for the wrong outcome.
struct HeldOutputCase {
  const char* name;
  Result<ProcessOutput> (*run)(const std::string& script);
};

void PrintTo(const HeldOutputCase& c, std::ostream* os) { *os << c.name; }

const HeldOutputCase kHeldOutputCases[] = {
    {"run_capture", [](const std::string& script) { return sh(script); }},
    {"run_capture_timed",
     [](const std::string& script) {
       RunOptions options;
       options.time_limit = 600s;
       return sh(script, options);
     }},
    {"run_capture_within",
     [](const std::string& script) {
       return run_capture_within(Command("sh", {"-c", script}), "sh_unavailable", Deadline(600s));
     }},
};

class HeldOutput : public ::testing::TestWithParam<HeldOutputCase> {};

TEST_P(HeldOutput, DoesNotHoldTheCaller) {
  testing::TempDir dir;
  const fs::path fifo = dir / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pidfile = dir.str() + "/leftover";
  const std::string script = "echo out; echo err >&2; (read _ < " + fifo.string() + ") & echo $! > " + pidfile +
                             "; exit 7";
  Result<ProcessOutput> output = EngineError::make("not_run", "");
  EXPECT_TRUE(testing::returns_despite_fifo(fifo, [&] { output = GetParam().run(script); }))
      << "the run waited for the process its child left";
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->exit_code, 7);
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->stdout_bytes, "out\n");
  EXPECT_EQ(output->stderr_bytes, "err\n");
  const pid_t leftover = std::stoi(testing::read_file(pidfile));
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(testing::process_ends_within(leftover, 30000)) << "what the child left outlived it";
}

INSTANTIATE_TEST_SUITE_P(Callers, HeldOutput, ::testing::ValuesIn(kHeldOutputCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Through the engine: a docker that answers and leaves such a process does
// not keep the command from answering. The engine is killed at a bound for
// the wrong outcome.
TEST(HeldOutput, DoesNotHoldTheEngine) {
  testing::TempDir dir;
  const fs::path fifo = dir / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path bin = dir / "bin";
  testing::write_file(bin / "docker", "#!/bin/sh\necho 24.0.7\n(read _ < " + fifo.string() + ") &\necho $! >> " +
                                          dir.str() + "/leftovers\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  testing::RunSpec spec;
  spec.path_prepend.push_back(bin.string());
  spec.time_limit = 120s;
  testing::EngineRun run;
  EXPECT_TRUE(testing::returns_despite_fifo(fifo, [&] { run = testing::run_engine({"docker", "info"}, spec); }));
  EXPECT_NE(run.exit_code, -1) << "the engine waited for what its docker left, until it was killed";
  EXPECT_TRUE(run.envelope.is_object()) << run.out << run.err;
  std::istringstream pids(testing::read_file(dir / "leftovers"));
  for (pid_t pid = 0; pids >> pid;) EXPECT_TRUE(testing::process_ends_within(pid, 30000)) << pid;
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  const std::string pidfile = dir.str() + "/grandchild";
  RunOptions options;
  // Time for sh to start its grandchild and write the two lines, even on a
  // loaded machine; the grandchild alone would take 60 s.
  options.time_limit = 3s;
  const auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 60 & echo $! > " + pidfile + "; echo started; wait", options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_bytes, "started\n");
  EXPECT_LT(elapsed, 50s);
  const pid_t grandchild = std::stoi(testing::read_file(pidfile));
  // The grandchild was in the killed group; give the kernel a moment.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 || testing::read_file("/proc/" + std::to_string(grandchild) +
                                                           "/stat").find(") Z") != std::string::npos;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, TimeLimitNotReachedKeepsExitCode) {
  RunOptions options;
  options.time_limit = 10s;
  auto r = sh("echo hi; exit 4", options);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stdout_bytes, "hi\n");
}

TEST(Process, OneProgramPipedIntoAnother) {
  SpawnOptions producer_io;
  producer_io.stderr_mode = ChildStream::Null;
  auto producer = spawn_process(Command("sh", {"-c", "printf 'a\\nb\\nc\\n'"}), producer_io, "x");
  ASSERT_TRUE(producer.ok());
  RunOptions consumer;
  consumer.stdin_fd = producer->stdout_pipe().get();
  auto r = run_capture(Command("wc", {"-l"}), "x", consumer);
  producer->stdout_pipe().reset();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(trim_ascii(r->stdout_bytes), "3");
  auto code = producer->wait("x");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

TEST(Process, PollWaitStatusKeepsHowTheChildEnded) {
  SpawnOptions quiet;
  quiet.stdout_mode = ChildStream::Null;
  quiet.stderr_mode = ChildStream::Null;
  const auto ended = [](ChildProcess& child) {
    std::optional<int> status;
    for (int i = 0; i < 400 && !status; ++i) {
      auto polled = child.poll_wait_status("x");
      if (!polled.ok()) return std::optional<int>();
      status = *polled;
      if (!status) ::usleep(10000);
    }
    return status;
  };
  auto exits = spawn_process(Command("sh", {"-c", "exit 7"}), quiet, "x");
  ASSERT_TRUE(exits.ok());
  auto status = ended(*exits);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // Reaped: asking again is an error, not a second status.
  EXPECT_FALSE(exits->poll_wait_status("gone").ok());

  auto runs = spawn_process(Command("sleep", {"30"}), quiet, "x");
  ASSERT_TRUE(runs.ok());
  auto running = runs->poll_wait_status("x");
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  runs->kill(SIGKILL);
  status = ended(*runs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// A child whose standard output is a terminal sees one, in this process's
// session and without a controlling terminal (so that ending its group still
// ends it, and no terminal signal reaches it); everything it writes is read,
// and its end shows as the terminal's error, not as a hang.
TEST(Process, TerminalOutputIsReadToItsEndWithoutAControllingTerminal) {
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Terminal;
  spawn.stderr_mode = ChildStream::Null;
  const std::string script =
      "[ -t 1 ] && echo terminal; set -- $(cut -d' ' -f6,7 /proc/$$/stat); echo \"session=$1 tty=$2\"; "
      "head -c 200000 /dev/zero | tr '\\0' x; exit 3";
  auto child = spawn_process(Command("sh", {"-c", script}), spawn, "sh_unavailable");
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_EQ(child->stdout_terminal_refused(), "");
  std::string out;
  int end_errno = 0;
  char buffer[4096];
  while (true) {
    pollfd ready{child->stdout_pipe().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "no end of the terminal's output after a minute: " << out.size();
    const ssize_t n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end_errno = n < 0 ? errno : 0;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(end_errno, EIO);
  auto code = child->wait("wait_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  const std::string head = "terminal\r\nsession=" + std::to_string(::getsid(0)) + " tty=0\r\n";
  ASSERT_TRUE(starts_with(out, head)) << out.substr(0, 80);
  EXPECT_EQ(out.substr(head.size()), std::string(200000, 'x'));
}

}  // namespace
}  // namespace kelv
