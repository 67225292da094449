// Docs addresses of the web console go to xdg-open (a double first on PATH),
// from navigations and new-window requests alike; other new windows open as
// windows of their own.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/backend_standin.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

// After load: a docs navigation, a docs window and a plain window; then the
// page reports where it still is.
constexpr const char* kLinksPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>links</title></head><body>links"
    "<script>window.addEventListener('load', function () {"
    "  location.href = '/docs/api?x=1';"
    "  window.open('/docs');"
    "  window.open('/other');"
    "  setTimeout(function () {"
    "    fetch('/report?still=' + encodeURIComponent(location.pathname + location.search));"
    "  }, 1500);"
    "});</script></body></html>";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path != nullptr ? path : "", ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return ::access(("/usr/bin/" + program).c_str(), X_OK) == 0 ||
         ::access(("/bin/" + program).c_str(), X_OK) == 0;
}

class LinkRouting : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    backend_.set_page("/links", kLinksPage);
  }

  std::vector<std::string> xdg_open_arguments() const {
    std::vector<std::string> args;
    for (const auto& line : split_lines(read_state("calls.log"))) {
      const auto fields = split(line, '\t');
      if (fields.size() > 1 && fields[0] == "xdg-open") args.push_back(fields[1]);
    }
    return args;
  }

  bool reported_still_on_links_page() const {
    const auto targets = backend_.targets();
    return std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
      return starts_with(t, "/report?still=%2Flinks%3Fdesktop%3D1");
    });
  }

  void expect_no_docs_request() const {
    for (const auto& target : backend_.targets()) {
      EXPECT_FALSE(starts_with(target, "/docs")) << target;
    }
  }

  // 503 keeps the built-in page from switching: the connect thread opens /links.
  BackendStandIn backend_{503};
};

TEST_F(LinkRouting, DocsGoToTheBrowserAndOtherWindowsOpenInTheProgram) {
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/links"},
                 {"FAKE_CONSOLE_STATE", state_.string()}},
                {fakes_dir() + "/console"});
  ASSERT_TRUE(poll_until([&] { return reported_still_on_links_page(); }, kWindowAppears))
      << console_.stderr_text();
  std::vector<std::string> args;
  EXPECT_TRUE(poll_until(
      [&] {
        args = xdg_open_arguments();
        return args.size() >= 2;
      },
      10s));
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"http://127.0.0.1:1235/docs",
                                            "http://127.0.0.1:1235/docs/api?x=1"}));
  expect_no_docs_request();
  // The plain window.open got a window of its own that loaded its page.
  EXPECT_TRUE(backend_.wait_for_target("/other", 10s));
  EXPECT_TRUE(poll_until([&] { return find_windows(display_.name(), console_.pid()).size() == 2; }, 10s));
  // Each finished xdg-open was reaped: no zombie is left behind.
  EXPECT_TRUE(poll_until(
      [&] {
        for (pid_t child : child_processes(console_.pid())) {
          if (process_state(child) == 'Z') return false;
        }
        return true;
      },
      10s));
  EXPECT_EQ(console_.stderr_text().find("failed to open external URL"), std::string::npos);
}

TEST_F(LinkRouting, WithoutXdgOpenTheLineIsWrittenAndTheNavigationStillBlocked) {
  if (on_path("xdg-open")) GTEST_SKIP() << "xdg-open is installed on this machine";
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/links"}});
  ASSERT_TRUE(poll_until([&] { return reported_still_on_links_page(); }, kWindowAppears))
      << console_.stderr_text();
  EXPECT_TRUE(console_.wait_for_stderr(
      "failed to open external URL: No such file or directory (os error 2)", 5s))
      << console_.stderr_text();
  expect_no_docs_request();
}

}  // namespace
}  // namespace kelv::testing
