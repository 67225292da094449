/*
 * Tries to bring up the backend on this machine when the console URL does not answer.
 * start_backend_if_needed rules out the cases where nothing should be started, start_attempts
 * builds the ordered list, and run_start_attempts works through it until the console can be
 * reached. Everything happens on the calling thread, which sleeps between probes.
 */
#include "shell/backend_autostart.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/text.hpp"
#include "shell/console_url.hpp"
#include "shell/reachability.hpp"

namespace kelv::console {

namespace {

using namespace std::chrono_literals;

constexpr auto kCustomCommandTimeout = 30s;
constexpr auto kSystemctlTimeout = 5s;
constexpr auto kKelvmTimeout = 20s;

// Trimmed, ASCII letters in lower case.
std::string folded(std::string_view text) { return to_lower_ascii(trim_unicode(text)); }

void wait_for_console_after_attempt(const ReachableTest& reachable, const AutostartTiming& timing,
                                    bool& reached) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the wait correct when the system time is changed.
  const auto start = Clock::now();
  while (Clock::now() - start < timing.console_wait) {
    if (reachable()) {
      reached = true;
      return;
    }
    std::this_thread::sleep_for(timing.console_poll);
  }
  // A last probe after the deadline catches a console that came up during the final sleep. With a
  // wait of zero the loop is skipped and this is the only probe.
  reached = reachable();
}

void print_line(const std::string& line) {
  // Text and newline are joined first so that the line goes out in one write.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> backend_env(const std::string& console_url,
                                                             const std::string& host,
                                                             std::uint16_t port) {
  return {{"KELVMANAGER_CONSOLE_URL", console_url},
          {"KELVMANAGER_CONSOLE_HOST", host},
          {"KELVMANAGER_CONSOLE_PORT", std::to_string(port)}};
}

StartAttempt kelvm_attempt(const std::string& program, const std::string& console_url,
                           const std::string& host, std::uint16_t port) {
  // The program name is given twice: as the label of the attempt and as the command to run.
  return StartAttempt{program,
                      program,
                      {"start", "--host", host, "--port", std::to_string(port), "--replace"},
                      backend_env(console_url, host, port),
                      kKelvmTimeout};
}

// Only the four words count, after folding: " Off " switches it off, while "disabled", an unset
// variable or invalid UTF-8 leaves autostart on.
bool autostart_switched_off(const char* raw_value) {
  if (raw_value == nullptr || !is_valid_utf8(raw_value)) return false;
  const std::string word = folded(raw_value);
  return word == "0" || word == "no" || word == "off" || word == "false";
}

bool is_this_machine(std::string_view host) {
  const std::string name = folded(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "[::1]";
}

std::vector<StartAttempt> start_attempts(const std::string& console_url, const std::string& host,
                                         std::uint16_t port, const char* custom_command) {
  const auto env = backend_env(console_url, host, port);
  std::vector<StartAttempt> attempts;
  // A blank or invalid UTF-8 command is treated as unset.
  if (custom_command != nullptr && is_valid_utf8(custom_command) &&
      !trim_unicode(custom_command).empty()) {
    // The command goes to a login shell as one untrimmed string, so shell syntax such as pipes and
    // variables works in it.
    attempts.push_back(
        StartAttempt{"custom command", "sh", {"-lc", custom_command}, env, kCustomCommandTimeout});
  }
  // With --no-block systemctl returns once the start job is queued, so its success does not show
  // that the service is up; the wait for the console does.
  attempts.push_back(StartAttempt{"systemd user service",
                                  "systemctl",
                                  {"--user", "--no-block", "start", "kelvmanager.service"},
                                  env,
                                  kSystemctlTimeout});
  attempts.push_back(StartAttempt{"systemd service",
                                  "systemctl",
                                  {"--no-block", "start", "kelvmanager.service"},
                                  env,
                                  kSystemctlTimeout});
  attempts.push_back(kelvm_attempt("kelvm", console_url, host, port));
  attempts.push_back(kelvm_attempt("/usr/bin/kelvm", console_url, host, port));
  return attempts;
}

void run_start_attempts(const std::vector<StartAttempt>& attempts, const ReachableTest& reachable,
                        const AutostartTiming& timing, const LineSink& lines) {
  // With the default timing each failed attempt waits at least 8 s, so five of them take 40 s or
  // more.
  for (const auto& attempt : attempts) {
    // The command's outcome only goes into the line. Even after a failure the console is polled,
    // and that alone decides whether the next attempt runs.
    lines(attempt_line(attempt, run_start_attempt(attempt, timing.exit_poll)));
    bool reached = false;
    wait_for_console_after_attempt(reachable, timing, reached);
    if (reached) return;
  }
}

AutostartSettings AutostartSettings::from_environment() {
  // Both pointers refer to the environment's own storage, so they must be used before the
  // variables are changed.
  return AutostartSettings{std::getenv("KELVMANAGER_DESKTOP_AUTOSTART"),
                           std::getenv("KELVMANAGER_BACKEND_START_CMD")};
}

void start_backend_if_needed(const std::string& console_url, const AutostartSettings& settings,
                             const AutostartTiming& timing, const LineSink& lines) {
  // The switch is checked before any connection is tried, so switching autostart off also avoids
  // the probe.
  if (autostart_switched_off(settings.switch_value)) return;
  const auto reachable = [&console_url] { return is_console_reachable(console_url); };
  if (reachable()) return;
  const auto host_port = parse_host_port(console_url);
  // An address without a usable host and port ends here silently, as does one on another machine.
  if (!host_port || !is_this_machine(host_port->host)) return;
  run_start_attempts(
      start_attempts(console_url, host_port->host, host_port->port, settings.custom_command),
      reachable, timing, lines);
}

void start_backend_if_needed(const std::string& console_url) {
  start_backend_if_needed(console_url, AutostartSettings::from_environment(), AutostartTiming{},
                          print_line);
}

}  // namespace kelv::console
