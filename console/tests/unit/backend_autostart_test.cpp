#include "shell/backend_autostart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "shell/reachability.hpp"
#include "support/descriptor_listing.hpp"
#include "support/test_support.hpp"

namespace kelv::console {
namespace {

using namespace std::chrono_literals;
using kelv::testing::TempDir;
namespace fs = std::filesystem;

// Short waits: the program's 8 s become a fraction of a second.
constexpr AutostartTiming kFast{400ms, 25ms, 10ms};
// For attempts that do bring the stand-in up (a python start-up away): the
// wait ends as soon as it answers.
constexpr AutostartTiming kPatient{2s, 25ms, 10ms};

// The optional keeps an unset variable apart from one set to an empty string.
struct SwitchCase {
  const char* name;
  std::optional<std::string> value;
  bool off;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
class AutostartSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(AutostartSwitch, OptOutWords) {
  // nullopt becomes a null pointer, which is also what getenv gives for an unset variable.
  const auto& c = GetParam();
  EXPECT_EQ(autostart_switched_off(c.value ? c.value->c_str() : nullptr), c.off);
}

// Surrounding blanks and letter case do not matter, but the word must match as a whole: "  OFF \t"
// switches autostart off, while "disabled", an empty value and "off" followed by an invalid UTF-8
// byte leave it on.
INSTANTIATE_TEST_SUITE_P(Table, AutostartSwitch,
                         ::testing::Values(SwitchCase{"zero", "0", true},
                                           SwitchCase{"no", "no", true},
                                           SwitchCase{"off_capitals_blanks", "  OFF \t", true},
                                           SwitchCase{"false_capital", "False", true},
                                           SwitchCase{"disabled", "disabled", false},
                                           SwitchCase{"one", "1", false},
                                           SwitchCase{"empty", "", false},
                                           SwitchCase{"unset", std::nullopt, false},
                                           SwitchCase{"invalid_utf8", "off\xff", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

struct HostCase {
  const char* name;
  std::string host;
  bool local;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
class ThisMachine : public ::testing::TestWithParam<HostCase> {};

TEST_P(ThisMachine, LocalHostValues) { EXPECT_EQ(is_this_machine(GetParam().host), GetParam().local); }

INSTANTIATE_TEST_SUITE_P(Table, ThisMachine,
                         ::testing::Values(HostCase{"localhost", "localhost", true},
                                           HostCase{"localhost_capitals", "LOCALHOST", true},
                                           HostCase{"ipv4", " 127.0.0.1 ", true},
                                           HostCase{"ipv6", "::1", true},
                                           HostCase{"ipv6_brackets", "[::1]", true},
                                           HostCase{"other_loopback", "127.0.0.2", false},
                                           HostCase{"remote", "10.0.0.5", false},
                                           HostCase{"longer_name", "localhost.localdomain", false},
                                           HostCase{"empty", "", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

struct StatusCase {
  const char* name;
  int status;
  std::string text;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class WaitStatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(WaitStatusText, DescribesTheEnd) { EXPECT_EQ(wait_status_text(GetParam().status), GetParam().text); }

// These are raw wait statuses as Linux encodes them. The exit code sits in the second byte, so 3
// << 8 = 768 is exit status 3; a signal number sits in the low seven bits, and 0x80 marks a core
// dump, so SIGABRT | 0x80 = 6 + 128 = 134.
INSTANTIATE_TEST_SUITE_P(
    Table, WaitStatusText,
    ::testing::Values(StatusCase{"exit_code", 3 << 8, "exit status: 3"},
                      StatusCase{"exit_255", 255 << 8, "exit status: 255"},
                      StatusCase{"kill", SIGKILL, "signal: 9 (SIGKILL)"},
                      StatusCase{"term", SIGTERM, "signal: 15 (SIGTERM)"},
                      StatusCase{"abort_core", SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The order matters, since attempts run from first to last. The host is given in mixed case to
// check that it reaches the arguments and the environment unchanged.
TEST(StartAttempts, TheFixedListWithoutCustomCommand) {
  const std::string url = "http://LocalHost:1235/?desktop=1";
  const auto attempts = start_attempts(url, "LocalHost", 1235, nullptr);
  ASSERT_EQ(attempts.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KELVMANAGER_CONSOLE_URL", url},
      {"KELVMANAGER_CONSOLE_HOST", "LocalHost"},
      {"KELVMANAGER_CONSOLE_PORT", "1235"}};
  EXPECT_EQ(attempts[0].label, "systemd user service");
  EXPECT_EQ(attempts[0].program, "systemctl");
  // With --no-block systemctl returns once the job is queued, so its success does not mean that
  // the backend is up.
  EXPECT_EQ(attempts[0].args,
            (std::vector<std::string>{"--user", "--no-block", "start", "kelvmanager.service"}));
  EXPECT_EQ(attempts[0].timeout, 5s);
  EXPECT_EQ(attempts[1].label, "systemd service");
  EXPECT_EQ(attempts[1].args,
            (std::vector<std::string>{"--no-block", "start", "kelvmanager.service"}));
  EXPECT_EQ(attempts[1].timeout, 5s);
  EXPECT_EQ(attempts[2].label, "kelvm");
  EXPECT_EQ(attempts[2].program, "kelvm");
  EXPECT_EQ(attempts[2].args, (std::vector<std::string>{"start", "--host", "LocalHost", "--port",
                                                        "1235", "--replace"}));
  EXPECT_EQ(attempts[2].timeout, 20s);
  EXPECT_EQ(attempts[3].label, "/usr/bin/kelvm");
  EXPECT_EQ(attempts[3].program, "/usr/bin/kelvm");
  EXPECT_EQ(attempts[3].args, attempts[2].args);
  // Each attempt carries the same three variables, whichever program it runs.
  for (const auto& attempt : attempts) EXPECT_EQ(attempt.env, env) << attempt.label;
}

TEST(StartAttempts, CustomCommandFirstExactlyAsSet) {
  // A custom command goes in front and moves the fixed list by one, which is why kelvm is at index
  // 3 below. Its leading and trailing blanks must survive, as the text is handed to the shell
  // untouched.
  const auto attempts = start_attempts("http://[::1]:9/", "[::1]", 9, "  run-backend --now ");
  ASSERT_EQ(attempts.size(), 5u);
  EXPECT_EQ(attempts[0].label, "custom command");
  EXPECT_EQ(attempts[0].program, "sh");
  EXPECT_EQ(attempts[0].args, (std::vector<std::string>{"-lc", "  run-backend --now "}));
  EXPECT_EQ(attempts[0].timeout, 30s);
  EXPECT_EQ(attempts[3].args,
            (std::vector<std::string>{"start", "--host", "[::1]", "--port", "9", "--replace"}));
  // A command of blanks alone, or one that is not valid UTF-8, is ignored, and the list begins
  // with the user service again.
  EXPECT_EQ(start_attempts("http://h/", "h", 80, " \t ").front().label, "systemd user service");
  EXPECT_EQ(start_attempts("http://h/", "h", 80, "x\xff").front().label, "systemd user service");
}

// The doubles of tests/fakes/console first on PATH, their state in a temp dir.
class AutostartWithDoubles : public ::testing::Test {
 protected:
  // Environment changes affect the whole test process, so the old PATH and HOME are saved here and
  // put back in TearDown.
  void SetUp() override {
    state_ = dir_ / "state";
    fs::create_directories(state_);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    const std::string doubles = kelv::testing::fakes_dir() + "/console";
    ::setenv("PATH", (doubles + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_CONSOLE_STATE", state_.c_str(), 1);
    // The custom command's login shell reads the profile of this HOME.
    const char* home = std::getenv("HOME");
    saved_home_ = home != nullptr ? home : "/root";
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // A port of its own per test lets the reachability check start out negative.
    port_ = kelv::testing::unused_local_port();
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/?desktop=1";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("FAKE_CONSOLE_STATE");
    // A backend started by a double outlives the command that launched it. When its pid file
    // exists the process is killed here, before the temporary directory goes away with the
    // fixture.
    const std::string pid_text = trim_ascii(read("backend.pid"));
    if (!pid_text.empty()) ::kill(std::stoi(pid_text), SIGKILL);
  }

  // Sets what the double called key does on its next calls; a second call for the same key
  // replaces the first.
  void behave(const std::string& key, const std::string& behaviour) {
    kelv::testing::write_file(state_ / (key + ".behaviour"), behaviour + "\n");
  }
  // A file that does not exist reads as an empty string, so a log that was never written looks
  // like no calls.
  std::string read(const std::string& name) const {
    std::ifstream in(state_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The first tab-separated field of each log line names the double, so the result shows which
  // doubles ran and in what order.
  std::vector<std::string> call_keys() const {
    std::vector<std::string> keys;
    for (const auto& line : split_lines(read("calls.log"))) keys.push_back(split(line, '\t')[0]);
    return keys;
  }
  // Runs the complete autostart and returns the lines it reported. An empty url stands for the
  // fixture's own address; a null switch_value or custom_command means the variable is unset.
  std::vector<std::string> run(const char* custom_command = nullptr, const char* switch_value = nullptr,
                               const std::string& url = "", const AutostartTiming& timing = kFast) {
    std::vector<std::string> lines;
    start_backend_if_needed(url.empty() ? url_ : url, AutostartSettings{switch_value, custom_command},
                            timing, [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }

  TempDir dir_;
  fs::path state_;
  std::string saved_path_;
  std::string saved_home_;
  int port_ = 0;
  std::string url_;
};

// The predicate is tried before the deadline is looked at, so it runs at least once even with a
// limit of zero, and once more after the last pause.
bool poll_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Covers each way an attempt can end without a console: exit code, signal, success that brings
// nothing up, and a program that is missing. None of them may stop the walk through the list.
TEST_F(AutostartWithDoubles, EveryAttemptFailsInTurnWithItsLine) {
  behave("systemctl-user", "exit 5");
  behave("systemctl-system", "signal 9");
  // Exit 0 with no backend behind it is reported as "attempted", and the next entry still runs
  // after the wait.
  behave("kelvm", "exit 0");
  // The fixed list, its last attempt pointed at a path that holds nothing
  // whatever this machine has installed as /usr/bin/kelvm.
  auto attempts = start_attempts(url_, "127.0.0.1", static_cast<std::uint16_t>(port_), "exit 4");
  ASSERT_EQ(attempts.size(), 5u);
  ASSERT_EQ(attempts[4].program, "/usr/bin/kelvm");
  attempts[4].program = (dir_ / "usr/bin/kelvm").string();
  std::vector<std::string> lines;
  // Called directly instead of through run(), because the list was edited above.
  run_start_attempts(
      attempts, [&] { return is_console_reachable(url_); }, kFast,
      [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "backend autostart via custom command failed: exit status: 4",
                       "backend autostart via systemd user service failed: exit status: 5",
                       "backend autostart via systemd service failed: signal: 9 (SIGKILL)",
                       "backend autostart attempted via kelvm",
                       "backend autostart via /usr/bin/kelvm failed: No such file or directory "
                       "(os error 2)"}));
  // The custom command and the missing path do not go through a double, so five attempts leave
  // three log entries.
  EXPECT_EQ(call_keys(),
            (std::vector<std::string>{"systemctl-user", "systemctl-system", "kelvm"}));
  // Argument words and the environment of each attempt.
  const auto calls = split_lines(read("calls.log"));
  // URL, host and port must agree with the address under test in each logged call.
  const std::string env_part = "\tURL=" + url_ + "\tHOST=127.0.0.1\tPORT=" + std::to_string(port_);
  EXPECT_EQ(calls[0], "systemctl-user\t--user --no-block start kelvmanager.service" + env_part +
                          "\tDMABUF=unset");
  EXPECT_EQ(calls[1],
            "systemctl-system\t--no-block start kelvmanager.service" + env_part + "\tDMABUF=unset");
  EXPECT_EQ(calls[2], "kelvm\tstart --host 127.0.0.1 --port " + std::to_string(port_) +
                          " --replace" + env_part + "\tDMABUF=unset");
}

TEST_F(AutostartWithDoubles, StopsOnceTheConsoleAnswersAfterTheUserService) {
  // The failing custom command does not end the walk, whereas the user service does, since the
  // console answers after it. The system service and kelvm must then be missing from the log.
  behave("systemctl-user", "start-backend 50");
  const auto lines = run("exit 1", nullptr, "", kPatient);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "backend autostart via custom command failed: exit status: 1",
                       "backend autostart attempted via systemd user service"}));
  EXPECT_EQ(call_keys(), std::vector<std::string>{"systemctl-user"});
  EXPECT_TRUE(is_console_reachable(url_));
}

TEST_F(AutostartWithDoubles, CustomCommandRunsThroughALoginShellWithTheEnvironment) {
  const fs::path out = dir_ / "custom.env";
  // The variables are quoted for the shell, so their values come from the environment of the
  // started command and not from this test.
  const std::string command = "printf '%s|%s|%s' \"$KELVMANAGER_CONSOLE_URL\" "
                              "\"$KELVMANAGER_CONSOLE_HOST\" \"$KELVMANAGER_CONSOLE_PORT\" > " +
                              out.string();
  // The custom command succeeds but serves nothing, so the walk goes on after its wait; the user
  // service then brings the backend up and ends it.
  behave("systemctl-user", "start-backend 0");
  const auto lines = run(command.c_str(), nullptr, "", kPatient);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "backend autostart attempted via custom command");
  EXPECT_EQ(kelv::testing::read_file(out),
            url_ + "|127.0.0.1|" + std::to_string(port_));
}

TEST_F(AutostartWithDoubles, NothingStartedWhenSwitchedOffReachableOrRemote) {
  // Three separate reasons to do nothing: switched off, a host that is not this machine, and a URL
  // that is not HTTP. The empty log afterwards covers all three.
  EXPECT_TRUE(run(nullptr, " OFF ").empty());
  // 127.0.0.2 is a loopback address, but not one of this machine's names.
  EXPECT_TRUE(run(nullptr, nullptr, "http://127.0.0.2:" + std::to_string(port_) + "/").empty());
  EXPECT_TRUE(run(nullptr, nullptr, "ftp://127.0.0.1/").empty());
  EXPECT_TRUE(call_keys().empty());

  behave("systemctl-user", "start-backend 0");
  ASSERT_EQ(run(nullptr, nullptr, "", kPatient).size(), 1u);
  ASSERT_TRUE(poll_until([&] { return is_console_reachable(url_); }, 30s));
  // Already reachable: nothing more runs, nothing is printed.
  EXPECT_TRUE(run("exit 1").empty());
  // The custom command would have printed a failure line had it run, and the log still holds just
  // the earlier call.
  EXPECT_EQ(call_keys(), std::vector<std::string>{"systemctl-user"});
}

// A start command that leaves the backend running in the background and
// ends: the backend stays once the command is reaped.
TEST(RunStartAttempt, ABackendLeftRunningStaysOnceTheCommandHasEnded) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  // The redirections keep the background sleep from holding the command's own standard streams,
  // and $! writes the pid of the sleep, not of the shell. As a custom command, it is the front
  // entry of the list.
  const StartAttempt attempt =
      start_attempts("http://127.0.0.1:1/", "127.0.0.1", 1,
                     ("sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file.string()).c_str())
          .front();
  const auto outcome = run_start_attempt(attempt, 10ms);
  EXPECT_TRUE(outcome.succeeded) << outcome.failure;
  const std::string pid = trim_ascii(kelv::testing::read_file(pid_file));
  ASSERT_FALSE(pid.empty());
  // Killed, it would be gone or a zombie, reaped by another.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // In /proc/PID/stat the state letter follows the command name in parentheses, as in "123 (sleep)
  // S". An empty line means that the process is gone, Z or X that it has ended.
  EXPECT_TRUE(!line.empty() && line.find(") Z") == std::string::npos && line.find(") X") == std::string::npos)
      << "the backend was killed with its start command: " << line;
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(RunStartAttempt, TimesOutAndKillsTheStartedProcess) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  // $$ is the shell's pid, and exec lets sleep take over that same process, so the file names
  // exactly the process that the time limit has to kill.
  StartAttempt attempt = start_attempts("http://127.0.0.1:1/", "127.0.0.1", 1,
                                        ("echo $$ > " + pid_file.string() + "; exec sleep 30").c_str())
                             .front();
  // Long enough for a login shell on a loaded machine to write its pid.
  attempt.timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run_start_attempt(attempt, 10ms);
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.failure, "timed out");
  // The sleep alone lasts 30 s, so finishing sooner shows that it was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(attempt_line(attempt, outcome), "backend autostart via custom command failed: timed out");
  // The pid must have been written before the kill, otherwise the check below would have nothing
  // to look at.
  const std::string pid = trim_ascii(kelv::testing::read_file(pid_file));
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: no such process any more.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

// Most tests here pass much shorter waits, so the defaults are pinned separately.
TEST(AutostartTiming, TheProgramWaits8sPolledEvery250MsAfterEachAttempt) {
  const AutostartTiming program;
  EXPECT_EQ(program.console_wait, 8s);
  EXPECT_EQ(program.console_poll, 250ms);
  EXPECT_EQ(program.exit_poll, 150ms);
}

TEST(RunStartAttempts, TheDefaultWaitAfterAnAttemptLasts8s) {
  // One attempt that exits at once, a console that never answers: the wait
  // polls for the whole 8 s (only longer on a loaded machine), with the
  // 250 ms pause between polls (33 polls, fewer under load; 2 s would give 5).
  const std::vector<StartAttempt> attempts{StartAttempt{"quick", "true", {}, {}, 10s}};
  // Records when each poll begins, which allows both the total wait and the pauses to be checked.
  std::vector<std::chrono::steady_clock::time_point> polls;
  const auto start = std::chrono::steady_clock::now();
  run_start_attempts(
      attempts,
      [&] {
        polls.push_back(std::chrono::steady_clock::now());
        return false;
      },
      AutostartTiming{}, [](const std::string&) {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_FALSE(polls.empty());
  // The last poll has to fall at or after the 8 s mark, so a console that answers just before the
  // end is still noticed.
  EXPECT_GE(polls.back() - start, 8s);
  // 8 s at 250 ms makes 32 pauses and 33 polls. The upper bound leaves one to spare; the lower one
  // tolerates a slow machine and still rules out a 2 s wait.
  EXPECT_GE(polls.size(), 12u);
  EXPECT_LE(polls.size(), 34u);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - 1], 250ms) << "poll " << i;
  }
}

TEST(RunStartAttempt, GetsOnlyTheStandardDescriptors) {
  TempDir dir;
  const fs::path listing = dir / "fds";
  // Left open across exec here, as a library of the console may leave them.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  // F_DUPFD returns the lowest free descriptor from 300 upwards, without close-on-exec. One low
  // and one high number show that closing is not limited to the first few descriptors.
  const int high = ::fcntl(low, F_DUPFD, 300);
  const StartAttempt attempt{
      "listing", "sh", {"-c", "ls -l /proc/self/fd/ > " + listing.string()}, {}, 20s};
  const auto outcome = run_start_attempt(attempt);
  ::close(low);
  ::close(high);
  // Checked after both descriptors are closed, so a failed attempt does not leak them into later
  // tests.
  ASSERT_TRUE(outcome.succeeded) << outcome.failure;
  const std::string text = kelv::testing::read_file(listing);
  EXPECT_EQ(kelv::testing::listed_descriptors(text), (std::set<int>{0, 1, 2})) << text;
}

// A failed exec has to surface as the system's error text (ENOENT is 2), not as an exit status of
// a child that never became the program.
TEST(RunStartAttempt, ProgramThatCannotStart) {
  StartAttempt attempt{"kelvm", "kelvm-not-installed-anywhere", {}, {}, 1s};
  const auto outcome = run_start_attempt(attempt);
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.failure, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelv::console
