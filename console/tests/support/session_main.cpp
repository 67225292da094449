// The main of the window tests: the test program runs itself again inside
// dbus-run-session, so that the console, its WebKit helpers and the test (for
// the tray's watcher) share one private session bus that dies with the test.
// Before that it takes a network of its own, so that the backend stand-in on
// 127.0.0.1:1235 is the only server the console under test can reach there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_standin.hpp"
#include "support/private_network.hpp"

namespace {

constexpr const char* kInsideSession = "KELV_CONSOLE_TEST_SESSION";

bool only_lists_tests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // What the console reads must come from each test alone.
  for (const char* name : {"KELVMANAGER_CONSOLE_URL", "KELVMANAGER_DESKTOP_AUTOSTART",
                           "KELVMANAGER_BACKEND_START_CMD", "WEBKIT_DISABLE_DMABUF_RENDERER",
                           "WAYLAND_DISPLAY"}) {
    ::unsetenv(name);
  }
  if (std::getenv(kInsideSession) == nullptr && !only_lists_tests(argc, argv)) {
    std::string why;
    if (!kelv::testing::enter_private_network(why)) {
      const std::string taken = kelv::testing::loopback_port_taken(kelv::testing::kConsolePort);
      if (!taken.empty()) {
        std::fprintf(stderr, "console window tests: %s (%s)\n", taken.c_str(), why.c_str());
        return 1;
      }
    }
  }
  if (std::getenv(kInsideSession) == nullptr && !only_lists_tests(argc, argv) &&
      ::access("/usr/bin/dbus-run-session", X_OK) == 0) {
    ::setenv(kInsideSession, "1", 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>("dbus-run-session"));
    args.push_back(const_cast<char*>("--"));
    static std::string self = "/proc/self/exe";
    char resolved[4096];
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n > 0) {
      resolved[n] = '\0';
      self = resolved;
    }
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/usr/bin/dbus-run-session", args.data());
    // Could not run it: go on without a private bus (tests that need one skip).
    ::unsetenv(kInsideSession);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
