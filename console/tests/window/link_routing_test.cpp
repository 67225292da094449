// Docs addresses of the web console go to xdg-open (a double first on PATH),
// from the main frame's navigations and new-window requests alike, before
// anything is sent to any server; a frame's own loads stay in the frame; other
// new windows open as windows of their own. Every test reads the requests of
// every server its pages use and counts every docs path there.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/backend_standin.hpp"
#include "support/http_test_server.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

bool is_docs_path(const std::string& path) {
  return path == "/docs" || starts_with(path, "/docs/");
}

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

// A docs page embedded in a frame (it reports its own address once loaded),
// under a link that covers the whole window.
constexpr const char* kFramesPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>frames</title></head>"
    "<body style=\"margin:0\"><iframe src=\"/docs/embedded-help\"></iframe>"
    "<a id=\"help\" href=\"/docs/help\" style=\"position:fixed;left:0;top:0;width:100%;"
    "height:100%;z-index:1;display:block\">help</a></body></html>";

class LinkRouting : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    backend_.set_page("/links", kLinksPage);
    backend_.set_page("/frames", kFramesPage);
  }

  // The console at `url`, with the xdg-open double first on its search path.
  void start_console_with_doubles(const std::string& url) {
    start_console({{"KELVMANAGER_CONSOLE_URL", url}, {"FAKE_CONSOLE_STATE", state_.string()}},
                  {fakes_dir() + "/console"});
  }

  std::vector<std::string> xdg_open_arguments() const {
    std::vector<std::string> args;
    for (const auto& line : split_lines(read_state("calls.log"))) {
      const auto fields = split(line, '\t');
      if (fields.size() > 1 && fields[0] == "xdg-open") args.push_back(fields[1]);
    }
    return args;
  }

  std::string seen_targets() const {
    std::string out;
    for (const auto& target : backend_.targets()) out += target + "\n";
    return out;
  }

  bool reported_still_on_links_page() const {
    const auto targets = backend_.targets();
    return std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
      return starts_with(t, "/report?still=%2Flinks%3Fdesktop%3D1");
    });
  }

  // "METHOD target" of every request for a docs path that the backend or one
  // of `others` got.
  std::vector<std::string> docs_requests(
      std::initializer_list<const HttpTestServer*> others = {}) const {
    std::vector<HttpRequest> all = backend_.requests();
    for (const HttpTestServer* server : others) {
      const auto more = server->requests();
      all.insert(all.end(), more.begin(), more.end());
    }
    std::vector<std::string> out;
    for (const auto& request : all) {
      if (is_docs_path(request.path)) out.push_back(request.method + " " + request.target);
    }
    return out;
  }

  std::size_t alive_reports() const {
    std::size_t n = 0;
    for (const auto& target : backend_.targets())
      n += starts_with(target, "/report?alive=") ? 1 : 0;
    return n;
  }

  // The main window's page goes on running: three more of its reports.
  ::testing::AssertionResult page_stays_live() const {
    const std::size_t before = alive_reports();
    if (poll_until([&] { return alive_reports() >= before + 3; }, kReacts)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the page stopped reporting:\n" << seen_targets();
  }

  // A real click in the middle of the main window.
  void click_in_the_window() {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    run_tool(display_.name(), {"xdotool", "mousemove", "--window", window, "400", "300"});
    run_tool(display_.name(), {"xdotool", "click", "1"});
  }

  // A docs page shown in a window would report its own address.
  void expect_no_docs_page_shown() const {
    for (const auto& target : backend_.targets()) {
      EXPECT_FALSE(starts_with(target, "/report?") && contains(target, "at=%2Fdocs")) << target;
    }
  }

  // 503 keeps the built-in page from switching: the connect thread opens /links.
  BackendStandIn backend_{503};
};

