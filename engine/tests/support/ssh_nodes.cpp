#include "support/ssh_nodes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshClient = "/usr/bin/ssh";

bool accepts_connection(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void open_up(const fs::path& path, fs::perms perms) {
  fs::permissions(path, perms);
}

constexpr fs::perms kReadable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;

// A process's command line, empty when it has gone meanwhile (a read of a
// vanished process's file fails, which a stream would throw for).
std::string command_line_of(const fs::path& process) {
  std::string line;
  const UniqueFd fd(::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return line;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
  return n < 0 ? std::string() : line;
}

}  // namespace

std::vector<nlohmann::json> read_json_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  if (!fs::exists(path)) return out;
  for (const auto& line : split_lines(read_file(path))) {
    if (!trim_ascii(line).empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(name) == static_cast<long>(::getpid())) continue;
    std::string line = command_line_of(it->path());
    // A zombie has an empty command line: it has ended.
    if (line.empty() || line.find(text) == std::string::npos) continue;
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out.push_back(name + ": " + trim_ascii(line));
  }
  return out;
}

std::vector<std::string> wait_until_no_process_names(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_naming(text);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = processes_naming(text);
  }
  return left;
}

bool wait_for_process_end(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return ::kill(pid, 0) != 0;
}

std::string docker_run_held_until(const fs::path& release) {
  return nlohmann::json{{"overrides",
                         {{{"match", {"run", "-d"}},
                           {"wait_for_file", release.string()},
                           {"wait_timeout", 300},
                           {"passthrough", true}}}}}
      .dump();
}

// ---- SshServer ---------------------------------------------------------------

namespace {

// Every process a session of the server started, and what those started in
// turn, carries this variable naming the server's folder in its environment:
// sshd puts its sessions in sessions of their own, out of reach of its group.
constexpr const char* kSessionMarker = "KELV_TEST_SSH_SERVER=";

// The processes whose environment holds `marker` exactly.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    const std::string env_block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < env_block.size()) {
      std::size_t end_of = env_block.find('\0', start);
      if (end_of == std::string::npos) end_of = env_block.size();
      if (env_block.compare(start, end_of - start, marker) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end_of + 1;
    }
  }
  return found;
}

}  // namespace

SshServer::~SshServer() {
  child_.terminate();
  if (dir_.empty()) return;
  // What a node's commands left running (a step that never answered, a
  // blocked reader) ends with the test, as the sessions' own would on a
  // node that is shut down. Bounded: a process the kernel holds is named.
  const std::string marker = kSessionMarker + dir_.string();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<pid_t> left = processes_marked(marker);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
    left = processes_marked(marker);
  }
  if (!left.empty()) {
    ADD_FAILURE() << left.size() << " process(es) of the test's ssh sessions outlived SIGKILL, pid "
                  << left.front();
  }
}

std::string SshServer::start(const fs::path& dir, const std::vector<std::string>& session_env,
                             const std::vector<std::string>& listen_addresses,
                             const std::string& in_private_mounts) {
  if (::access(kSshd, X_OK) != 0 || ::access(kSshClient, X_OK) != 0) {
    return std::string(kSshd) + " or " + kSshClient + " is not installed";
  }
  dir_ = dir;
  fs::create_directories(dir_);
  std::string addresses;
  for (const auto& address : listen_addresses)
    addresses += (addresses.empty() ? "" : " ") + address;
  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = unused_local_port();
    Command prepare("/bin/sh",
                    {fakes_dir() + "/ssh/prepare_sshd", dir_.string(), std::to_string(port_)});
    prepare.args.insert(prepare.args.end(), session_env.begin(), session_env.end());
    prepare.args.push_back(kSessionMarker + dir_.string());
    prepare.extra_env = {{"SSHD_LISTEN_ADDRESSES", addresses}};
    auto prepared = run_capture(prepare, "sh_unavailable");
    if (!prepared.ok()) return prepared.error().message;
    if (prepared->exit_code == 3) return prepared->stderr_bytes;
    if (prepared->exit_code != 0) {
      ADD_FAILURE() << "prepare_sshd failed: " << prepared->stderr_bytes;
      return "prepare_sshd failed";
    }
    user_ = trim_ascii(prepared->stdout_bytes);

    const std::string log = (dir_ / "sshd.log").string();
    // -r: a connection is served by a fork of the listener, not a new exec
    // of sshd; the tests open thousands of them.
    Command server("/bin/sh", {"-c", in_private_mounts + "exec \"$0\" -D -e -r -f \"$1\" 2>\"$2\"", kSshd,
                               (dir_ / "sshd_config").string(), log});
    if (!in_private_mounts.empty()) {
      server.args.insert(server.args.begin(), {"-m", "--propagation", "private", server.program});
      server.program = "unshare";
    }
    auto child = spawn_process(server,
                               SpawnOptions{.stdout_mode = ChildStream::Null, .stderr_mode = ChildStream::Null},
                               "sshd_unavailable");
    if (!child.ok()) return child.error().message;
    child_ = std::move(child).value();
    // Another test's sshd may hold the same port on these addresses: a
    // connection alone does not prove that this server is the one listening,
    // its own log line does.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string logged = fs::exists(log) ? read_file(log) : "";
      bool all = true;
      for (const auto& address : listen_addresses) {
        const std::string line =
            "Server listening on " + address + " port " + std::to_string(port_) + ".";
        all = all && logged.find(line) != std::string::npos && accepts_connection(address, port_);
      }
      if (all) return "";
      if (child_.poll_exit()) break;
      std::this_thread::sleep_for(20ms);
    }
    child_.terminate();
    last_log = fs::exists(log) ? read_file(log) : "";
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  return "sshd did not start: " + last_log;
}

