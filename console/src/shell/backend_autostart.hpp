// Starting the local backend service when the console does not answer: a
// fixed list of start attempts, one at a time, until the console accepts
// connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/start_attempt.hpp"

namespace kelv::console {

// The environment of every attempt, in this order: KELVMANAGER_CONSOLE_URL,
// KELVMANAGER_CONSOLE_HOST, KELVMANAGER_CONSOLE_PORT.
std::vector<std::pair<std::string, std::string>> backend_env(const std::string& console_url,
                                                             const std::string& host,
                                                             std::uint16_t port);

// "<program> start --host H --port P --replace", 20 s.
StartAttempt kelvm_attempt(const std::string& program, const std::string& console_url,
                           const std::string& host, std::uint16_t port);

// KELVMANAGER_DESKTOP_AUTOSTART (raw, nullptr when unset) switches it off.
bool autostart_switched_off(const char* raw_value);
// localhost, 127.0.0.1, ::1 or [::1] (blanks and letter case ignored).
bool is_this_machine(std::string_view host);

// The attempts in the order they are tried; the custom command (raw value of
// KELVMANAGER_BACKEND_START_CMD, nullptr when unset) comes first when set.
std::vector<StartAttempt> start_attempts(const std::string& console_url, const std::string& host,
                                         std::uint16_t port, const char* custom_command);

// The wait for the console after each attempt, here and nowhere else.
inline constexpr std::chrono::milliseconds kConsoleWaitAfterAttempt{8000};
inline constexpr std::chrono::milliseconds kConsolePollAfterAttempt{250};

// The program uses the defaults; tests pass short ones.
struct AutostartTiming {
  std::chrono::milliseconds console_wait = kConsoleWaitAfterAttempt;
  std::chrono::milliseconds console_poll = kConsolePollAfterAttempt;
  std::chrono::milliseconds exit_poll = kExitPollInterval;
};

using LineSink = std::function<void(const std::string& line)>;
using ReachableTest = std::function<bool()>;

// Runs the attempts in order, each followed by the wait for the console;
// returns as soon as `reachable` holds. Each attempt writes its line.
void run_start_attempts(const std::vector<StartAttempt>& attempts, const ReachableTest& reachable,
                        const AutostartTiming& timing, const LineSink& lines);

// What the environment says, read once at the start.
struct AutostartSettings {
  const char* switch_value = nullptr;   // KELVMANAGER_DESKTOP_AUTOSTART
  const char* custom_command = nullptr;  // KELVMANAGER_BACKEND_START_CMD
  static AutostartSettings from_environment();
};

// The whole autostart for a console URL: nothing when switched off, when the
// console already answers, or when it is not on this machine.
void start_backend_if_needed(const std::string& console_url, const AutostartSettings& settings,
                             const AutostartTiming& timing, const LineSink& lines);
// The program's form: the environment, the fixed timing, standard error.
void start_backend_if_needed(const std::string& console_url);

}  // namespace kelv::console
