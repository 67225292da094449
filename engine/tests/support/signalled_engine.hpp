// An engine run in the background so that a test can signal it in the middle
// of a step, and what it leaves behind on this host: every process it
// started, found by a token in their environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

struct SignalCase {
  const char* name;
  int signal_number;
};
void PrintTo(const SignalCase& c, std::ostream* os);

// The ways the engine is ended: interrupted, terminated, hung up, quit, killed.
std::vector<SignalCase> engine_signals();

class SignalledEngine {
 public:
  // Starts the engine with the words and the spec (output to the null
  // device); it and everything it starts carry KELV_TEST_RUN_TOKEN=<token>.
  SignalledEngine(const std::vector<std::string>& words, const RunSpec& spec, const std::string& token);
  SignalledEngine(const SignalledEngine&) = delete;
  SignalledEngine& operator=(const SignalledEngine&) = delete;

  bool started() const { return engine_.pid() > 0 || ended_; }
  // The engine's process id (not yet waited for until signal_and_wait).
  pid_t pid() const { return engine_.pid(); }
  // Sends the signal and waits for the engine's end; true when the signal
  // ended it.
  bool signal_and_wait(int signal_number);

  // Live processes of this host that carry the token, other than the engine,
  // in this test's session (not the docker double's detached stand-ins of a
  // container's server), each as "pid: command line".
  std::vector<std::string> leftovers() const;
  // Waits until none is left, or at most `limit`; what is left then.
  std::vector<std::string> wait_for_no_leftovers(std::chrono::seconds limit) const;

 private:
  std::string token_;
  ChildProcess engine_;
  bool ended_ = false;
};

// Waits until a docker double's calls.log holds a call whose argv begins
// with `prefix` ("*" matches any word), or at most `limit`.
bool wait_for_docker_call(const fs::path& state, const std::vector<std::string>& prefix,
                          std::chrono::seconds limit);

// The names of the containers a docker double holds (none before its state
// is first written).
std::set<std::string> docker_double_containers(const fs::path& state);

}  // namespace kelv::testing
