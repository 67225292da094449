// The built-in connecting page as the operator reads and uses it: its status
// line (copied out of the window through the clipboard), its probe counter,
// and its two buttons (pressed from the keyboard), against a backend on
// 127.0.0.1:1235 whose "/health" the test steers.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/http_test_server.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

enum class Health { Unavailable, Hanging, Healthy };

// The console's default address, steered by the test. The console page it
// serves goes back in the history the first time it is shown.
class SteeredBackend {
 public:
  SteeredBackend()
      : health_(std::make_shared<std::atomic<Health>>(Health::Unavailable)),
        console_loads_(std::make_shared<std::atomic<int>>(0)),
        server_(
            [health = health_, loads = console_loads_](const HttpRequest& request) {
              if (request.path == "/health") {
                switch (health->load()) {
                  case Health::Unavailable: return HttpReply::text(503, "starting");
                  case Health::Hanging: return HttpReply::silence();
                  case Health::Healthy: return HttpReply::text(200, "ok");
                }
              }
              if (request.path != "/") return HttpReply::empty(204);
              const bool first = loads->fetch_add(1) == 0;
              return HttpReply::text(
                  200,
                  std::string("<!doctype html><html><body>web console<script>") +
                      (first ? "setTimeout(function () { history.back(); }, 300);" : "") +
                      "</script></body></html>",
                  "text/html; charset=utf-8");
            },
            options()) {}

  void set_health(Health health) { health_->store(health); }
  std::size_t count_of(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.target == target ? 1 : 0;
    return n;
  }

 private:
  static HttpTestServerOptions options() {
    HttpTestServerOptions o;
    o.port = 1235;
    o.lifetime = std::chrono::seconds(170);
    return o;
  }
  std::shared_ptr<std::atomic<Health>> health_;
  std::shared_ptr<std::atomic<int>> console_loads_;
  HttpTestServer server_;
};

// N of the status line "正在检测服务状态…第 N 次", or 0.
int probe_count(const std::string& text) {
  const std::string head = "正在检测服务状态…第 ";
  const auto at = text.find(head);
  if (at == std::string::npos) return 0;
  const auto end = text.find(" 次", at + head.size());
  if (end == std::string::npos) return 0;
  const std::string digits = text.substr(at + head.size(), end - at - head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

class BuiltinPage : public WindowTest {
 protected:
  // The keyboard goes to the page: the window has the focus and the page
  // was clicked on its background (top left, away from the card).
  void focus_page() {
    run_tool(display_.name(), {"xdotool", "windowfocus", "--sync", window_});
    run_tool(display_.name(), {"xdotool", "mousemove", "--window", window_, "10", "10"});
    run_tool(display_.name(), {"xdotool", "click", "1"});
  }
  // Everything the page shows, selected and copied as an operator would.
  std::string page_text() {
    focus_page();
    run_tool(display_.name(), {"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
    return run_tool(display_.name(), {"xclip", "-o", "-selection", "clipboard"}).out;
  }
  ::testing::AssertionResult shows(const std::string& text) {
    std::string seen;
    if (poll_until(
            [&] {
              seen = page_text();
              return contains(seen, text);
            },
            30s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not shown: " << text << "\npage text:\n" << seen;
  }
  // Tab from the top of the page: 1 reaches "重新连接", 2 "重新检测".
  void press_button(int tabs) {
    focus_page();
    std::vector<std::string> keys{"xdotool", "key", "--delay", "100"};
    for (int i = 0; i < tabs; ++i) keys.emplace_back("Tab");
    keys.emplace_back("Return");
    run_tool(display_.name(), keys);
  }

  std::string window_;
};

TEST_F(BuiltinPage, StatusLinesCounterAndButtons) {
  // The connect thread waits on a closed port: every switch is the page's.
  start_console({{"KELVMANAGER_CONSOLE_URL",
                  "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/"}});
  window_ = main_window();
  ASSERT_FALSE(window_.empty());
  ASSERT_TRUE(shows("正在连接本机Lirune.Ai管家后端服务：http://127.0.0.1:1235/?desktop=1"));
  // Nothing listens yet.
  EXPECT_TRUE(shows("服务暂未就绪，请确认 kelvmanager.service 是否运行。"));

  SteeredBackend backend;
  EXPECT_TRUE(shows("服务已响应但状态异常：HTTP 503"));

  // A probe that gets no answer leaves its own count on the status line:
  // the probes of this load of the page, those refused before the backend
  // listened included.
  backend.set_health(Health::Hanging);
  int count = 0;
  std::string seen;
  EXPECT_TRUE(poll_until(
      [&] {
        seen = page_text();
        count = probe_count(seen);
        return backend.count_of("/health") >= 2 && count >= 2;
      },
      30s))
      << seen;
  EXPECT_TRUE(contains(seen, "正在检测服务状态…第 " + std::to_string(count) + " 次")) << seen;

  // "重新检测" loads the page again: the count starts over.
  const std::size_t before_reload = backend.count_of("/health");
  press_button(2);
  EXPECT_TRUE(poll_until([&] { return backend.count_of("/health") > before_reload; }, 30s));
  EXPECT_TRUE(shows("正在检测服务状态…第 1 次"));
  EXPECT_EQ(backend.count_of("/?desktop=1"), 0u);

  // "重新连接" opens the console while the page's probe still waits for an
  // answer. The console page goes back to the built-in page, which is still
  // in the history; it probes again, reads the healthy answer and switches
  // by itself.
  backend.set_health(Health::Healthy);
  press_button(1);
  ASSERT_TRUE(poll_until([&] { return backend.count_of("/?desktop=1") >= 1; }, 30s));
  EXPECT_TRUE(poll_until([&] { return backend.count_of("/?desktop=1") == 2; }, 30s))
      << console_.stderr_text();
}

}  // namespace
}  // namespace kelv::testing
