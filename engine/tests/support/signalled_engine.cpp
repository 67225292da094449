/*
 * Runs an engine in the background with a token in its environment, signals it, and then finds
 * what it left running by searching /proc for that token. Child processes inherit the environment,
 * so the token still marks them after their parent has died. The expected order is to construct,
 * check started(), signal, and then poll for leftovers. The two free functions at the end read the
 * files a docker double writes, so a test can time its signal to a certain docker call and see
 * which containers remain.
 */
#include "support/signalled_engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kelv::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The session id: field 6 of /proc/PID/stat, counted after the command's ")".
long session_of(const fs::path& proc) {
  // The command name may itself hold spaces or ")", so fields are counted from the last one: "42
  // (a) b) S 1 42 40" gives state S, parent 1, group 42, session 40. An unreadable stat gives -1
  // and a zombie -2; neither equals a real session id, so leftovers() drops both.
  const std::string stat = slurp(proc / "stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  long ppid = 0, group = 0, session = -1;
  rest >> state >> ppid >> group >> session;
  return state == "Z" ? -2 : session;
}

}  // namespace

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

std::vector<SignalCase> engine_signals() {
  // SIGKILL cannot be caught, so in that case the engine gets no chance to clean up.
  return {{"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hangup", SIGHUP}, {"quit", SIGQUIT}, {"kill", SIGKILL}};
}

SignalledEngine::SignalledEngine(const std::vector<std::string>& words, const RunSpec& spec,
                                 const std::string& token)
    : token_(token) {
  Command command = engine_command(words, spec);
  command.extra_env.emplace_back("KELV_TEST_RUN_TOKEN", token_);
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  auto child = spawn_process(command, spawn, "spawn_failed");
  // A failed spawn is not reported here; callers learn of it from started().
  if (child.ok()) engine_ = std::move(child).value();
}

bool SignalledEngine::signal_and_wait(int signal_number) {
  // kill() with pid 0 or -1 would signal the test's own group or every process it may reach.
  if (engine_.pid() <= 0) return false;
  // The engine alone, not its group: the engine is to end its children.
  ::kill(engine_.pid(), signal_number);
  auto code = engine_.wait("wait_failed");
  // Keeps started() true once the child has been waited for.
  ended_ = true;
  return code.ok() && *code == -1;
}

std::vector<std::string> SignalledEngine::leftovers() const {
  const std::string marker = "KELV_TEST_RUN_TOKEN=" + token_;
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (pid == ::getpid() || pid == engine_.pid()) continue;
    const std::string env = slurp(entry.path() / "environ");
    bool carries = false;
    // Whole entries are compared, so token "run1" does not match a process carrying "run12".
    for (const auto& entry_text : split(env, '\0')) carries = carries || entry_text == marker;
    if (!carries) continue;
    // A zombie, or a detached stand-in of a container's server (a session
    // of its own, as the docker double makes it).
    if (session_of(entry.path()) != ::getsid(0)) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(name + ": " + cmdline);
  }
  return out;
}

std::vector<std::string> SignalledEngine::wait_for_no_leftovers(std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + limit;
  auto left = leftovers();
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = leftovers();
  }
  return left;
}

bool wait_for_docker_call(const fs::path& state, const std::vector<std::string>& prefix,
                          std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    std::ifstream in(state / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      // A half-written last line parses to a discarded value instead of throwing, and is read
      // again on the next round.
      const auto call = nlohmann::json::parse(line, nullptr, false);
      if (!call.is_object() || !call["argv"].is_array() || call["argv"].size() < prefix.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < prefix.size() && match; ++i)
        match = prefix[i] == "*" || call["argv"][i] == prefix[i];
      if (match) return true;
    }
    // Checked after the read, so even a zero limit looks at the log once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::set<std::string> docker_double_containers(const fs::path& state) {
  std::set<std::string> names;
  if (!fs::exists(state / "state.json")) return names;
  const auto held = nlohmann::json::parse(slurp(state / "state.json"));
  for (const auto& [name, value] : held["containers"].items()) names.insert(name);
  return names;
}

}  // namespace kelv::testing
