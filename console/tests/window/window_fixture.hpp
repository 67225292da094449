// A test with its own temp directory, HOME and Xvfb display; the console is
// started by the test and stopped before the display goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

using namespace std::chrono_literals;

// Time for the console (possibly a sanitizer build on a loaded machine) to
// show its window.
inline constexpr auto kWindowAppears = 40s;
// Time for the console to answer something the test did (an X request, a
// D-Bus call, a backend coming up): only a console that never answers uses
// it up.
inline constexpr auto kReacts = 30s;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start(dir_.path())) GTEST_SKIP() << "no X display: " << display_.failure();
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    state_ = dir_ / "state";
    std::filesystem::create_directories(state_);
  }

  // A file of the doubles' state directory (FAKE_CONSOLE_STATE), "" if absent.
  std::string read_state(const std::string& name) const {
    std::ifstream in(state_ / name);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  void start_console(const Env& env = {}, const std::vector<std::string>& path_prepend = {}) {
    console_.start(display_.name(), home_, env, path_prepend);
  }

  // The console's main window (its only visible one at first).
  std::string main_window() {
    auto window = find_window(display_.name(), console_.pid(), kWindowAppears);
    if (!window) {
      ADD_FAILURE() << "no console window; console stderr:\n" << console_.stderr_text();
      return "";
    }
    return *window;
  }

  TempDir dir_;
  XvfbDisplay display_;
  std::filesystem::path home_;
  std::filesystem::path state_;  // for the doubles of tests/fakes/console
  ConsoleProcess console_;
};

}  // namespace kelv::testing