// ---- SshNodes ----------------------------------------------------------------

SshNodes::~SshNodes() {
  if (dir_.empty()) return;
  for (const char* address : {kNodeA, kNodeB, kLocal}) {
    auto state = docker_state(address);
    if (!fs::exists(state)) continue;
    stop_fake_docker_servers(state);
  }
}

std::string SshNodes::start(const fs::path& dir, bool full_home) {
  dir_ = dir;
  open_up(dir_, kReadable);
  // Files the nodes write (call logs, state) belong to the login user, who
  // may not be the test's user: the node directories are open to all.
  for (const char* address : {kNodeA, kNodeB, kLocal}) {
    fs::create_directories(docker_state(address));
    open_up(docker_state(address), fs::perms::all);
  }
  open_up(dir_ / "docker", kReadable);
  // Debian's /etc/profile resets PATH for the `sh -lc` of every remote step,
  // so the doubles come first through the login user's own profile.
  const fs::path home = dir_ / "node-home";
  fs::create_directories(home);
  fs::create_directories(local_home());
  open_up(home, fs::perms::all);
  write_file(home / ".profile", "PATH=" + fakes_dir() + ":/usr/bin:/bin\nexport PATH\n");
  std::string full;
  if (full_home) {
    if (::geteuid() != 0) return "a full HOME is a tmpfs in a mount namespace of its own, which needs root";
    // The profile is copied in before the filler takes every page left.
    const std::string h = shell_quote(home.string());
    write_file(dir_ / "profile", read_file(home / ".profile"));
    full = "mount -t tmpfs -o size=16k,mode=0777 kelv-full-home " + h + " || exit 1; cp " +
           shell_quote((dir_ / "profile").string()) + " " + h + "/.profile && chmod 0644 " + h +
           "/.profile || exit 1; cat /dev/zero >" + h + "/filler 2>/dev/null; ";
  }
  std::string why = server_.start(
      dir_ / "sshd",
      {"HOME=" + home.string(), "FAKE_DOCKER_NODE_STATES=" + (dir_ / "docker").string()},
      {kNodeA, kNodeB}, full);
  if (!why.empty()) return why;
  // The nodes' host key is known from the start, so ssh adds no note about
  // it to the standard error text the engine reports.
  const std::string key = read_file(server_.dir() / "host_ed25519.pub");
  const std::string key_words = key.substr(0, key.rfind(' '));
  std::string known;
  for (const char* address : {kNodeA, kNodeB}) {
    known +=
        "[" + std::string(address) + "]:" + std::to_string(server_.port()) + " " + key_words + "\n";
  }
  write_file(server_.known_hosts(), known);
  return "";
}

fs::path SshNodes::docker_state(const std::string& address) const {
  return dir_ / "docker" / address;
}

void SshNodes::write_docker_scenario(const std::string& address, const std::string& json) const {
  write_file(docker_state(address) / "scenario.json", json);
}

std::vector<nlohmann::json> SshNodes::docker_calls(const std::string& address) const {
  return read_json_lines(docker_state(address) / "calls.log");
}

std::vector<std::vector<std::string>> SshNodes::docker_argvs(const std::string& address) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : docker_calls(address))
    out.push_back(call["argv"].get<std::vector<std::string>>());
  return out;
}

std::vector<nlohmann::json> SshNodes::ssh_calls() const {
  return read_json_lines(ssh_log());
}

std::vector<std::pair<std::string, std::string>> SshNodes::environment() const {
  const char* path = std::getenv("PATH");
  return {{"PATH",
           fakes_dir() + "/ssh:" + fakes_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"FAKE_SSH_CONFIG", server_.ssh_config().string()},
          {"FAKE_SSH_LOG", ssh_log().string()},
          {"FAKE_DOCKER_STATE", docker_state(kLocal).string()},
          {"KELV_ENGINE_REMOTE_BIN", engine_path()},
          {"HOME", local_home().string()}};
}

RunSpec SshNodes::run_spec() const {
  RunSpec spec;
  spec.path_prepend = {fakes_dir() + "/ssh", fakes_dir()};
  for (auto& entry : environment()) {
    if (entry.first != "PATH") spec.env.push_back(entry);
  }
  return spec;
}

}  // namespace kelv::testing
