// The real console with its autostart on: a systemctl double first on PATH
// starts the backend stand-in, and the window switches to the console.
#include <signal.h>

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

}  // namespace
}  // namespace kelv::testing
