#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/envelope.hpp"
#include "core/text.hpp"

namespace kelv {

int engine_main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  const Result<std::string> outcome = dispatch(words);
  const std::string line = render_envelope(outcome);
  if (!write_all(STDOUT_FILENO, line)) {
    const std::string diagnostic =
        "kelv-engine: failed to write the result to standard output: " + os_error_text(errno) + "\n";
    write_all(STDERR_FILENO, diagnostic);
    return 101;
  }
  return outcome.ok() ? 0 : 1;
}

}  // namespace kelv