TEST_F(LinkRouting, DocsGoToTheBrowserAndOtherWindowsOpenInTheProgram) {
  start_console_with_doubles("http://127.0.0.1:1235/links");
  ASSERT_TRUE(poll_until([&] { return reported_still_on_links_page(); }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  std::vector<std::string> args;
  EXPECT_TRUE(poll_until(
      [&] {
        args = xdg_open_arguments();
        return args.size() >= 2;
      },
      kReacts));
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"http://127.0.0.1:1235/docs",
                                            "http://127.0.0.1:1235/docs/api?x=1"}));
  expect_no_docs_page_shown();
  // The navigation and the new window are decided before anything is sent.
  EXPECT_EQ(docs_requests(), std::vector<std::string>{});
  // The plain window.open got a window of its own that loaded its page.
  EXPECT_TRUE(backend_.wait_for_target("/other", kReacts));
  EXPECT_TRUE(poll_until([&] { return find_windows(display_.name(), console_.pid()).size() == 2; }, kReacts));
  // Each finished xdg-open was reaped: no zombie is left behind.
  EXPECT_TRUE(poll_until(
      [&] {
        for (pid_t child : child_processes(console_.pid())) {
          if (process_state(child) == 'Z') return false;
        }
        return true;
      },
      kReacts));
  EXPECT_EQ(console_.stderr_text().find("failed to open external URL"), std::string::npos);
}

TEST_F(LinkRouting, ADocsPageInAFrameLoadsThereAndOnlyTheClickedLinkGoesToTheBrowser) {
  start_console_with_doubles("http://127.0.0.1:1235/frames");
  // The frame's own page loaded as any frame would: it reports its address.
  ASSERT_TRUE(poll_until(
      [&] {
        const auto targets = backend_.targets();
        return std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
          return starts_with(t, "/report?") && contains(t, "at=%2Fdocs%2Fembedded-help");
        });
      },
      kWindowAppears))
      << console_.stderr_text();
  EXPECT_EQ(docs_requests(), std::vector<std::string>{"GET /docs/embedded-help"});
  EXPECT_TRUE(xdg_open_arguments().empty()) << read_state("calls.log");

  // A real click on the link, in the middle of the window.
  click_in_the_window();
  std::vector<std::string> args;
  EXPECT_TRUE(poll_until(
      [&] {
        args = xdg_open_arguments();
        return !args.empty();
      },
      20s))
      << console_.stderr_text();
  EXPECT_EQ(args, std::vector<std::string>{"http://127.0.0.1:1235/docs/help"});
  // Handed over at the click: nothing of it reached the server.
  EXPECT_EQ(docs_requests(), std::vector<std::string>{"GET /docs/embedded-help"});
  for (const auto& target : backend_.targets()) {
    EXPECT_FALSE(contains(target, "at=%2Fdocs%2Fhelp")) << "shown in the window: " << target;
  }
}

// A page that counts its own life on the server ("/report?alive=N" every
// 200 ms), sends itself to `target` on a server that never answers its docs
// pages, and is covered by a form that posts to the console's docs.
std::string live_page_with(const std::string& body, const std::string& on_load) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>live</title></head>"
         "<body style=\"margin:0\">" +
         body +
         "<script>"
         "var alive = 0;"
         "setInterval(function () { alive += 1; fetch('/report?alive=' + alive); }, 200);"
         "window.addEventListener('load', function () { " +
         on_load +
         " });"
         "</script></body></html>";
}

std::string live_page(const std::string& target) {
  return live_page_with(
      "<form method=\"post\" action=\"/docs/submit\"><input type=\"hidden\" name=\"secret\" "
      "value=\"body\"><button type=\"submit\" style=\"position:fixed;left:0;top:0;width:100%;"
      "height:100%\">send</button></form>",
      "location.href = '" + target + "';");
}

struct ScriptDocsCase {
  const char* name;
  const char* path;  // where the page's script goes on the server that never answers
};
void PrintTo(const ScriptDocsCase& c, std::ostream* out) { *out << c.name; }

class ScriptAndFormToDocs : public LinkRouting,
                            public ::testing::WithParamInterface<ScriptDocsCase> {};

