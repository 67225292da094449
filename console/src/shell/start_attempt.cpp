#include "shell/start_attempt.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "core/process.hpp"

namespace kelv::console {

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(number);
    std::string text = "signal: " + std::to_string(number);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

AttemptOutcome run_start_attempt(const StartAttempt& attempt, std::chrono::milliseconds exit_poll) {
  Command command(attempt.program, attempt.args);
  command.extra_env = attempt.env;
  SpawnOptions streams;
  streams.stdout_mode = ChildStream::Null;
  streams.stderr_mode = ChildStream::Null;
  // Ends with the console: while the attempt runs, its whole process group
  // is killed when the console ends, however it ends. An attempt that has
  // ended is no longer bound, so a backend it left running in the
  // background stays.
  streams.ends_with_engine = true;
  streams.group_ends_with_child = false;
  auto spawned = spawn_process(command, streams, "backend_start_failed");
  if (!spawned) return AttemptOutcome{false, spawned.error().message};
  ChildProcess child = std::move(spawned).value();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + attempt.timeout;
  while (true) {
    if (Clock::now() >= deadline) {
      // SIGKILL to the started process alone (not its group: what it
      // started itself is left alone), then reaped.
      ::kill(child.pid(), SIGKILL);
      (void)child.wait("backend_start_failed");
      return AttemptOutcome{false, "timed out"};
    }
    auto polled = child.poll_wait_status("backend_start_failed");
    if (!polled) return AttemptOutcome{false, polled.error().message};
    if (const auto status = *polled) {
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return AttemptOutcome{true, ""};
      return AttemptOutcome{false, wait_status_text(*status)};
    }
    std::this_thread::sleep_for(exit_poll);
  }
}

std::string attempt_line(const StartAttempt& attempt, const AttemptOutcome& outcome) {
  if (outcome.succeeded) return "backend autostart attempted via " + attempt.label;
  return "backend autostart via " + attempt.label + " failed: " + outcome.failure;
}

}  // namespace kelv::console
