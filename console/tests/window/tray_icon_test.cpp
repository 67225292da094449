// The console's tray icon as a status-notifier host sees it: the test's own
// watcher on the private session bus records the registration, reads the
// item's properties and clicks it.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/test_watcher.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

std::string icon_rgba() {
  std::ifstream in(console_source_dir() + "/assets/icon-32.rgba", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class TrayIcon : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    if (std::getenv("KELV_CONSOLE_TEST_SESSION") == nullptr) {
      GTEST_SKIP() << "no private session bus (dbus-run-session is missing)";
    }
  }
};

TEST_F(TrayIcon, RegistersWithTooltipAndIconAndALeftClickBringsTheWindowBack) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.ready(kReacts)) << watcher.failure();
  start_console();
  const auto service = watcher.wait_for_registration(kWindowAppears);
  ASSERT_TRUE(service) << console_.stderr_text();
  // A watcher was there from the start: nothing to tell the operator.
  EXPECT_EQ(console_.stderr_text().find("tray icon unavailable"), std::string::npos);

  GVariant* tooltip = watcher.item_property(*service, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(tooltip), "(sa(iiay)ss)");
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Lirune.Ai管家");
  g_variant_unref(tooltip);

  GVariant* pixmaps = watcher.item_property(*service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
  const std::string rgba = icon_rgba();
  ASSERT_EQ(size, 4096u);
  ASSERT_EQ(rgba.size(), 4096u);
  // ARGB in network byte order from the program's RGBA icon.
  for (std::size_t i = 0; i < size; i += 4) {
    ASSERT_EQ(argb[i], static_cast<unsigned char>(rgba[i + 3])) << "pixel " << i / 4;
    ASSERT_EQ(argb[i + 1], static_cast<unsigned char>(rgba[i])) << "pixel " << i / 4;
    ASSERT_EQ(argb[i + 2], static_cast<unsigned char>(rgba[i + 1])) << "pixel " << i / 4;
    ASSERT_EQ(argb[i + 3], static_cast<unsigned char>(rgba[i + 2])) << "pixel " << i / 4;
  }
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  GVariant* is_menu = watcher.item_property(*service, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  const std::string window = main_window();
  ASSERT_FALSE(window.empty());
  run_tool(display_.name(), {"xdotool", "windowunmap", window});
  ASSERT_TRUE(poll_until([&] { return window_map_state(display_.name(), window) == "IsUnMapped"; },
                         kReacts));
  // Other buttons and the wheel do nothing.
  EXPECT_TRUE(watcher.call_item(*service, "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(watcher.call_item(*service, "ContextMenu", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(watcher.call_item(*service, "Scroll", g_variant_new("(is)", 1, "vertical")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window_map_state(display_.name(), window), "IsUnMapped");

  std::string error;
  ASSERT_TRUE(watcher.call_item(*service, "Activate", g_variant_new("(ii)", 0, 0), &error)) << error;
  EXPECT_TRUE(poll_until([&] { return window_map_state(display_.name(), window) == "IsViewable"; },
                         kReacts));
  EXPECT_TRUE(poll_until([&] { return focused_window(display_.name()) == window; }, kReacts))
      << "focus on " << focused_window(display_.name()) << ", window " << window;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(TrayIcon, WithoutAWatcherSaysSoOnceAndRegistersWhenOneAppears) {
  start_console();
  ASSERT_FALSE(main_window().empty());
  const std::string line =
      "tray icon unavailable: no org.kde.StatusNotifierWatcher on the session bus\n";
  ASSERT_TRUE(console_.wait_for_stderr(line, kWindowAppears)) << console_.stderr_text();
  TestWatcher watcher;
  ASSERT_TRUE(watcher.ready(kReacts)) << watcher.failure();
  EXPECT_TRUE(watcher.wait_for_registration(kReacts)) << console_.stderr_text();
  EXPECT_EQ(occurrences(console_.stderr_text(), "tray icon unavailable"), 1u)
      << console_.stderr_text();
}

TEST_F(TrayIcon, AWatcherThatLeavesIsWaitedForWithoutALineAndTheNextOneGetsTheItem) {
  std::optional<TestWatcher> first;
  first.emplace();
  ASSERT_TRUE(first->ready(kReacts)) << first->failure();
  start_console();
  ASSERT_TRUE(first->wait_for_registration(kWindowAppears)) << console_.stderr_text();
  // The tray host goes away and none is there for a while; then another one
  // comes. The console hears of the leave before the arrival, so once the
  // second watcher has the item, the leave has been handled.
  first.reset();
  TestWatcher second;
  ASSERT_TRUE(second.ready(kReacts)) << second.failure();
  EXPECT_TRUE(second.wait_for_registration(kReacts)) << console_.stderr_text();
  // The tray was there: a host that leaves is not the operator's concern.
  EXPECT_EQ(console_.stderr_text().find("tray icon unavailable"), std::string::npos)
      << console_.stderr_text();
}

TEST_F(TrayIcon, WithoutSessionBusTheWindowStillOpens) {
  start_console({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
  EXPECT_FALSE(main_window().empty());
  EXPECT_TRUE(console_.wait_for_stderr("tray icon unavailable: ", kReacts)) << console_.stderr_text();
}

}  // namespace
}  // namespace kelv::testing
