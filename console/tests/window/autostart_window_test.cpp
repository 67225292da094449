// The real console with its autostart on: a systemctl double first on PATH
// starts the backend stand-in, and the window switches to the console; an
// attempt still running when the console is ended goes with it.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/backend_standin.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

class AutostartWindow : public WindowTest {
 protected:
  void TearDown() override {
    console_.stop();
    const std::string pid = trim_ascii(read_state("backend.pid"));
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
};

TEST_F(AutostartWindow, UserServiceStartsTheBackendAndTheWindowSwitches) {
  // The stand-in's 503 keeps the built-in page from switching by itself.
  write_file(state_ / "systemctl-user.behaviour", "start-backend 300 503\n");
  start_console({{"KELVMANAGER_DESKTOP_AUTOSTART", "1"},
                 {"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/console"},
                 {"FAKE_CONSOLE_STATE", state_.string()}},
                {fakes_dir() + "/console"});
  EXPECT_TRUE(console_.wait_for_stderr("backend autostart attempted via systemd user service\n",
                                       kWindowAppears))
      << console_.stderr_text();
  EXPECT_TRUE(poll_until([&] { return contains(read_state("backend.log"), "GET /console?desktop=1"); },
                         20s))
      << read_state("backend.log") << console_.stderr_text();
  const auto calls = split_lines(read_state("calls.log"));
  ASSERT_EQ(calls.size(), 1u) << read_state("calls.log");
  EXPECT_EQ(calls[0],
            "systemctl-user\t--user --no-block start kelvmanager.service"
            "\tURL=http://127.0.0.1:1235/console?desktop=1\tHOST=127.0.0.1\tPORT=1235\tDMABUF=1");
  EXPECT_EQ(console_.stderr_text().find("kelvm"), std::string::npos);
}

// However the console ends, the started process and what it started itself
// end with it.
struct ConsoleEnd {
  const char* name;
  int signal_number;
};

void PrintTo(const ConsoleEnd& end, std::ostream* out) { *out << end.name; }

class AttemptEndsWithTheConsole : public WindowTest,
                                  public ::testing::WithParamInterface<ConsoleEnd> {
 protected:
  void TearDown() override {
    for (const char* name : {"attempt.pid", "child.pid"}) {
      const std::string pid = trim_ascii(read_state(name));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }
  // Gone, or a zombie nobody has reaped yet.
  static bool ended(const std::string& pid) {
    const char state = process_state(std::stoi(pid));
    return state == '?' || state == 'Z';
  }
};

TEST_P(AttemptEndsWithTheConsole, NoAttemptIsLeftRunning) {
  // A custom command that never ends by itself, with a child of its own.
  const std::string command = "echo $$ > '" + (state_ / "attempt.pid").string() +
                              "'; sleep 600 & echo $! > '" + (state_ / "child.pid").string() +
                              "'; wait";
  start_console({{"KELVMANAGER_DESKTOP_AUTOSTART", "1"},
                 {"KELVMANAGER_BACKEND_START_CMD", command},
                 {"KELVMANAGER_CONSOLE_URL",
                  "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/"}});
  std::string attempt;
  std::string child;
  ASSERT_TRUE(poll_until(
      [&] {
        attempt = trim_ascii(read_state("attempt.pid"));
        child = trim_ascii(read_state("child.pid"));
        return !attempt.empty() && !child.empty();
      },
      kWindowAppears))
      << console_.stderr_text();
  ASSERT_FALSE(ended(attempt));
  ASSERT_FALSE(ended(child));

  ASSERT_EQ(::kill(console_.pid(), GetParam().signal_number), 0);
  ASSERT_TRUE(console_.wait_exit(kReacts)) << console_.stderr_text();
  EXPECT_TRUE(poll_until([&] { return ended(attempt); }, kReacts)) << "attempt " << attempt;
  EXPECT_TRUE(poll_until([&] { return ended(child); }, kReacts)) << "its child " << child;
}

INSTANTIATE_TEST_SUITE_P(Signals, AttemptEndsWithTheConsole,
                         ::testing::Values(ConsoleEnd{"TERM", SIGTERM}, ConsoleEnd{"HUP", SIGHUP},
                                           ConsoleEnd{"KILL", SIGKILL}),
                         [](const ::testing::TestParamInfo<ConsoleEnd>& end) { return std::string(end.param.name); });

}  // namespace
}  // namespace kelv::testing
