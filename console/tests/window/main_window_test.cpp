// The real console under Xvfb: its window, the built-in connecting page and
// the switch to the web console, against the backend stand-in on port 1235.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/backend_standin.hpp"
#include "support/http_test_server.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

constexpr const char* kAccent = "#0b6fad";
// The primary button alone is some 80 x 38 pixels of the accent colour.
constexpr long kAccentPixels = 1500;

std::string unused_port_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(unused_local_port()) + path;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

class MainWindow : public WindowTest {
 protected:
  // Screenshots until one holds the primary button's accent colour.
  ::testing::AssertionResult connecting_page_painted(const std::filesystem::path& png) {
    long accent = 0;
    if (poll_until(
            [&] {
              accent = screenshot_colour_count(display_.name(), png, kAccent);
              return accent >= kAccentPixels;
            },
            30s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "accent pixels: " << accent << " in " << png;
  }
};

TEST_F(MainWindow, TitleSizeAndMinimumSizeAsTheXServerSeesThem) {
  start_console();
  const std::string window = main_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window_name(display_.name(), window), "Lirune.Ai管家");
  const auto initial = window_geometry(display_.name(), window);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->width, 1440);
  EXPECT_EQ(initial->height, 920);

  run_tool(display_.name(), {"xdotool", "windowsize", window, "800", "500"});
  std::optional<Geometry> after;
  // Without a window manager GTK itself brings the window back to its minimum.
  EXPECT_TRUE(poll_until(
      [&] {
        after = window_geometry(display_.name(), window);
        return after && after->width == 1080 && after->height == 720;
      },
      kReacts))
      << "size after shrinking: " << (after ? after->width : 0) << "x"
      << (after ? after->height : 0);
}

TEST_F(MainWindow, ConnectingPagePaintsWhileTheBackendIsDown) {
  start_console();
  ASSERT_FALSE(main_window().empty());
  EXPECT_TRUE(connecting_page_painted(dir_ / "connecting.png"));
}

