// Helpers shared by the engine's tests: a temp directory per test, running the
// built kelv-engine and reading its envelope, small file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "net/tcp_connect.hpp"

namespace kelv::testing {

// True when the program runs with the address sanitizer's run-time (the
// sanitizer build), where everything runs several times slower: time bounds
// of the tests widen by kSlowdown there. Told at run time, not by the
// compiler: the sanitizer build links the test code the normal build
// compiled (cmake/test_objects.cmake).
bool sanitized_build();
inline const bool kSanitized = sanitized_build();
inline const int kSlowdown = kSanitized ? 5 : 1;

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed at the end of the test
// unless the test failed (then it is left behind and its path printed).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// How to run the engine: extra environment, a working directory, bytes for
// standard input, directories put first on PATH.
struct RunSpec {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_data;
  std::vector<std::string> path_prepend;
  bool close_stdout = false;
  // A shell redirection of the engine's standard output (">/dev/full",
  // ">&7"); the envelope is then not read.
  std::string stdout_redirect;
  // Descriptors the engine (and the shell of a redirection) gets under their
  // own numbers; every other one is closed in the child.
  std::vector<int> handed_fds;
  // Start the engine with SIGCHLD ignored, as some callers do.
  bool ignore_sigchld = false;
  // The engine is killed at this limit (the run then reports exit code -1).
  std::optional<std::chrono::milliseconds> time_limit;
  // Words run in front of the engine (a program that then runs the engine's
  // path and words, e.g. inside a namespace).
  std::vector<std::string> launcher;
};

struct EngineRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  nlohmann::json envelope;  // the last line of standard output, parsed (null if it is not JSON)

  bool ok() const;
  const nlohmann::json& data() const;
  std::string error_code() const;
  std::string error_message() const;
};

// The folder of the running test program, where the build puts every
// program of the tree (the engine, the console).
std::string programs_dir();
std::string engine_path();
std::string source_dir();
// The folder of the test doubles the tests put first on PATH: the build's
// tests/fakes (beside the programs' folder), with the built docker double beside links to the others
// (tests/fakes/CMakeLists.txt).
std::string fakes_dir();
// Ends the health servers the docker double started for its state directory
// (tests/fakes/fake_docker_stop_servers). Its state names none in most
// tests: then nothing is started.
void stop_fake_docker_servers(const fs::path& state_dir);

EngineRun run_engine(const std::vector<std::string>& words, const RunSpec& spec = {});

// Whether the process (not necessarily a child of this one) ends within the
// limit, a bound for a wrong outcome; one that does not is killed.
bool process_ends_within(pid_t pid, int limit_ms);
// The command run_engine runs (launcher, working directory, environment and
// PATH of the spec; standard input, redirections and limits are not in it).
Command engine_command(const std::vector<std::string>& words, const RunSpec& spec);

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Whether "localhost" resolves to ::1 first and to 127.0.0.1 as well.
bool localhost_lists_ipv6_before_ipv4();

// A 127.0.0.1 TCP port that nothing listens on right now.
int unused_local_port();

// What a forked child of the test wrote on `from_child` until it closed it,
// once the child `pid` has been reaped.
std::string answer_of_forked_child(const UniqueFd& from_child, pid_t pid);

// A resolver that answers every name with these numeric addresses, in this
// order, so tests of "first address only" and "every address" do not depend
// on the machine's /etc/hosts.
AddressResolver fixed_addresses(std::vector<std::string> numeric_hosts);

// A TCP listener on an IPv4 address with an ephemeral port, held until
// close() or the end of the object; it never accepts, so connects only
// queue. A failure to listen is a test failure (port() is then 0).
class TcpListener {
 public:
  explicit TcpListener(const std::string& address = "127.0.0.1");
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 that never accepts and whose queue is full, so a
// further connect gets no answer until its time-out.
class FullBacklogListener {
 public:
  FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  // False when the queue could not be seen to fill (the test then skips).
  bool full() const { return full_; }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

// Runs `body` on a thread of its own and waits up to `limit` for it. When it
// has not returned by then, `fifo` is opened for writing and closed again, so
// that a body blocked opening or reading that FIFO goes on and the test fails
// instead of hanging. True when the body returned within the limit.
bool returns_despite_fifo(const fs::path& fifo, const std::function<void()>& body,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// A case value as one readable line for a parameterised test's name:
// control bytes, "\\" and ";" escaped (CTest splits names at ";"), a null
// text as "null", an empty one as "empty".
std::string case_text(std::string_view text);
std::string case_text(const char* text);
// Words joined by single spaces, each through case_text; "none" when empty.
std::string case_text(const std::vector<std::string>& words);

// Sets environment variables of the test process for one scope (for code
// called in-process and the children it starts), and puts back what was
// there, last set first restored.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values);
  ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv({{name, value}}) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelv::testing
