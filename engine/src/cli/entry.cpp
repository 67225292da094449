#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>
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

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // A node step for the engine of another host ends when that engine gives up.
  if (wants_end_with_stdin(words)) {
    if (const auto status = run_node_step_guard(words)) return *status;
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
  if (!write_all(STDOUT_FILENO, text)) {
    const std::string diagnostic =
        "kelv-engine: failed to write the result to standard output: " + os_error_text(errno) + "\n";
    write_all(STDERR_FILENO, diagnostic);
    return 101;
  }
  return ok ? 0 : 1;
}

}  // namespace kelv
