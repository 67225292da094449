#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/envelope.hpp"
#include "core/text.hpp"
#include "launchers/node_step_guard.hpp"

namespace kelv {

namespace {

// Written when not even the failure line can be built.
constexpr std::string_view kOutOfMemoryLine =
    "{\"ok\":false,\"error\":{\"code\":\"out_of_memory\",\"message\":\"out of memory\",\"detail\":{}}}\n";
constexpr std::string_view kTerminatedLine =
    "{\"ok\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"unhandled exception\",\"detail\":{}}}\n";

// The exit status of the run once its line is being written; -1 before.
std::atomic<int> g_answered_status{-1};

// Reached when an exception can no longer be handled on any thread: one
// thrown where none may pass (an allocation that fails inside a destructor,
// which a JSON value's release may need) or one no frame catches. The run
// still ends with its one line, the failure envelope, unless its line is
// already out.
[[noreturn]] void answer_on_terminate() noexcept {
  int expected = -1;
  if (!g_answered_status.compare_exchange_strong(expected, 1)) ::_exit(expected);
  std::string_view line = kTerminatedLine;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      line = kOutOfMemoryLine;
    } catch (...) {
    }
  }
  (void)write_all(STDOUT_FILENO, line);
  ::_exit(1);
}

// Under a finite address-space limit every thread shares the main heap:
// glibc would otherwise try to reserve a 64 MiB arena for each new thread,
// which such a limit refuses, and serve that thread's every allocation from
// a mapping of its own, so that threads run out of memory long before the
// process has used its share.
void share_one_heap_under_address_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    (void)::mallopt(M_ARENA_MAX, 1);
  }
}

}  // namespace

Result<std::string> run_guarded(const std::function<Result<std::string>()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return EngineError::make("out_of_memory", "out of memory");
  } catch (const std::exception& e) {
    return EngineError::make("internal_error", e.what());
  } catch (...) {
    return EngineError::make("internal_error", "unknown exception");
  }
}

int engine_main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error.
  ::signal(SIGPIPE, SIG_IGN);
  // A caller that ignores SIGCHLD would have the kernel reap our children
  // before we can wait for them.
  ::signal(SIGCHLD, SIG_DFL);
  std::set_terminate(answer_on_terminate);
  share_one_heap_under_address_limit();

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // A node step for the engine of another host runs only guarded, and ends
  // when that engine gives up; its worker goes on with the step's command.
  if (auto step = guarded_node_step(words)) {
    if (const auto status = run_node_step_guard(*step)) return *status;
    words = std::move(step->command);
  }
  const Result<std::string> outcome = run_guarded([&]() -> Result<std::string> { return dispatch(words); });
  bool ok = outcome.ok();
  std::string line;
  try {
    line = render_envelope(outcome);
  } catch (const std::bad_alloc&) {
    ok = false;
    line.clear();
  }
  const std::string_view text = line.empty() ? kOutOfMemoryLine : std::string_view(line);
  int unanswered = -1;
  if (!g_answered_status.compare_exchange_strong(unanswered, ok ? 0 : 1)) {
    // Another thread is ending the run with its failure line.
    for (;;) ::pause();
  }
  if (!write_all(STDOUT_FILENO, text)) {
    const std::string diagnostic =
        "kelv-engine: failed to write the result to standard output: " + os_error_text(errno) + "\n";
    write_all(STDERR_FILENO, diagnostic);
    return 101;
  }
  return ok ? 0 : 1;
}

}  // namespace kelv
