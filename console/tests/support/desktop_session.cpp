/*
 * Gives window tests an X display, a console process running on it, and ways to observe both from
 * outside. XvfbDisplay::start comes first, because the other calls need the display name it finds;
 * ConsoleProcess::start then launches the program there, with a thread that gathers its stderr
 * under mutex_. The window helpers run X tools and read their text output, while the process
 * helpers read /proc. Waiting for the display, for stderr text, for an exit or for a window goes
 * through poll_until.
 */
#include "support/desktop_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string console_binary() { return programs_dir() + "/kelvmanager-console"; }
std::string console_source_dir() { return KELV_CONSOLE_SOURCE_DIR; }

// The predicate runs before the deadline is checked, so it is called at least once, even with a
// limit of zero, and a success found just after the limit still counts.
bool poll_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

XvfbDisplay::~XvfbDisplay() { server_.terminate(); }

bool XvfbDisplay::start(const fs::path& dir) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    failure_ = "Xvfb is not installed";
    return false;
  }
  // The shell gets this path as $0, so blanks in it do no harm, and opens it as descriptor 3. Its
  // exec then puts Xvfb in the shell's place, so server_ refers to the X server itself.
  const fs::path number_file = dir / "xvfb-display";
  // Xvfb picks a free display number itself and writes it on descriptor 3.
  Command command("sh", {"-c",
                         "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp "
                         "-noreset 3>\"$0\"",
                         number_file.string()});
  SpawnOptions options;
  options.stdout_mode = ChildStream::Null;
  options.stderr_mode = ChildStream::Null;
  auto child = spawn_process(command, options, "xvfb_failed");
  if (!child) {
    failure_ = child.error().message;
    return false;
  }
  server_ = std::move(child).value();
  std::string number;
  const bool ready = poll_until(
      [&] {
        std::ifstream in(number_file);
        std::string line;
        // Reaching end of file means the newline is not there yet and the number may be cut short,
        // "1" of "12" for instance; only a finished line is taken.
        if (std::getline(in, line) && !in.eof()) {
          number = trim_ascii(line);
          return !number.empty();
        }
        return false;
      },
      15s);
  if (!ready) {
    failure_ = "Xvfb did not report a display";
    server_.terminate();
    return false;
  }
  name_ = ":" + number;
  return true;
}

ConsoleProcess::~ConsoleProcess() { stop(); }

// The test's env entries are appended after the fixed ones. Throws when the program cannot be
// spawned, in which case no reader thread exists.
void ConsoleProcess::start(const std::string& display, const fs::path& home, const Env& env,
                           const std::vector<std::string>& path_prepend) {
  Command command(console_binary(), {});
  command.extra_env = {{"DISPLAY", display},
                       {"HOME", home.string()},
                       {"NO_AT_BRIDGE", "1"},
                       {"LIBGL_ALWAYS_SOFTWARE", "1"},
                       {"GDK_BACKEND", "x11"},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
  bool autostart_set = false;
  for (const auto& [name, value] : env) {
    if (name == "KELVMANAGER_DESKTOP_AUTOSTART") autostart_set = true;
    command.extra_env.emplace_back(name, value);
  }
  // Added only when the test did not name the variable, so a test's own value is not followed by a
  // second entry.
  if (!autostart_set) command.extra_env.emplace_back("KELVMANAGER_DESKTOP_AUTOSTART", "0");
  if (!path_prepend.empty()) {
    std::string path;
    // The given directories come before the inherited PATH, so a test's program hides an installed
    // one of the same name: "/a" and "/b" give "/a:/b:" plus the inherited value.
    for (const auto& dir : path_prepend) path += dir + ":";
    const char* inherited = std::getenv("PATH");
    path += inherited != nullptr ? inherited : "/usr/bin:/bin";
    command.extra_env.emplace_back("PATH", path);
  }
  SpawnOptions options;
  options.stdout_mode = ChildStream::Null;
  options.stderr_mode = ChildStream::Pipe;
  options.own_process_group = true;
  auto child = spawn_process(command, options, "console_spawn_failed");
  if (!child) throw std::runtime_error(child.error().message);
  child_ = std::move(child).value();
  // The thread borrows this descriptor while child_ keeps owning it, so the pipe must stay open
  // until the thread has been joined.
  const int fd = child_.stderr_pipe().get();
  reader_ = std::thread([this, fd] {
    char buffer[4096];
    while (true) {
      // The 100 ms timeout lets the thread notice stopping_ while nothing is written. A blocking
      // read would hang as long as some surviving process held the pipe's write end open.
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) return;
      // stopping_ is looked at only when no data is waiting, so output already in the pipe is read
      // before the thread leaves.
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      // Taken only after the read, so stderr_text is not held up while the thread waits for data.
      std::lock_guard lock(mutex_);
      stderr_.append(buffer, static_cast<std::size_t>(got));
    }
  });
}

std::string ConsoleProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Searches all the text gathered since the start, so output that arrived before the call counts
// too.
bool ConsoleProcess::wait_for_stderr(const std::string& needle,
                                     std::chrono::milliseconds limit) const {
  return poll_until([&] { return contains(stderr_text(), needle); }, limit);
}

// Empty when no exit code turned up within the limit.
std::optional<int> ConsoleProcess::wait_exit(std::chrono::milliseconds limit) {
  std::optional<int> code;
  poll_until(
      [&] {
        code = child_.poll_exit();
        return code.has_value();
      },
      limit);
  return code;
}