TEST_F(MainWindow, ConnectingPageComesFirstEvenWhenTheBackendIsUp) {
  // The backend accepts connections from the start; its 503 keeps the page's
  // own probe from switching, so the switch seen is the connect thread's.
  BackendStandIn backend(503);
  // Padded and without the marker: the connect thread trims and marks it.
  start_console({{"KELVMANAGER_CONSOLE_URL", "  http://127.0.0.1:1235/console \t"}});
  ASSERT_TRUE(backend.wait_for_target("/console?desktop=1", kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  const auto requests = backend.requests();
  ASSERT_FALSE(requests.empty());
  // The built-in page had the health address asked before anything switched:
  // by the program itself, not by a page (no origin, no cookie, nothing of
  // the web view's).
  EXPECT_EQ(requests.front().target, "/health");
  EXPECT_EQ(requests.front().method, "GET");
  for (const char* name : {"Origin", "Cookie", "Sec-Fetch-Site", "User-Agent"}) {
    EXPECT_EQ(requests.front().header(name), "") << name << " in\n" << requests.front().raw_head;
  }
  // The web console finds no native bridge of the program.
  EXPECT_TRUE(poll_until(
      [&] {
        const auto all = backend.targets();
        return std::any_of(all.begin(), all.end(), [](const std::string& t) {
          return starts_with(t, "/report?webkit=undefined");
        });
      },
      kReacts))
      << joined(backend.targets());
  for (const auto& target : backend.targets()) {
    if (starts_with(target, "/report")) {
      EXPECT_TRUE(starts_with(target, "/report?webkit=undefined")) << target;
    }
  }
}

TEST_F(MainWindow, PageSwitchesByItselfOnHealthyAnswerWithoutCorsHeader) {
  BackendStandIn backend(200);
  // The connect thread waits on a closed port and never navigates.
  start_console({{"KELVMANAGER_CONSOLE_URL", unused_port_url("/console")}});
  EXPECT_TRUE(backend.wait_for_target("/?desktop=1", kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  EXPECT_EQ(backend.count_of("/console?desktop=1"), 0u);
}

TEST_F(MainWindow, PageKeepsProbingOnServiceUnavailableThenSwitches) {
  BackendStandIn backend(503);
  start_console({{"KELVMANAGER_CONSOLE_URL", unused_port_url("/console")}});
  ASSERT_TRUE(poll_until([&] { return backend.count_of("/health") >= 3; }, kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  EXPECT_EQ(backend.count_of("/?desktop=1"), 0u) << "a 503 must not open the console";
  backend.set_health_status(200);
  EXPECT_TRUE(backend.wait_for_target("/?desktop=1", kReacts)) << joined(backend.targets());
}

TEST_F(MainWindow, SwitchesOnceTheBackendComesUp) {
  const auto started = std::chrono::steady_clock::now();
  start_console();
  ASSERT_FALSE(main_window().empty());
  ASSERT_TRUE(connecting_page_painted(dir_ / "before-backend.png"));
  std::this_thread::sleep_until(started + 3s);
  BackendStandIn backend(200);
  // Whichever switches first (the page's probe or the connect thread); the
  // leave of the built-in page starts a new web process, slow when loaded.
  EXPECT_TRUE(backend.wait_for_target("/?desktop=1", kWindowAppears)) << joined(backend.targets());
}

TEST_F(MainWindow, InvalidUtf8ConsoleUrlFallsBackToTheDefault) {
  // 503 keeps the page itself from switching: only the connect thread moves.
  BackendStandIn backend(503);
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/console\xff\xfe"}});
  EXPECT_TRUE(backend.wait_for_target("/?desktop=1", kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  for (const auto& target : backend.targets()) EXPECT_FALSE(starts_with(target, "/console"));
}

TEST_F(MainWindow, WebKitHelpersSeeTheDmabufRendererDisabled) {
  start_console({{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}});
  ASSERT_FALSE(main_window().empty());
  std::vector<pid_t> children;
  ASSERT_TRUE(poll_until(
      [&] {
        children = child_processes(console_.pid());
        return children.size() >= 2;
      },
      20s));
  for (pid_t child : children) {
    std::string value = "(unset)";
    for (const auto& [name, v] : process_environment(child)) {
      if (name == "WEBKIT_DISABLE_DMABUF_RENDERER") value = v;
    }
    EXPECT_EQ(value, "1") << "child " << child;
  }
}

// A page on another loopback address that tries to read a local service's
// "/health" across origins and reports, to its own server, what it got.
std::string reading_page(const std::string& health_url) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>reader</title></head>"
         "<body>reader<script>"
         "fetch('" + health_url + "', {cache: 'no-store'})"
         ".then(function (r) { return r.text(); })"
         ".then(function (t) { fetch('/report?read=' + encodeURIComponent(t)); },"
         "      function () { fetch('/report?blocked=1'); });"
         "</script></body></html>";
}

TEST_F(MainWindow, OnlyTheBuiltInPageMayReadTheHealthAnswer) {
  // Another local service, whose answer carries no CORS header.
  HttpTestServer other([](const HttpRequest&) { return HttpReply::text(200, "secret"); });
  const std::string health = other.url("/health");
  HttpTestServerOptions on_two;
  on_two.host = "127.0.0.2";
  HttpTestServer reader(
      [health](const HttpRequest& request) {
        if (request.path == "/report") return HttpReply::empty(204);
        return HttpReply::text(200, reading_page(health), "text/html; charset=utf-8");
      },
      on_two);
  // The built-in page's own probe switches the window to the console, whose
  // page sends it on to the reader.
  BackendStandIn backend(200);
  backend.set_page("/", "<!doctype html><html><body><script>location.replace('" +
                            reader.url("/reader") + "');</script></body></html>");
  start_console({{"KELVMANAGER_CONSOLE_URL", unused_port_url("/console")}});
  ASSERT_TRUE(backend.wait_for_target("/?desktop=1", kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  std::vector<std::string> reports;
  EXPECT_TRUE(poll_until(
      [&] {
        reports.clear();
        for (const auto& request : reader.requests()) {
          if (request.path == "/report") reports.push_back(request.target);
        }
        return !reports.empty();
      },
      30s))
      << console_.stderr_text();
  EXPECT_EQ(reports, std::vector<std::string>{"/report?blocked=1"}) << console_.stderr_text();
}

// The console page, on its first load in this window: reports the history's
// length, tries to go back, reports that it is still there, then opens the
// built-in page again; on a later load it reports the length once more.
constexpr const char* kHistoryConsolePage =
    "<!doctype html><html><body>console<script>"
    "if (!sessionStorage.getItem('seen')) {"
    "  sessionStorage.setItem('seen', '1');"
    "  fetch('/report?history=' + history.length).then(function () {"
    "    history.back();"
    "    setTimeout(function () {"
    "      fetch('/report?still=1').then(function () {"
    "        location.href = 'kelvmanager://app/index.html';"
    "      });"
    "    }, 1500);"
    "  });"
    "} else {"
    "  fetch('/report?again=' + history.length);"
    "}"
    "</script></body></html>";

TEST_F(MainWindow, TheSwitchLeavesNoConnectingPageInTheHistoryAndAReturnSwitchesAtOnce) {
  BackendStandIn backend(200);
  backend.set_page("/", kHistoryConsolePage);
  // The connect thread waits on a closed port: every switch is the page's.
  start_console({{"KELVMANAGER_CONSOLE_URL", unused_port_url("/console")}});
  ASSERT_TRUE(backend.wait_for_target("/report?again=2", kWindowAppears))
      << joined(backend.targets()) << console_.stderr_text();
  const auto targets = backend.targets();
  // The page replaced itself: the console's first page is the only entry,
  // and going back leaves it where it is.
  const auto history = std::find(targets.begin(), targets.end(), "/report?history=1");
  ASSERT_NE(history, targets.end()) << joined(targets);
  const auto still = std::find(history, targets.end(), "/report?still=1");
  ASSERT_NE(still, targets.end()) << joined(targets);
  EXPECT_EQ(std::count(history, still, "/?desktop=1"), 0) << joined(targets);
  // Back on the built-in page, its first probe of the healthy backend
  // switched the window again.
  const auto again = std::find(still, targets.end(), "/?desktop=1");
  ASSERT_NE(again, targets.end()) << joined(targets);
  EXPECT_EQ(std::count(still, again, "/health"), 1) << joined(targets);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/?desktop=1"), 2) << joined(targets);
}

// A window opened by the console page on 127.0.0.2: it reads another local
// service's "/health" every 300 ms and reports each outcome; after its third
// read it sends the console window back to the built-in page.
std::string popup_reader_page(const std::string& health_url) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>popup</title></head>"
         "<body>popup<script>"
         "var n = 0;"
         "function read() {"
         "  fetch('" + health_url + "', {cache: 'no-store'})"
         "  .then(function (r) { return r.text(); })"
         "  .then(function (t) { return 'read=' + encodeURIComponent(t); },"
         "        function () { return 'blocked=1'; })"
         "  .then(function (what) {"
         "    n += 1;"
         "    return fetch('/report?' + what + '&n=' + n);"
         "  })"
         "  .then(function () {"
         "    if (n === 3 && window.opener) window.opener.location = 'kelvmanager://app/index.html';"
         "    setTimeout(read, 300);"
         "  });"
         "}"
         "read();"
         "</script></body></html>";
}

TEST_F(MainWindow, APopupOfTheConsoleNeverReadsALocalHealthAnswer) {
  HttpTestServer other([](const HttpRequest&) { return HttpReply::text(200, "secret"); });
  HttpTestServerOptions on_two;
  on_two.host = "127.0.0.2";
  const std::string health = other.url("/health");
  HttpTestServer popup(
      [health](const HttpRequest& request) {
        if (request.path == "/report") return HttpReply::empty(204);
        return HttpReply::text(200, popup_reader_page(health), "text/html; charset=utf-8");
      },
      on_two);
  BackendStandIn backend(200);
  backend.set_page("/", "<!doctype html><html><body>console<script>"
                        "if (!sessionStorage.getItem('opened')) {"
                        "  sessionStorage.setItem('opened', '1');"
                        "  window.open('" + popup.url("/popup") + "', 'popup');"
                        "}</script></body></html>");
  start_console({{"KELVMANAGER_CONSOLE_URL", unused_port_url("/console")}});
  auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& request : popup.requests()) {
      if (request.path == "/report") out.push_back(request.target);
    }
    return out;
  };
  // The popup sent the console window back to the built-in page, whose probe
  // switched it to the console again.
  ASSERT_TRUE(poll_until([&] { return backend.count_of("/?desktop=1") >= 2; }, kWindowAppears))
      << joined(backend.targets()) << joined(reports()) << console_.stderr_text();
  // Three more reads after that, from a popup that is still there.
  const std::size_t then = reports().size();
  EXPECT_TRUE(poll_until([&] { return reports().size() >= then + 3; }, kReacts))
      << joined(reports()) << console_.stderr_text();
  const auto all = reports();
  ASSERT_GE(all.size(), 3u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], "/report?blocked=1&n=" + std::to_string(i + 1));
  }
}

TEST(ConsoleStart, WithoutDisplayExitsWith101AndSaysWhy) {
  TempDir dir;
  ConsoleProcess console;
  console.start(":65431", dir.path(), {});
  const auto code = console.wait_exit(30s);
  ASSERT_TRUE(code) << console.stderr_text();
  EXPECT_EQ(*code, 101);
  EXPECT_TRUE(console.wait_for_stderr("failed to run Lirune Ai Manager", kReacts))
      << console.stderr_text();
}

}  // namespace
}  // namespace kelv::testing
