// Running the built console for real: a private Xvfb display, the console
// process with its standard error collected, and small X helpers (xdotool,
// xwininfo, import) with time limits.
//
// Use:
//
//   XvfbDisplay display;                       // skips the test when Xvfb is missing
//   if (!display.start(dir)) GTEST_SKIP() << display.failure();
//   ConsoleProcess console;
//   console.start(display.name(), home, {{"KELVMANAGER_CONSOLE_URL", url}});
//   auto window = find_window(display.name(), console.pid(), 30s);
//   auto geometry = window_geometry(display.name(), *window);
//
// Every console started here gets NO_AT_BRIDGE=1, LIBGL_ALWAYS_SOFTWARE=1,
// KELVMANAGER_DESKTOP_AUTOSTART=0 (unless the test sets it) and the given
// HOME; it runs in its own process group, which is killed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.hpp"

namespace kelv::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string console_binary();
std::string console_source_dir();

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Starts Xvfb on a free display number (1920x1080x24); false with
  // failure() set when it cannot start.
  bool start(const std::filesystem::path& dir);
  const std::string& name() const { return name_; }  // ":N"
  const std::string& failure() const { return failure_; }

 private:
  ChildProcess server_;
  std::string name_;
  std::string failure_;
};

class ConsoleProcess {
 public:
  ConsoleProcess() = default;
  ~ConsoleProcess();
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  // Starts build/bin/kelvmanager-console; `path_prepend` directories go first
  // on its PATH.
  void start(const std::string& display, const std::filesystem::path& home, const Env& env,
             const std::vector<std::string>& path_prepend = {});
  pid_t pid() const { return child_.pid(); }
  // Everything the console wrote on standard error so far.
  std::string stderr_text() const;
  // Waits until standard error holds `needle`, at most `limit`.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) const;
  // The exit code once the process ended within `limit` (-1: a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void stop();

 private:
  ChildProcess child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string stderr_;
  bool stopping_ = false;
};

// A program run to its end (killed after `limit`); stdout as text.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
ToolRun run_tool(const std::string& display, const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls `predicate` every 50 ms until it holds, at most `limit`.
bool poll_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

// The first visible X window of process `pid` (its _NET_WM_PID), found
// whatever the locale.
std::optional<std::string> find_window(const std::string& display, pid_t pid, std::chrono::milliseconds limit);
// All visible X windows of process `pid`.
std::vector<std::string> find_windows(const std::string& display, pid_t pid);

struct Geometry {
  int width = 0;
  int height = 0;
};
std::optional<Geometry> window_geometry(const std::string& display, const std::string& window);
std::string window_name(const std::string& display, const std::string& window);
// "IsViewable" / "IsUnMapped" as xwininfo says it.
std::string window_map_state(const std::string& display, const std::string& window);
// The window that has the input focus (xdotool getwindowfocus).
std::string focused_window(const std::string& display);

// A screenshot of the whole screen into `png`; the number of its pixels that
// have exactly the colour `hex` ("#0b6fad"), or -1 when the shot failed.
long screenshot_colour_count(const std::string& display, const std::filesystem::path& png,
                             const std::string& hex);

// The environment of a running process (/proc/PID/environ), and the
// processes whose parent is `pid`.
Env process_environment(pid_t pid);
std::vector<pid_t> child_processes(pid_t pid);
// The state letter of /proc/PID/stat ('Z' for a zombie), '?' when gone.
char process_state(pid_t pid);
// The command name of /proc/PID/comm.
std::string process_name(pid_t pid);

}  // namespace kelv::testing