// Asks with SIGTERM first and uses terminate only if no exit is seen within 3 seconds. The reader
// runs until after that, so messages written during shutdown are still collected.
void ConsoleProcess::stop() {
  if (child_.pid() > 0) {
    child_.kill(SIGTERM);
    if (!wait_exit(3s)) child_.terminate();
    // WebKit's helpers live in the same group; make sure none is left.
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Joined before the pipe is closed; otherwise the thread could poll a closed descriptor number,
  // perhaps already reused. joinable is false when no thread was started or it was joined before,
  // so the destructor may follow an explicit stop().
  if (reader_.joinable()) reader_.join();
  child_.stderr_pipe().reset();
}

// argv must hold at least the program name, since front() and begin() + 1 need an element. If the
// run itself fails, exit_code keeps ToolRun's default and err carries the reason.
ToolRun run_tool(const std::string& display, const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit) {
  Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.extra_env = {{"DISPLAY", display}};
  RunOptions options;
  options.time_limit = limit;
  ToolRun run;
  auto result = run_capture(command, "tool_failed", options);
  if (!result) {
    run.err = result.error().message;
    return run;
  }
  run.exit_code = result->exit_code;
  run.out = result->stdout_bytes;
  run.err = result->stderr_bytes;
  return run;
}

std::vector<std::string> find_windows(const std::string& display, pid_t pid) {
  // By _NET_WM_PID, not by name: without a UTF-8 locale GTK sets no WM_NAME,
  // and xdotool cannot match the UTF-8 _NET_WM_NAME alone.
  const auto run = run_tool(display, {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  std::vector<std::string> ids;
  for (const auto& line : split_lines(run.out)) {
    if (!trim_ascii(line).empty()) ids.push_back(trim_ascii(line));
  }
  return ids;
}

std::optional<std::string> find_window(const std::string& display, pid_t pid, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  poll_until(
      [&] {
        auto ids = find_windows(display, pid);
        // With several visible windows the first one listed is taken.
        if (!ids.empty()) found = ids.front();
        return found.has_value();
      },
      limit);
  return found;
}

namespace {

// The number after "<key>:" in xwininfo's output.
std::optional<int> xwininfo_number(const std::string& text, const std::string& key) {
  for (const auto& line : split_lines(text)) {
    const std::string trimmed = trim_ascii(line);
    // For "Width: 1280" and key "Width", the extra 1 steps over the colon and atoi skips the
    // blank, giving 1280.
    if (starts_with(trimmed, key + ":")) return std::atoi(trimmed.c_str() + key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Geometry> window_geometry(const std::string& display, const std::string& window) {
  const auto run = run_tool(display, {"xwininfo", "-id", window});
  const auto width = xwininfo_number(run.out, "Width");
  const auto height = xwininfo_number(run.out, "Height");
  // A failed xwininfo run prints neither line, so it also ends here.
  if (!width || !height) return std::nullopt;
  return Geometry{*width, *height};
}

std::string window_name(const std::string& display, const std::string& window) {
  return trim_ascii(run_tool(display, {"xdotool", "getwindowname", window}).out);
}

std::string window_map_state(const std::string& display, const std::string& window) {
  const auto run = run_tool(display, {"xwininfo", "-id", window});
  for (const auto& line : split_lines(run.out)) {
    const std::string trimmed = trim_ascii(line);
    // "Map State:" is 10 characters long, so "Map State: IsViewable" gives "IsViewable".
    if (starts_with(trimmed, "Map State:")) return trim_ascii(trimmed.substr(10));
  }
  return "";
}

std::string focused_window(const std::string& display) {
  return trim_ascii(run_tool(display, {"xdotool", "getwindowfocus"}).out);
}

// Counts the screen's pixels of colour `hex`. convert paints everything else black and then the
// colour white, so the mean is the white share: 0.25 of 1920x1080 gives 518400. A result of -1
// means a tool failed, while 0 means the colour is absent.
long screenshot_colour_count(const std::string& display, const fs::path& png,
                             const std::string& hex) {
  const auto shot = run_tool(display, {"import", "-window", "root", png.string()});
  if (shot.exit_code != 0) return -1;
  const auto count = run_tool(display, {"convert", png.string(), "-fill", "black", "+opaque", hex,
                                        "-fill", "white", "-opaque", hex, "-format",
                                        "%[fx:round(mean*w*h)]", "info:"});
  if (count.exit_code != 0) return -1;
  return std::atol(count.out.c_str());
}

// The kernel separates the entries with NUL bytes, so values may hold newlines. Each is cut at its
// first '=': "A=b=c" gives "A" and "b=c". An unreadable file gives an empty list.
Env process_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  Env env;
  for (const auto& entry : split(bytes.str(), '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit directory names in /proc stand for processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold blanks, so read after ")".
    const auto close = stat.rfind(')');
    // A process can end between the listing and the open; its stat text is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// In "12 (sh) S 1" the last ")" is at index 6 and the state letter at index 8. A process that no
// longer exists gives '?', while a zombie still has its entry and gives 'Z'.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return '?';
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

// Linux cuts this name to 15 characters, so "kelvmanager-console" reads as "kelvmanager-con".
// Empty when the process is gone.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace kelv::testing
