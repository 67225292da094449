/*
 * Runs the built engine as a child process and gives tests the surroundings they need: temp
 * directories, files, sockets, environment variables and readable case names. For an engine run,
 * engine_command turns the words and the RunSpec into a command, and run_engine adds standard
 * input and wrappers, spawns it and parses the last output line into the envelope that the
 * EngineRun accessors read. Paths to the engine and the doubles are derived from the location of
 * the running test program. Helpers that hold a resource mostly release it in their destructor.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
  std::string name = "kelv-test-";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string(info->test_suite_name()) + "." + info->name();
  }
  // Names of parameterized tests contain slashes, which would act as path separators:
  // "Ports/Cli.Run/0" becomes "Ports_Cli.Run_0".
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = root / (name + "-" + std::to_string(rd() % 1000000));
    std::error_code ec;
    // False both when the name is taken and when creation fails, so either leads to another random
    // number, up to 100 tries.
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temp directory");
}

// Only failures recorded before this destructor runs keep the directory. Removal errors are
// swallowed, as a destructor must not throw.
TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "temp directory kept: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool EngineRun::ok() const {
  return envelope.is_object() && envelope.value("ok", false) == true;
}

// The reference points into envelope and lasts only as long as it does; without data it is a
// shared static null.
const nlohmann::json& EngineRun::data() const {
  static const nlohmann::json null_value;
  if (!envelope.is_object() || !envelope.contains("data")) return null_value;
  return envelope["data"];
}

std::string EngineRun::error_code() const {
  if (!envelope.is_object() || !envelope.contains("error")) return "";
  return envelope["error"].value("code", "");
}

std::string EngineRun::error_message() const {
  if (!envelope.is_object() || !envelope.contains("error")) return "";
  return envelope["error"].value("message", "");
}

// Looks for the AddressSanitizer runtime in this test process, so the answer is about the test
// program and not the engine binary.
bool sanitized_build() { return ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr; }

std::string programs_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  return self.parent_path().string();
}

std::string engine_path() { return programs_dir() + "/kelv-engine"; }
std::string source_dir() { return KELV_SOURCE_DIR; }
// Waits on a pidfd, which keeps naming the same process even if its number is reused, so the kill
// below cannot hit another one. A process already gone (ESRCH) counts as ended. A child is not
// reaped here; its parent still has to wait for it.
bool process_ends_within(pid_t pid, int limit_ms) {
  const int end = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (end < 0) return errno == ESRCH;
  pollfd gone{end, POLLIN, 0};
  const bool ended = ::poll(&gone, 1, limit_ms) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, end, SIGKILL, nullptr, 0);
  ::close(end);
  return ended;
}

// With the test program in /b/bin, this is /b/tests/fakes.
std::string fakes_dir() { return fs::path(programs_dir()).parent_path().string() + "/tests/fakes"; }

void stop_fake_docker_servers(const fs::path& state_dir) {
  std::error_code missing;
  if (!fs::exists(state_dir / "state.json", missing)) return;
  // A state that cannot be read as the double writes it goes to the script.
  const auto state = nlohmann::json::parse(read_file(state_dir / "state.json"), nullptr, false);
  // Unparsable text gives a discarded value, which is no object, and so falls through to the
  // script. The script is spared only when the state clearly lists no servers.
  if (state.is_object()) {
    const auto servers = state.find("servers");
    if (servers == state.end() || servers->is_null() || (servers->is_object() && servers->empty())) return;
  }
  (void)run_capture(Command(fakes_dir() + "/fake_docker_stop_servers", {state_dir.string()}),
                    "stop_failed");
}

Command engine_command(const std::vector<std::string>& words, const RunSpec& spec) {
  Command command(engine_path(), words);
  // The launcher's first word becomes the program and the engine path moves into the arguments:
  // launcher {a, b} with words {x} runs a with b, the engine path and x.
  if (!spec.launcher.empty()) {
    command.program = spec.launcher.front();
    command.args.assign(spec.launcher.begin() + 1, spec.launcher.end());
    command.args.push_back(engine_path());
    command.args.insert(command.args.end(), words.begin(), words.end());
  }
  command.cwd = spec.cwd;
  command.extra_env = spec.env;
  if (!spec.path_prepend.empty()) {
    std::string path;
    for (const auto& dir : spec.path_prepend) path += dir + ":";
    std::string current;
    for (const auto& [name, value] : spec.env) {
      if (name == "PATH") current = value;
    }
    // A PATH in spec.env takes precedence over that of this process; an empty one counts as
    // absent. Prepending /f to /usr/bin gives "/f:/usr/bin".
    if (current.empty()) {
      const char* p = std::getenv("PATH");
      current = p != nullptr ? p : "/usr/bin:/bin";
    }
    // An existing PATH entry is rewritten in place, so that the environment does not get a second
    // one.
    bool replaced = false;
    for (auto& [name, value] : command.extra_env) {
      if (name == "PATH") {
        value = path + current;
        replaced = true;
      }
    }
    if (!replaced) command.extra_env.emplace_back("PATH", path + current);
  }
  return command;
}

EngineRun run_engine(const std::vector<std::string>& words, const RunSpec& spec) {
  Command command = engine_command(words, spec);
  RunOptions options;
  UniqueFd input;
  // The input is written in full to an unlinked temp file, which vanishes with its last
  // descriptor. It is rewound because the child shares the file offset and would otherwise start
  // at the end. Empty data still gives the engine an empty file. The descriptor stays owned by
  // input; options only carries its number.
  if (spec.stdin_data) {
    char name[] = "/tmp/kelv-stdin-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    input.reset(fd);
    if (!spec.stdin_data->empty() &&
        ::write(fd, spec.stdin_data->data(), spec.stdin_data->size()) !=
            static_cast<ssize_t>(spec.stdin_data->size())) {
      throw std::runtime_error("stdin write failed");
    }
    ::lseek(fd, 0, SEEK_SET);
    options.stdin_fd = fd;
  }

  options.time_limit = spec.time_limit;
  options.handed_fds = spec.handed_fds;
  if (spec.ignore_sigchld) {
    // The engine inherits an ignored SIGCHLD through exec.
    command.args.insert(command.args.begin(), command.program);
    command.args.insert(command.args.begin(),
                        {"-c", "import os, signal, sys\n"
                               "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                               "os.execv(sys.argv[1], sys.argv[1:])\n"});
    command.program = "/usr/bin/python3";
  }

  EngineRun run;
  const std::string redirect = spec.close_stdout ? std::string(">&-") : spec.stdout_redirect;
  if (!redirect.empty()) {
    // Standard output replaced before the run: spawn through sh.
    command.args.insert(command.args.begin(), command.program);
    command.args.insert(command.args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirect});
    command.program = "/bin/sh";
    auto r = run_capture(command, "spawn_failed", options);
    if (!r.ok()) throw std::runtime_error(r.error().message);
    run.exit_code = r->exit_code;
    run.out = r->stdout_bytes;
    run.err = r->stderr_bytes;
    return run;
  }
  auto r = run_capture(command, "spawn_failed", options);
  if (!r.ok()) throw std::runtime_error(r.error().message);
  run.exit_code = r->exit_code;
  run.out = r->stdout_bytes;
  run.err = r->stderr_bytes;
  auto lines = split_lines(run.out);
  if (!lines.empty()) {
    // Only the last line is taken as the envelope. If it is not JSON, envelope is null, ok() is
    // false and the error texts are empty.
    try {
      run.envelope = nlohmann::json::parse(lines.back());
    } catch (const nlohmann::json::exception&) {
      run.envelope = nullptr;
    }
  }
  return run;
}

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has no parent, and create_directories must not get an empty path.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool localhost_lists_ipv6_before_ipv4() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", "80", &hints, &list) != 0 || list == nullptr) return false;
  const bool v6_first = list->ai_family == AF_INET6;
  bool has_v4 = false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) has_v4 |= a->ai_family == AF_INET;
  ::freeaddrinfo(list);
  return v6_first && has_v4;
}

int unused_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. The port is no longer held once this returns; TcpListener keeps
  // its own.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Makes control characters visible: byte 0x1b becomes \x1b. Backslashes are escaped too, so a real
// newline and a typed backslash with n stay distinct. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 readable.
std::string case_text(std::string_view text) {
  if (text.empty()) return "empty";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == '\\' || c == ';') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string case_text(const char* text) { return text == nullptr ? "null" : case_text(std::string_view(text)); }

std::string case_text(const std::vector<std::string>& words) {
  if (words.empty()) return "none";
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += case_text(std::string_view(word));
  }
  return out;
}

// Ignores the host asked for and answers with these addresses in the given order, at the asked
// port. Only addresses are taken over from each single outcome.
AddressResolver fixed_addresses(std::vector<std::string> numeric_hosts) {
  return [hosts = std::move(numeric_hosts)](std::string_view, std::uint16_t port) {
    ResolveOutcome outcome;
    for (const auto& host : hosts) {
      ResolveOutcome one = resolve_tcp_addresses(host, port);
      outcome.addresses.insert(outcome.addresses.end(), one.addresses.begin(), one.addresses.end());
    }
    return outcome;
  };
}

TcpListener::TcpListener(const std::string& address)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (!fd_ || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 16) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Not fatal: the test goes on, with no socket and no port set.
    ADD_FAILURE() << "cannot listen on " << address;
    fd_.reset();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

FullBacklogListener::FullBacklogListener() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 0) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Connect until one connect is left unanswered: the queue is then full.
  for (int i = 0; i < 16 && !full_; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return;
      pollfd pfd{fd.get(), POLLOUT, 0};
      full_ = ::poll(&pfd, 1, 300) == 0;
    }
    fillers_.push_back(std::move(fd));
  }
}

// The body runs on its own thread and must not throw, as an exception leaving a thread ends the
// program.
bool returns_despite_fifo(const fs::path& fifo, const std::function<void()>& body,
                          std::chrono::seconds limit) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    // Opening the write end releases a reader blocked in open, and closing it gives that reader
    // end of file; otherwise join would wait forever. O_NONBLOCK makes this open fail instead of
    // hang when there is no reader.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  worker.join();
  return in_time;
}

// ---- ScopedEnv ---------------------------------------------------------------

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restored in reverse so that a repeated name ends at its first saved value: with X unset,
  // setting X=1 and X=2 saves unset and 1, and going back restores 1, then unsets X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// Reads to end of file before waiting, because a child with more output than the pipe holds would
// block while the parent waits. End of file comes only when every write end is closed, so the
// caller must close its own copy first. The exit status is dropped.
std::string answer_of_forked_child(const UniqueFd& from_child, pid_t pid) {
  std::string answer;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(from_child.get(), buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return answer;
}

}  // namespace kelv::testing