TEST_P(ScriptAndFormToDocs, AreHandedOverAndThePageStaysLive) {
  // Its docs pages never answer; "/go" redirects to one of them.
  HttpTestServer silent([](const HttpRequest& request) {
    if (request.path == "/go") return HttpReply::empty(302).with_header("Location", "/docs/slow");
    return HttpReply::silence();
  });
  const std::string silent_docs = silent.url("/docs/slow");
  backend_.set_page("/live", live_page(silent.url(GetParam().path)));
  start_console_with_doubles("http://127.0.0.1:1235/live");
  // The script's docs address, whose server never answers, is handed over
  // (when the server first redirects there, as the redirect is followed),
  // and the page goes on living.
  ASSERT_TRUE(poll_until([&] { return xdg_open_arguments().size() == 1; }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{silent_docs});
  EXPECT_TRUE(page_stays_live());

  // A real click on the form: handed over at once, its body sent nowhere.
  click_in_the_window();
  ASSERT_TRUE(poll_until([&] { return xdg_open_arguments().size() == 2; }, kReacts))
      << read_state("calls.log") << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments()[1], "http://127.0.0.1:1235/docs/submit");
  EXPECT_TRUE(page_stays_live());
  // Neither the script's address nor the form's body reached a server.
  EXPECT_EQ(docs_requests({&silent}), std::vector<std::string>{});
  // Nothing handed over twice, nothing handed over late.
  EXPECT_EQ(xdg_open_arguments().size(), 2u) << read_state("calls.log");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptAndFormToDocs,
                         ::testing::Values(ScriptDocsCase{"Direct", "/docs/slow"},
                                           ScriptDocsCase{"ThroughARedirect", "/go"}),
                         [](const ::testing::TestParamInfo<ScriptDocsCase>& docs_case) {
                           return std::string(docs_case.param.name);
                         });

// A second origin the pages use: "/go" redirects into its docs, its docs
// pages (and every other page) are the reporting console page.
HttpReply other_origin_reply(const HttpRequest& request) {
  if (request.path == "/go")
    return HttpReply::empty(302).with_header("Location", "/docs/redirected");
  if (request.path == "/report") return HttpReply::empty(204);
  return HttpReply::text(200, reporting_console_page(), "text/html; charset=utf-8");
}

// "@BACKEND@" and "@OTHER@" in a case's text stand for the two origins.
std::string with_origins(std::string text, const HttpTestServer& other) {
  const std::pair<std::string, std::string> names[] = {{"@BACKEND@", "http://127.0.0.1:1235"},
                                                       {"@OTHER@", other.base_url()}};
  for (const auto& [name, origin] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), origin);
    }
  }
  return text;
}

// Navigations of the main window, or of a window it opens, that no user
// action started.
struct UnaskedDocsCase {
  const char* name;
  const char* on_load;      // the page's script once it has loaded
  const char* handed_over;  // the one address xdg-open gets
};
void PrintTo(const UnaskedDocsCase& c, std::ostream* out) {
  *out << c.name;
}

class UnaskedDocsNavigation : public LinkRouting,
                              public ::testing::WithParamInterface<UnaskedDocsCase> {};

