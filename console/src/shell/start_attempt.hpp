// One way of starting the backend: a program run with a time limit, its
// outcome as the text of the autostart's diagnostic line.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kelv::console {

struct StartAttempt {
  std::string label;    // names the attempt in the diagnostic line
  std::string program;  // looked up on PATH unless absolute
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::chrono::milliseconds timeout{0};
};

struct AttemptOutcome {
  bool succeeded = false;
  std::string failure;  // empty on success
};

inline constexpr std::chrono::milliseconds kExitPollInterval{150};

// Runs the attempt with all three standard streams on the null device and
// its environment as the child's own (nothing is set in this process); polls
// for its end every `exit_poll`; at the time limit kills the started process
// (SIGKILL, its own children are left alone) and fails with "timed out".
// While it runs the attempt is bound to the console: it and its whole
// process group (what it started itself included) are killed when the
// console ends, however it ends, SIGKILL included.
AttemptOutcome run_start_attempt(const StartAttempt& attempt,
                                 std::chrono::milliseconds exit_poll = kExitPollInterval);

// How a process that did not succeed ended: "exit status: N",
// "signal: 9 (SIGKILL)", the same with " (core dumped)".
std::string wait_status_text(int status);

// The diagnostic line of one attempt (without its newline).
std::string attempt_line(const StartAttempt& attempt, const AttemptOutcome& outcome);

}  // namespace kelv::console