TEST_P(UnaskedDocsNavigation, IsHandedOverBeforeAnythingIsSentAndNoWindowStays) {
  HttpTestServer other(other_origin_reply);
  backend_.set_page("/live", live_page_with("live", with_origins(GetParam().on_load, other)));
  // A frame of the page's own origin that moves the whole window.
  backend_.set_page("/frame-top",
                    "<!doctype html><html><body>frame<script>"
                    "top.location.href = '/docs/from-frame';</script></body></html>");
  start_console_with_doubles("http://127.0.0.1:1235/live");
  ASSERT_TRUE(poll_until([&] { return !xdg_open_arguments().empty(); }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(),
            std::vector<std::string>{with_origins(GetParam().handed_over, other)});
  EXPECT_TRUE(page_stays_live());
  EXPECT_EQ(docs_requests({&other}), std::vector<std::string>{});
  // A window opened for an address that went to the browser is gone again.
  EXPECT_TRUE(poll_until([&] { return find_windows(display_.name(), console_.pid()).size() == 1; },
                         kReacts))
      << find_windows(display_.name(), console_.pid()).size() << " windows";
  EXPECT_EQ(xdg_open_arguments().size(), 1u) << read_state("calls.log");
  EXPECT_EQ(console_.stderr_text().find("failed to open external URL"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnaskedDocsNavigation,
    ::testing::Values(
        UnaskedDocsCase{"ScriptSetsLocation", "location.href = '/docs/api?x=1';",
                        "@BACKEND@/docs/api?x=1"},
        UnaskedDocsCase{"ScriptAssignsAnotherOrigin", "location.assign('@OTHER@/docs/assigned');",
                        "@OTHER@/docs/assigned"},
        UnaskedDocsCase{"FrameSetsTopLocation",
                        "var f = document.createElement('iframe'); f.src = '/frame-top';"
                        " document.body.appendChild(f);",
                        "@BACKEND@/docs/from-frame"},
        UnaskedDocsCase{"RedirectIntoDocs", "location.href = '@OTHER@/go';",
                        "@OTHER@/docs/redirected"},
        UnaskedDocsCase{"PopupMovedToDocs",
                        "var w = window.open(''); w.location.href = '@BACKEND@/docs/popup';",
                        "@BACKEND@/docs/popup"},
        UnaskedDocsCase{"PopupRedirectedIntoDocs", "window.open('@OTHER@/go');",
                        "@OTHER@/docs/redirected"}),
    [](const ::testing::TestParamInfo<UnaskedDocsCase>& docs_case) {
      return std::string(docs_case.param.name);
    });

// The path of a request target, also when it is a proxy's absolute form.
std::string path_of_target(const std::string& target) {
  std::string path = target;
  if (const auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find_first_of("?#"));
}

// A console that is not on this machine, served over plain http (an origin
// WebKit puts no fetch metadata on): reached through a proxy on 127.0.0.1
// that answers for it, so nothing leaves this machine. Its "/go" redirects
// into its docs.
TEST_F(LinkRouting, ARedirectIntoDocsOfAPlainHttpRemoteOriginIsHandedOverAndThePageStays) {
  HttpTestServer proxy([](const HttpRequest& request) {
    const std::string path = path_of_target(request.target);
    if (path == "/go") return HttpReply::empty(302).with_header("Location", "/docs/redirected");
    return HttpReply::text(200, reporting_console_page(), "text/html; charset=utf-8");
  });
  const std::string remote = "http://192.0.2.1";
  backend_.set_page("/live", live_page_with("live", "location.href = '" + remote + "/go';"));
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/live"},
                 {"FAKE_CONSOLE_STATE", state_.string()},
                 {"http_proxy", proxy.base_url()},
                 {"no_proxy", "127.0.0.1,localhost"}},
                {fakes_dir() + "/console"});
  ASSERT_TRUE(poll_until([&] { return !xdg_open_arguments().empty(); }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{remote + "/docs/redirected"});
  // The redirect went through the proxy, its docs address did not.
  std::vector<std::string> through_proxy;
  for (const auto& request : proxy.requests()) through_proxy.push_back(request.target);
  EXPECT_EQ(through_proxy, std::vector<std::string>{remote + "/go"});
  EXPECT_TRUE(page_stays_live());
  EXPECT_EQ(docs_requests(), std::vector<std::string>{});
  EXPECT_EQ(xdg_open_arguments().size(), 1u) << read_state("calls.log");
}

// A docs link the operator saves is a docs address all the same: it goes to
// the browser and the console saves nothing. Saved through the web view's own
// menu ("Download Linked File", the third item of a link's menu), nothing of
// it reaches the server. A link with "download" that is clicked does send its
// one request: WebKit has sent it by the time the console hears of the
// download, and tells such a link from no other at the navigation policy. A
// link whose address redirects into docs is judged by where it ended up,
// before anything is saved: its docs request has been sent by then. With and
// without the content rules (TMPDIR naming a directory that is not there).
struct SavedDocsCase {
  const char* name;
  const char* href;        // of the link, "/get-guide" redirecting to /docs/guide.pdf
  const char* attributes;  // of the link
  bool through_menu;       // saved through the menu rather than clicked
  bool its_request_sent;   // its one docs request may reach the server
  bool without_rules;
};
void PrintTo(const SavedDocsCase& c, std::ostream* out) { *out << c.name; }

class SavedDocsLink : public LinkRouting, public ::testing::WithParamInterface<SavedDocsCase> {};

TEST_P(SavedDocsLink, IsHandedOverAndNothingIsSaved) {
  const SavedDocsCase& saved = GetParam();
  backend_.set_redirect("/get-guide", "/docs/guide.pdf");
  backend_.set_page("/live",
                    live_page_with(std::string("<a href=\"") + saved.href + "\" " +
                                       saved.attributes +
                                       " style=\"position:fixed;left:0;top:0;width:100%;"
                                       "height:100%;display:block\">guide</a>",
                                   "fetch('/report?ready=main');"));
  Env env{{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/live"},
          {"FAKE_CONSOLE_STATE", state_.string()}};
  if (saved.without_rules) env.emplace_back("TMPDIR", (dir_ / "missing").string());
  start_console(env, {fakes_dir() + "/console"});
  ASSERT_TRUE(backend_.wait_for_target("/report?ready=main", kWindowAppears))
      << seen_targets() << console_.stderr_text();
  if (saved.through_menu) {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    run_tool(display_.name(), {"xdotool", "mousemove", "--window", window, "400", "300"});
    run_tool(display_.name(), {"xdotool", "click", "3"});
    // The menu is a window of the program's class (without its process id):
    // keys go to it once it is shown.
    ASSERT_TRUE(poll_until(
        [&] {
          const auto shown = run_tool(display_.name(), {"xdotool", "search", "--onlyvisible",
                                                        "--class", "kelvmanager-console"});
          return split_lines(trim_ascii(shown.out)).size() == 2;
        },
        kReacts))
        << "no menu came up";
    run_tool(display_.name(),
             {"xdotool", "key", "--delay", "200", "Down", "Down", "Down", "Return"});
  } else {
    click_in_the_window();
  }
  ASSERT_TRUE(poll_until([&] { return !xdg_open_arguments().empty(); }, kReacts))
      << seen_targets() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{"http://127.0.0.1:1235/docs/guide.pdf"});
  EXPECT_TRUE(page_stays_live());
  const auto sent = docs_requests();
  if (saved.its_request_sent && !sent.empty()) {
    EXPECT_EQ(sent, std::vector<std::string>{"GET /docs/guide.pdf"});
  } else {
    EXPECT_EQ(sent, std::vector<std::string>{});
  }
  EXPECT_EQ(xdg_open_arguments().size(), 1u) << read_state("calls.log");
  // Nothing of it was saved under the console's home.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
    EXPECT_EQ(entry.path().filename().string().find("guide"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(console_.stderr_text().find("failed to prepare the docs content rules") !=
                std::string::npos,
            saved.without_rules)
      << console_.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedDocsLink,
    ::testing::Values(
        SavedDocsCase{"ClickedDownloadLink", "/docs/guide.pdf", "download=\"guide.pdf\"", false,
                      true, false},
        SavedDocsCase{"DownloadLinkedFileOfTheMenu", "/docs/guide.pdf", "", true, false, false},
        SavedDocsCase{"ClickedDownloadLinkRedirectedIntoDocs", "/get-guide",
                      "download=\"guide.pdf\"", false, true, false},
        SavedDocsCase{"DownloadLinkedFileOfTheMenuRedirectedIntoDocs", "/get-guide", "", true,
                      true, false},
        SavedDocsCase{"ClickedDownloadLinkRedirectedIntoDocsWithoutTheRules", "/get-guide",
                      "download=\"guide.pdf\"", false, true, true},
        SavedDocsCase{"DownloadLinkedFileOfTheMenuRedirectedIntoDocsWithoutTheRules", "/get-guide",
                      "", true, true, true}),
    [](const ::testing::TestParamInfo<SavedDocsCase>& saved_case) {
      return std::string(saved_case.param.name);
    });

// WebKit compiles the content rules through the temporary directory: with
// TMPDIR naming a directory that is not there it cannot, and the console says
// so once. Every docs redirect is then decided before it is followed, also a
// redirect into the docs of a console that is not on this machine, served
// over plain http (an origin WebKit puts no fetch metadata on), reached
// through a proxy on 127.0.0.1 that answers for it: its "/go" redirects into
// its docs. The top frame's own docs GET, which the navigation policy cannot
// tell from a frame's, is decided at its response: its one request reaches
// the server and nothing of it is shown.
struct NoRulesCase {
  const char* name;
  bool console_redirects;  // the console address itself answers 302 into the remote docs
  const char* body;        // otherwise the console page: its content,
  const char* on_load;     // its script once loaded,
  bool click;              // and a real click in the middle of the window once it is ready
  const char* handed_over;
  const char* sent = nullptr;  // the one docs request that may reach the backend
};
void PrintTo(const NoRulesCase& c, std::ostream* out) { *out << c.name; }

class WithoutTheContentRules : public LinkRouting,
                               public ::testing::WithParamInterface<NoRulesCase> {};

TEST_P(WithoutTheContentRules, EveryDocsNavigationIsHandedOverBeforeAnythingIsSent) {
  const NoRulesCase& docs_case = GetParam();
  const std::string remote = "http://192.0.2.1";
  HttpTestServer proxy([](const HttpRequest& request) {
    const std::string path = path_of_target(request.target);
    if (path == "/go") return HttpReply::empty(302).with_header("Location", "/docs/redirected");
    return HttpReply::text(200, reporting_console_page(), "text/html; charset=utf-8");
  });
  HttpTestServer redirecting([remote](const HttpRequest& request) {
    if (request.path == "/go") {
      return HttpReply::empty(302).with_header("Location", remote + "/docs/landing");
    }
    return HttpReply::text(503, "starting");
  });
  auto with_remote = [&remote](std::string text) {
    for (auto at = text.find("@REMOTE@"); at != std::string::npos; at = text.find("@REMOTE@", at)) {
      text.replace(at, 8, remote);
    }
    return text;
  };
  backend_.set_page("/live", live_page_with(with_remote(docs_case.body),
                                            with_remote(docs_case.on_load) +
                                                " fetch('/report?ready=main');"));
  const std::string console_url =
      docs_case.console_redirects ? redirecting.url("/go") : "http://127.0.0.1:1235/live";
  start_console({{"KELVMANAGER_CONSOLE_URL", console_url},
                 {"FAKE_CONSOLE_STATE", state_.string()},
                 {"TMPDIR", (dir_ / "missing").string()},
                 {"http_proxy", proxy.base_url()},
                 {"no_proxy", "127.0.0.1,localhost"}},
                {fakes_dir() + "/console"});
  if (docs_case.click) {
    ASSERT_TRUE(backend_.wait_for_target("/report?ready=main", kWindowAppears))
        << seen_targets() << console_.stderr_text();
    click_in_the_window();
  }
  auto through_proxy = [&proxy] {
    std::string out;
    for (const auto& request : proxy.requests()) out += "through the proxy: " + request.target + "\n";
    return out;
  };
  ASSERT_TRUE(poll_until([&] { return !xdg_open_arguments().empty(); }, kWindowAppears))
      << seen_targets() << through_proxy() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{with_remote(docs_case.handed_over)});
  if (!docs_case.console_redirects) {
    EXPECT_TRUE(page_stays_live());
  }
  // No docs address reached the backend (but for the one GET decided at its
  // response), the proxy or the redirecting server.
  const auto sent = docs_requests({&redirecting});
  if (docs_case.sent != nullptr && !sent.empty()) {
    EXPECT_EQ(sent, std::vector<std::string>{docs_case.sent});
  } else {
    EXPECT_EQ(sent, std::vector<std::string>{});
  }
  for (const auto& request : proxy.requests()) {
    EXPECT_FALSE(is_docs_path(path_of_target(request.target))) << request.target;
  }
  expect_no_docs_page_shown();
  // A window opened for an address that went to the browser is gone again.
  EXPECT_TRUE(poll_until([&] { return find_windows(display_.name(), console_.pid()).size() == 1; },
                         kReacts))
      << find_windows(display_.name(), console_.pid()).size() << " windows";
  EXPECT_EQ(xdg_open_arguments().size(), 1u) << read_state("calls.log");
  EXPECT_NE(console_.stderr_text().find("failed to prepare the docs content rules"),
            std::string::npos)
      << console_.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutTheContentRules,
    ::testing::Values(
        NoRulesCase{"ScriptGoesToDocs", false, "live", "location.href = '/docs/api';", false,
                    "http://127.0.0.1:1235/docs/api", "GET /docs/api"},
        NoRulesCase{"FormPostsToDocs", false,
                    "<form method=\"post\" action=\"/docs/submit\"><input type=\"hidden\" "
                    "name=\"secret\" value=\"body\"><button type=\"submit\" "
                    "style=\"position:fixed;left:0;top:0;width:100%;height:100%\">send</button>"
                    "</form>",
                    "", true, "http://127.0.0.1:1235/docs/submit"},
        NoRulesCase{"ClickedLinkRedirectedIntoDocs", false,
                    "<a href=\"@REMOTE@/go\" style=\"position:fixed;left:0;top:0;width:100%;"
                    "height:100%;display:block\">go</a>",
                    "", true, "@REMOTE@/docs/redirected"},
        NoRulesCase{"ScriptRedirectedIntoDocs", false, "live", "location.href = '@REMOTE@/go';",
                    false, "@REMOTE@/docs/redirected"},
        NoRulesCase{"ConsoleAddressRedirectedIntoDocs", true, "", "", false,
                    "@REMOTE@/docs/landing"},
        NoRulesCase{"PopupRedirectedIntoDocs", false, "live", "window.open('@REMOTE@/go');", false,
                    "@REMOTE@/docs/redirected"}),
    [](const ::testing::TestParamInfo<NoRulesCase>& docs_case) {
      return std::string(docs_case.param.name);
    });

// A frame's own load of a docs page stays in that frame, whatever started it.
struct FrameLoadCase {
  const char* name;
  const char* body;        // the main page's content
  const char* click_when;  // after this report, a real click in the middle of the window
  const char* docs_path;   // the docs page the frame shows
  bool on_other;           // ... from the other origin
  bool without_rules = false;
};
void PrintTo(const FrameLoadCase& c, std::ostream* out) {
  *out << c.name;
}

class FrameOwnLoad : public LinkRouting, public ::testing::WithParamInterface<FrameLoadCase> {};

TEST_P(FrameOwnLoad, StaysInTheFrame) {
  HttpTestServer other(other_origin_reply);
  const FrameLoadCase& frame_case = GetParam();
  backend_.set_page("/framed", live_page_with(with_origins(frame_case.body, other),
                                              "fetch('/report?ready=main');"));
  backend_.set_page("/frame-link",
                    "<!doctype html><html><body style=\"margin:0\"><a href=\"/docs/frame-link\" "
                    "style=\"position:fixed;left:0;top:0;width:100%;height:100%;display:block\">"
                    "docs</a><script>fetch('/report?ready=frame');</script></body></html>");
  backend_.set_page("/frame-self",
                    "<!doctype html><html><body>frame<script>"
                    "location.href = '/docs/frame-self';</script></body></html>");
  Env env{{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/framed"},
          {"FAKE_CONSOLE_STATE", state_.string()}};
  if (frame_case.without_rules) env.emplace_back("TMPDIR", (dir_ / "missing").string());
  start_console(env, {fakes_dir() + "/console"});
  if (frame_case.click_when != nullptr) {
    ASSERT_TRUE(backend_.wait_for_target(frame_case.click_when, kWindowAppears))
        << seen_targets() << console_.stderr_text();
    click_in_the_window();
  }
  // The docs page reports its own address from inside the frame.
  const std::string report = "at=%2Fdocs%2F" + std::string(frame_case.docs_path).substr(6);
  auto reported = [&] {
    std::vector<HttpRequest> requests =
        frame_case.on_other ? other.requests() : backend_.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const HttpRequest& request) {
      return request.path == "/report" && contains(request.target, report);
    });
  };
  ASSERT_TRUE(poll_until(reported, kWindowAppears))
      << seen_targets() << read_state("calls.log") << console_.stderr_text();
  EXPECT_TRUE(page_stays_live());
  EXPECT_TRUE(xdg_open_arguments().empty()) << read_state("calls.log");
  EXPECT_EQ(docs_requests({&other}),
            std::vector<std::string>{std::string("GET ") + frame_case.docs_path});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameOwnLoad,
    ::testing::Values(
        FrameLoadCase{"ClickCreatesADocsFrame",
                      "<button style=\"position:fixed;left:0;top:0;width:100%;height:100%\" "
                      "onclick=\"var f = document.createElement('iframe'); "
                      "f.src = '/docs/clicked-frame'; document.body.appendChild(f);\">add</button>",
                      "/report?ready=main", "/docs/clicked-frame", false},
        FrameLoadCase{"LinkClickedInAFrame",
                      "<iframe src=\"/frame-link\" style=\"position:fixed;left:0;top:0;"
                      "width:100%;height:100%;border:0\"></iframe>",
                      "/report?ready=frame", "/docs/frame-link", false},
        FrameLoadCase{"FrameScriptGoesToDocs", "<iframe src=\"/frame-self\"></iframe>", nullptr,
                      "/docs/frame-self", false},
        FrameLoadCase{"FrameRedirectedIntoDocs", "<iframe src=\"@OTHER@/go\"></iframe>", nullptr,
                      "/docs/redirected", true},
        FrameLoadCase{"DocsFrameWithoutTheRules", "<iframe src=\"/docs/embedded\"></iframe>",
                      nullptr, "/docs/embedded", false, true},
        FrameLoadCase{"ClickCreatesADocsFrameWithoutTheRules",
                      "<button style=\"position:fixed;left:0;top:0;width:100%;height:100%\" "
                      "onclick=\"var f = document.createElement('iframe'); "
                      "f.src = '/docs/clicked-frame'; document.body.appendChild(f);\">add</button>",
                      "/report?ready=main", "/docs/clicked-frame", false, true},
        FrameLoadCase{"FrameScriptGoesToDocsWithoutTheRules",
                      "<iframe src=\"/frame-self\"></iframe>", nullptr, "/docs/frame-self", false,
                      true},
        FrameLoadCase{"FrameRedirectedIntoDocsWithoutTheRules",
                      "<iframe src=\"@OTHER@/go\"></iframe>", nullptr, "/docs/redirected", true,
                      true}),
    [](const ::testing::TestParamInfo<FrameLoadCase>& frame_case) {
      return std::string(frame_case.param.name);
    });

// The console address itself leads to docs: the connect thread's navigation
// is handed over before anything is sent, also after a redirect, and the
// connecting page stays and goes on probing.
struct DocsConsoleCase {
  const char* name;
  bool through_redirect;  // the address answers with a redirect into /docs
};
void PrintTo(const DocsConsoleCase& c, std::ostream* out) { *out << c.name; }

class DocsConsoleAddress : public LinkRouting,
                           public ::testing::WithParamInterface<DocsConsoleCase> {};

TEST_P(DocsConsoleAddress, IsHandedOverAndTheConnectingPageStays) {
  // Within its own origin, so that WebKit follows it in the same load.
  HttpTestServer redirecting([](const HttpRequest& request) {
    if (request.path == "/go") return HttpReply::empty(302).with_header("Location", "/docs/landing");
    return HttpReply::text(200, reporting_console_page(), "text/html; charset=utf-8");
  });
  const std::string docs = GetParam().through_redirect
                               ? redirecting.url("/docs/landing")
                               : "http://127.0.0.1:1235/docs/console?desktop=1";
  const std::string console_url =
      GetParam().through_redirect ? redirecting.url("/go") : "http://127.0.0.1:1235/docs/console";
  start_console_with_doubles(console_url);
  ASSERT_TRUE(poll_until([&] { return !xdg_open_arguments().empty(); }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{docs});
  // The backend's 503 keeps the page probing: more probes after the hand-off.
  const std::size_t probes = backend_.count_of("/health");
  EXPECT_TRUE(poll_until([&] { return backend_.count_of("/health") >= probes + 2; }, kReacts))
      << seen_targets();
  expect_no_docs_page_shown();
  EXPECT_EQ(docs_requests({&redirecting}), std::vector<std::string>{});
  EXPECT_EQ(xdg_open_arguments().size(), 1u) << read_state("calls.log");
}

INSTANTIATE_TEST_SUITE_P(Cases, DocsConsoleAddress,
                         ::testing::Values(DocsConsoleCase{"UnderDocs", false},
                                           DocsConsoleCase{"RedirectedIntoDocs", true}),
                         [](const ::testing::TestParamInfo<DocsConsoleCase>& docs_case) {
                           return std::string(docs_case.param.name);
                         });

TEST_F(LinkRouting, WithoutXdgOpenTheLineIsWrittenAndTheNavigationStillBlocked) {
  // A search path with nothing on it: whatever this machine has installed.
  const auto empty = dir_ / "empty-path";
  std::filesystem::create_directories(empty);
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:1235/links"},
                 {"PATH", empty.string()}});
  ASSERT_TRUE(poll_until([&] { return reported_still_on_links_page(); }, kWindowAppears))
      << seen_targets() << console_.stderr_text();
  EXPECT_TRUE(console_.wait_for_stderr(
      "failed to open external URL: No such file or directory (os error 2)", kReacts))
      << console_.stderr_text();
  expect_no_docs_page_shown();
  EXPECT_EQ(docs_requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelv::testing
