/*
 * Runs one private dockerd for the whole test program and shares it through a single EngineState.
 * start() has a guard shell launch the daemon in a fresh root directory, waits until it answers,
 * then imports small busybox images, probes the memlock limit and installs a compose plugin; these
 * steps come last because they talk to the running daemon. A failure is kept as a reason, and the
 * fixtures then skip, or fail under CI as root. Closing the pipe to the guard, through stop() or
 * the program's end, starts the cleanup. Local registries and a registry mirror build on the same
 * daemon.
 */
#include "support/real_docker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "launchers/tcp_readiness.hpp"
#include "core/unique_fd.hpp"

namespace kelv::testing {

namespace {

// Started with dockerd; stays blocked on its standard input, the read end of
// a pipe whose only writer is the test program. When the program ends, by
// any means, the pipe closes and the guard cleans up.
constexpr const char* kGuardScript = R"GUARD(#!/bin/sh
R=$1 DRIVER=$2 DOCKER=$3 DOCKERD=$4
# Pulls from anywhere but this machine end at a closed local port.
export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost
# Its own configuration file (not the host's), which a test may change and
# have reloaded (RealDocker::set_registry_mirror).
echo '{}' >"$R/daemon.json"
(
  "$DOCKERD" --storage-driver="$DRIVER" --iptables=false --ip6tables=false --bridge=none \
    --config-file "$R/daemon.json" \
    --data-root "$R/data" --exec-root "$R/exec" --pidfile "$R/dockerd.pid" \
    -H "unix://$R/docker.sock" </dev/null >"$R/dockerd.log" 2>&1
  echo $? >"$R/dockerd.exit"
) &
cat >/dev/null
export DOCKER_HOST="unix://$R/docker.sock"
if [ -S "$R/docker.sock" ] && [ ! -e "$R/dockerd.exit" ]; then
  ids=$(timeout 60 "$DOCKER" ps -aq 2>/dev/null)
  [ -n "$ids" ] && timeout 120 "$DOCKER" rm -f $ids >/dev/null 2>&1
  # The networks docker compose made (their bridges would outlive dockerd).
  timeout 60 "$DOCKER" network prune -f >/dev/null 2>&1
fi
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  n=0
  while [ -e "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ] && [ $n -lt 300 ]; do
    sleep 0.2; n=$((n + 1))
  done
  kill -KILL "$1" 2>/dev/null
}
stop_pid "$(cat "$R/dockerd.pid" 2>/dev/null)"
stop_pid "$(cat "$R/exec/containerd/containerd.pid" 2>/dev/null)"
# Whatever else still runs from this root (container shims after a hard stop).
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  [ "$pid" = $$ ] && continue
  case "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" in
    *"$R/"*) kill -KILL "$pid" 2>/dev/null ;;
  esac
done
awk -v r="$R/" 'index($5, r) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
  while read -r m; do umount -l "$m" 2>/dev/null; done
rm -rf "$R"
)GUARD";

// The rewriting docker of a sandbox whose runc may not raise RLIMIT_MEMLOCK
// (no CAP_SYS_RESOURCE): only the word memlock=-1 changes.
constexpr const char* kMemlockWrapper = R"WRAP(#!/bin/sh
for a in "$@"; do
  shift
  [ "$a" = memlock=-1 ] && a=memlock=@LIMIT@
  set -- "$@" "$a"
done
exec @DOCKER@ "$@"
)WRAP";

// Without both --head and --port the script just sleeps, which keeps a worker container running.
// Options it does not know are skipped one word at a time.
constexpr const char* kRayServes = R"RAY(#!/bin/sh
# ray stand-in: a head serves its --port on 127.0.0.1, a worker keeps running.
port=
head=
while [ $# -gt 0 ]; do
  case "$1" in
    --head) head=1 ;;
    --port) port=$2; shift ;;
  esac
  shift
done
mkdir -p /www
[ -n "$head" ] && [ -n "$port" ] && exec httpd -f -h /www -p "127.0.0.1:$port"
exec sleep 100000
)RAY";

// With KELV_GATE set to a directory, a test steers the server through files: the script creates
// "up" and serves only once "serve" exists; on SIGTERM it creates "term" and leaves only once
// "exit" exists. httpd runs in the background under wait because a shell delays its trap until a
// foreground command ends, so SIGTERM would otherwise go unanswered.
constexpr const char* kServe = R"SERVE(#!/bin/sh
# model server stand-in: serves the health path of --port until SIGTERM.
port=8000
path=/health
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift ;;
    --health-path) path=$2; shift ;;
  esac
  shift
done
pid=
finish() {
  if [ -n "$KELV_GATE" ]; then
    : >"$KELV_GATE/term"
    while [ ! -e "$KELV_GATE/exit" ]; do sleep 0.1; done
  fi
  [ -n "$pid" ] && kill "$pid"
  exit 0
}
trap finish TERM
mkdir -p "/www$(dirname "$path")"
echo '{"status":"ok"}' >"/www$path"
if [ -n "$KELV_GATE" ]; then
  : >"$KELV_GATE/up"
  while [ ! -e "$KELV_GATE/serve" ]; do sleep 0.1; done
fi
httpd -f -h /www -p "0.0.0.0:$port" &
pid=$!
wait
)SERVE";

// The generated health checks run `curl -fsS URL`.
constexpr const char* kCurl = R"CURL(#!/bin/sh
url=
for a in "$@"; do url=$a; done
exec wget -q -O /dev/null "$url"
)CURL";

// `docker compose` answered by Debian's docker-compose.
constexpr const char* kComposePlugin = R"PLUGIN(#!/bin/sh
if [ "$1" = docker-cli-plugin-metadata ]; then
  echo '{"SchemaVersion":"0.1.0","Vendor":"Debian docker-compose","Version":"1","ShortDescription":"docker-compose as docker compose"}'
  exit 0
fi
shift
exec @COMPOSE@ "$@"
)PLUGIN";

// For containers that must fail at startup: a message on standard error and exit code 1, whatever
// the arguments.
constexpr const char* kRayExits = "#!/bin/sh\necho 'ray stand-in: exiting at once' >&2\nexit 1\n";

// Registry traffic bound anywhere but 127.0.0.1 goes to this closed port.
constexpr const char* kNoWayOut = "http://127.0.0.1:9";

// After start(), either docker is set or reason says why not. A positive guard is a child process
// that still has to be reaped by stop_guard().
struct EngineState {
  bool started = false;
  std::string reason;
  std::optional<RealDocker> docker;
  pid_t guard = -1;
  UniqueFd guard_pipe;  // the write end; closing it makes the guard clean up
};

// A function-local static, so it is built on first use and does not depend on the order in which
// other static objects are initialised.
EngineState& state() {
  static EngineState s;
  return s;
}

// Flushed at once so that the line is not lost in a buffer if the test program dies abruptly.
void log_line(const std::string& text) { std::fprintf(stdout, "real docker: %s\n", text.c_str()); std::fflush(stdout); }

// The order of the candidates is the order of preference; an empty result means that none of them
// is executable.
std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

// Throws only when the shell itself cannot be run. A script that exits non-zero comes back as a
// normal result, so callers have to check success() themselves.
ProcessOutput sh(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Command command("/bin/sh", {"-c", script});
  command.extra_env = env;
  auto out = run_capture(command, "spawn_failed");
  if (!out.ok()) throw std::runtime_error("cannot run /bin/sh: " + out.error().message);
  return *out;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives empty text when the log does not exist yet, since tail's complaint is discarded and its
// exit code ignored.
std::string log_tail(const fs::path& root) {
  return sh("tail -n 5 " + quoted((root / "dockerd.log").string()) + " 2>/dev/null").stdout_bytes;
}

// Closing the pipe comes first: the guard's cat then reaches end of file and the cleanup begins.
// Waiting before that would block forever. The wait lasts until the guard has stopped the daemon
// and removed its root directory. Does nothing when no guard is running, so calling it again is
// harmless.
void stop_guard(EngineState& s) {
  if (s.guard <= 0) return;
  s.guard_pipe.reset();
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the guard from being left unreaped while
  // it still cleans up.
  while (::waitpid(s.guard, &status, 0) < 0 && errno == EINTR) {
  }
  s.guard = -1;
}

// One attempt with a storage driver. True when the daemon answers.
bool start_daemon(EngineState& s, const fs::path& root, const std::string& driver, const std::string& docker,
                  const std::string& dockerd) {
  // The script goes into the root directory that it deletes at the end, so nothing of an attempt
  // is left elsewhere.
  write_file(root / "guard.sh", kGuardScript);
  int fds[2];
  // Close-on-exec matters for the write end: a child that inherited it would hold the pipe open,
  // and the guard would not notice the end of this program.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd read_end(fds[0]);
  // Kept in the shared state rather than in a local variable, because the guard starts cleaning up
  // as soon as the write end closes.
  s.guard_pipe = UniqueFd(fds[1]);
  SpawnOptions options;
  options.stdin_fd = read_end.get();
  options.stdout_mode = ChildStream::Null;
  options.stderr_mode = ChildStream::Null;
  // The guard cleans up after this program however it ends: it must outlive it.
  options.ends_with_engine = false;
  // Ctrl-C in a terminal signals the whole foreground process group; in a group of its own the
  // guard survives that and can still clean up.
  options.own_process_group = true;
  auto guard = spawn_process(Command("/bin/sh", {(root / "guard.sh").string(), root.string(), driver, docker, dockerd}),
                             options, "spawn_failed");
  if (!guard.ok()) throw std::runtime_error("cannot start the dockerd guard: " + guard.error().message);
  s.guard = guard->release();
  // The guard has its own copy as standard input, so this process no longer needs the read end.
  read_end.reset();
  // Generous: a loaded machine may take long; a daemon that gives up says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string host = "unix://" + (root / "docker.sock").string();
  while (std::chrono::steady_clock::now() < deadline) {
    // The guard script writes this file when dockerd exits, so a driver that does not work here
    // ends the wait early instead of using up the 120 seconds.
    if (fs::exists(root / "dockerd.exit")) break;
    // The socket file can appear before the daemon handles requests, so success is decided by
    // docker info, not by the file.
    if (fs::exists(root / "docker.sock")) {
      Command info(docker, {"info", "--format", "{{.ServerVersion}}"});
      info.extra_env = {{"DOCKER_HOST", host}};
      auto out = run_capture(info, "spawn_failed");
      if (out.ok() && out->success()) {
        log_line("dockerd " + trim_ascii(out->stdout_bytes) + " up with " + driver + " under " + root.string());
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The log has to be read before stop_guard(), because the guard deletes the whole root
  // directory, log included.
  log_line("dockerd with " + driver + " did not come up: " + log_tail(root));
  stop_guard(s);
  return false;
}

// mkdtemp replaces the six X in place, so pattern holds the real name afterwards, such as
// /tmp/kelv-real-docker-a1B2c3. An unset or empty TMPDIR means /tmp. Removing the directory is
// left to the guard.
fs::path make_root() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelv-real-docker-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

// Builds one small root tree and imports it three times, with only bin/ray and the image settings
// changing in between. No shared libraries are copied, so the host's busybox has to be statically
// linked. A missing busybox makes copy_file throw, which start() turns into the reason.
void import_images(const RealDocker& docker) {
  const fs::path base = docker.root() / "image-root";
  fs::create_directories(base / "bin");
  fs::create_directories(base / "tmp");
  fs::copy_file("/usr/bin/busybox", base / "bin" / "busybox");
  for (const char* applet :
       {"sh", "cat", "sleep", "httpd", "nc", "echo", "mkdir", "true", "false", "ls", "wget", "dirname"}) {
    // The link target is relative, so it resolves inside the image as well. busybox picks the
    // applet from the name it was called by.
    fs::create_symlink("busybox", base / "bin" / applet);
  }
  for (const auto& [name, text] : {std::pair<const char*, const char*>{"serve", kServe}, {"curl", kCurl}}) {
    write_file(base / "bin" / name, text);
    // These bits add up to mode 0755, so the scripts can be executed by whichever user the
    // container runs as.
    fs::permissions(base / "bin" / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
  }
  // The launchers start "/bin/bash -lc <command>"; busybox's sh reads that.
  write_file(base / "bin" / "bash", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  fs::permissions(base / "bin" / "bash", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                             fs::perms::group_exec | fs::perms::others_exec);
  struct StandIn {
    std::string image;
    std::string ray;
    std::string change;  // a Dockerfile line for docker import --change, or empty
  };
  // bin/ray is overwritten in each round, so tar has to pack the tree after the write and before
  // the next round. The serve image gets the ray that exits, and /bin/serve as its entry point.
  for (const auto& [image, ray, change] : {StandIn{kRayImage, kRayServes, ""}, StandIn{kRayExitsImage, kRayExits, ""},
                                           StandIn{kServeImage, kRayExits, R"(ENTRYPOINT ["/bin/serve"])"}}) {
    write_file(base / "bin" / "ray", ray);
    fs::permissions(base / "bin" / "ray", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                              fs::perms::group_read | fs::perms::others_read);
    // The change line contains spaces, brackets and double quotes; quoting keeps it one argument
    // of docker import.
    const std::string change_words = change.empty() ? std::string() : " --change " + quoted(change);
    // The status of a pipeline is that of its last command, so success() here reports on docker
    // import and not on tar.
    const auto out = sh("tar -C " + quoted(base.string()) + " -c . | " + quoted((docker.bin_dir() / "docker").string()) +
                            " import" + change_words + " - " + quoted(image),
                        {{"DOCKER_HOST", docker.host()}});
    if (!out.success()) throw std::runtime_error("docker import " + image + " failed: " + out.stderr_bytes);
  }
}

// runc refuses --ulimit memlock=-1 without CAP_SYS_RESOURCE; the launchers
// ask for it. Where that is so, a wrapper on PATH asks for today's limit.
void check_memlock(const RealDocker& docker, const std::string& real_docker) {
  // Probes with a real container, so the ray image must have been imported before. A success
  // leaves the plain link to docker in place.
  const auto out = docker.docker({"run", "--rm", "--network", "none", "--ulimit", "memlock=-1", kRayImage, "true"});
  if (out.success()) return;
  // Only an error that mentions rlimit is worked around. Anything else means containers do not run
  // here at all, and the exception makes start() give up on the engine.
  if (!contains(out.stderr_bytes, "rlimit")) {
    throw std::runtime_error("docker run with --ulimit memlock=-1 failed: " + out.stderr_bytes);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_MEMLOCK, &limit);
  // Docker takes the limit as soft:hard, with -1 for unlimited. A soft limit of 65536 with an
  // unlimited hard one gives "65536:-1".
  auto number = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("-1") : std::to_string(v); };
  const std::string value = number(limit.rlim_cur) + ":" + number(limit.rlim_max);
  std::string wrapper = kMemlockWrapper;
  // The counts 7 and 8 are the lengths of the placeholders @LIMIT@ and @DOCKER@ and must change
  // along with them.
  wrapper.replace(wrapper.find("@LIMIT@"), 7, value);
  // The wrapper has to exec docker by its real path; the name in bin_dir would be the wrapper
  // itself and loop.
  wrapper.replace(wrapper.find("@DOCKER@"), 8, quoted(real_docker));
  // At this point the name is a symbolic link to the host's docker. Without removing it first, the
  // write would follow the link and overwrite the host's program.
  fs::remove(docker.bin_dir() / "docker");
  write_file(docker.bin_dir() / "docker", wrapper);
  fs::permissions(docker.bin_dir() / "docker", fs::perms::owner_all);
  log_line("runc here cannot raise RLIMIT_MEMLOCK (no CAP_SYS_RESOURCE): the docker first on PATH rewrites "
           "--ulimit memlock=-1 to memlock=" + value + ", nothing else");
}

// DOCKER_CONFIG/cli-plugins/docker-compose, or why there is none.
std::string install_compose_plugin(const RealDocker& docker) {
  // Failures are returned as text and not thrown, so a missing compose leaves the rest of the
  // engine usable. Empty text means that compose works.
  const std::string compose = find_program({"/usr/bin/docker-compose"});
  if (compose.empty()) return "Debian's docker-compose is not installed";
  const fs::path plugin = docker.config_dir() / "cli-plugins" / "docker-compose";
  fs::create_directories(plugin.parent_path());
  std::string text = kComposePlugin;
  text.replace(text.find("@COMPOSE@"), 9, quoted(compose));
  write_file(plugin, text);
  fs::permissions(plugin, fs::perms::owner_all);
  // Runs the plugin once through the docker command, which finds it through DOCKER_CONFIG. This
  // proves the whole chain and not just that the file exists.
  const auto out = docker.docker({"compose", "version"});
  if (!out.success()) return "docker compose through docker-compose failed: " + out.stderr_bytes;
  log_line("docker compose runs " + compose + ": " + trim_ascii(out.stdout_bytes.substr(0, out.stdout_bytes.find('\n'))));
  return "";
}

}  // namespace

// Does not throw for the failures it expects: they end up in the reason, and get() then returns
// null.
void RealDocker::start() {
  EngineState& s = state();
  if (s.started) return;
  // Set before the attempt, so a failed start is not repeated by a later call.
  s.started = true;
  if (::geteuid() != 0) {
    s.reason = "dockerd needs root";
    return;
  }
  const std::string dockerd = find_program({"/usr/sbin/dockerd", "/usr/bin/dockerd"});
  const std::string docker = find_program({"/usr/bin/docker"});
  if (dockerd.empty() || docker.empty()) {
    s.reason = "Debian's docker.io (dockerd, /usr/bin/docker) is not installed";
    return;
  }
  try {
    // vfs is the fallback for machines where overlay2 cannot be used. Each attempt gets a new root
    // directory, because the guard of the failed attempt has deleted the previous one.
    for (const char* driver : {"overlay2", "vfs"}) {
      const fs::path root = make_root();
      if (!start_daemon(s, root, driver, docker, dockerd)) continue;
      RealDocker engine;
      engine.root_ = root;
      engine.bin_dir_ = root / "bin";
      fs::create_directories(engine.bin_dir_);
      // A link in a directory of our own, so that check_memlock() can put a wrapper under the same
      // name without touching the host's docker.
      fs::create_symlink(docker, engine.bin_dir_ / "docker");
      // The state holds a copy of engine, so the steps below work on s.docker; setting
      // compose_reason_ on the local object would have no effect.
      s.docker = engine;
      import_images(*s.docker);
      check_memlock(*s.docker, docker);
      s.docker->compose_reason_ = install_compose_plugin(*s.docker);
      return;
    }
    s.reason = "dockerd started neither with overlay2 nor with vfs";
  } catch (const std::exception& e) {
    s.reason = e.what();
    // The daemon may already be up when a later step throws. Clearing docker makes get() return
    // null, and stopping the guard shuts the daemon down and removes its files.
    s.docker.reset();
    stop_guard(s);
  }
}

// Pointers obtained from get() are invalid afterwards. started stays set, so a start() after this
// does nothing. Without a running guard there is nothing to stop.
void RealDocker::stop() {
  EngineState& s = state();
  if (s.guard > 0) log_line("stopping dockerd and cleaning up");
  s.docker.reset();
  stop_guard(s);
}

// Points into the shared state, so the caller does not own it and must not use it after stop().
RealDocker* RealDocker::get() {
  EngineState& s = state();
  return s.docker ? &*s.docker : nullptr;
}

// Empty before start() and after a successful one.
const std::string& RealDocker::unavailable_reason() { return state().reason; }

std::string RealDocker::host() const { return "unix://" + (root_ / "docker.sock").string(); }

// Points the engine at this daemon and puts bin_dir first on PATH, so that a memlock wrapper,
// where there is one, is found before the host's docker. The proxy variables send traffic for
// other hosts to a closed local port, so it fails instead of leaving the machine.
RunSpec RealDocker::engine_spec() const {
  RunSpec spec;
  spec.env = {{"DOCKER_HOST", host()},       {"DOCKER_CONFIG", config_dir().string()},
              {"HTTP_PROXY", kNoWayOut},    {"HTTPS_PROXY", kNoWayOut},
              {"NO_PROXY", "127.0.0.1,localhost"}};
  spec.path_prepend = {bin_dir_.string()};
  return spec;
}

// A non-zero exit code is the caller's to judge. Only a docker that cannot be run marks the test
// as failed, and then a default ProcessOutput is returned.
ProcessOutput RealDocker::docker(const std::vector<std::string>& words, int stdin_fd) const {
  Command command((bin_dir_ / "docker").string(), words);
  command.extra_env = {{"DOCKER_HOST", host()}, {"DOCKER_CONFIG", config_dir().string()}};
  RunOptions options;
  options.stdin_fd = stdin_fd;
  auto out = run_capture(command, "spawn_failed", options);
  if (!out.ok()) {
    ADD_FAILURE() << "cannot run docker: " << out.error().message;
    return ProcessOutput{};
  }
  return *out;
}

// Uses EXPECT, so after a failed command the test goes on and the caller gets whatever was
// printed, possibly nothing.
std::string RealDocker::docker_ok(const std::vector<std::string>& words) const {
  const ProcessOutput out = docker(words);
  std::string line;
  for (const auto& w : words) line += " " + w;
  EXPECT_EQ(out.exit_code, 0) << "docker" << line << ": " << out.stderr_bytes;
  return trim_ascii(out.stdout_bytes);
}

// A self-signed certificate valid for two days. The address is also given as subjectAltName,
// because modern TLS clients check that and ignore the common name. -nodes leaves the key without
// a passphrase, so a server can load it unattended. A failed ASSERT only returns from this
// function, so callers have to check for fatal failures.
void make_local_certificate(const fs::path& dir) {
  Command openssl("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(),
                              "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
  auto out = run_capture(openssl, "spawn_failed");
  ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_bytes : out.error().message);
}

// Speaks TLS when a certificate is given and plain HTTP otherwise. The tag names the configuration
// file and the data directory, so registries sharing a directory need different tags.
void start_local_registry(LocalRegistry& registry, const fs::path& dir, const std::string& tag,
                          const fs::path& certificate, const fs::path& key) {
  registry.port = static_cast<std::uint16_t>(unused_local_port());
  std::string config = "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                       "storage:\n  filesystem:\n    rootdirectory: " + (dir / (tag + "-data")).string() +
                       "\nhttp:\n  addr: " + registry.address() + "\n";
  if (!certificate.empty()) {
    // The two leading spaces place tls under the http key that ends the text above, so this has to
    // stay directly behind the addr line.
    config += "  tls:\n    certificate: " + certificate.string() + "\n    key: " + key.string() + "\n";
  }
  write_file(dir / (tag + ".yml"), config);
  SpawnOptions options;
  options.stdout_mode = ChildStream::Null;
  options.stderr_mode = ChildStream::Null;
  options.own_process_group = true;
  options.bound_to_parent = true;
  auto child = spawn_process(Command("docker-registry", {"serve", (dir / (tag + ".yml")).string()}), options,
                             "spawn_failed");
  ASSERT_TRUE(child.ok()) << child.error().message;
  registry.process = std::move(*child);
  // The process exists before it listens; waiting for the port keeps a first push from being
  // refused.
  ASSERT_TRUE(wait_for_tcp_port("127.0.0.1", registry.port, 60)) << tag << " registry did not listen";
}

// Changes the running daemon without a restart: rewrites its configuration file, sends SIGHUP and
// waits until the daemon reports the new value. An empty url removes the mirror.
void RealDocker::set_registry_mirror(const std::string& url) const {
  write_file(root_ / "daemon.json",
             url.empty() ? std::string("{\"registry-mirrors\": []}\n") : "{\"registry-mirrors\": [\"" + url + "\"]}\n");
  const std::string pid_text = trim_ascii(read_file(root_ / "dockerd.pid"));
  const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
  // strtol gives 0 for text without a number, and kill() with 0 or a negative number would signal
  // a whole process group, the test program's own included.
  ASSERT_GT(pid, 0) << "no dockerd pid: " << pid_text;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGHUP), 0) << std::strerror(errno);
  // The reload is asynchronous: docker info shows when it has been taken up.
  std::string mirrors;
  // 600 rounds with a pause of 100 ms give the daemon at least 60 seconds.
  for (int i = 0; i < 600; ++i) {
    mirrors = docker({"info", "--format", "{{json .RegistryConfig.Mirrors}}"}).stdout_bytes;
    // No mirrors can show up as null or as an empty list, so both count. A set mirror is searched
    // for as a substring, which still matches if the daemon adds a trailing slash.
    const bool none = trim_ascii(mirrors) == "null" || trim_ascii(mirrors) == "[]";
    if (url.empty() ? none : mirrors.find(url) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << "dockerd did not take up the registry mirror " << url << ": " << mirrors;
}

// The remote tag is removed locally after the push, so using the returned name later has to go
// through the registry. The image stays available under source.
std::string push_to_registry(const RealDocker& docker, const LocalRegistry& registry, const std::string& source,
                             const std::string& name) {
  const std::string remote = registry.address() + "/" + name;
  docker.docker_ok({"tag", source, remote});
  docker.docker_ok({"push", remote});
  docker.docker_ok({"rmi", remote});
  return remote;
}

// Shared by the tests of a suite, so that the certificate, the registries and their contents are
// made once and not for each test.
LocalRegistriesTest::Registries* LocalRegistriesTest::registries_ = nullptr;

// Resetting the pointer lets a later suite or a repeated run build new registries instead of using
// deleted ones.
void LocalRegistriesTest::TearDownTestSuite() {
  delete registries_;
  registries_ = nullptr;
}

// The registries are made in the first test that gets past the base SetUp(), so a machine without
// docker does not start them. A skip or failure in the base only returns from the base, hence the
// check here.
void LocalRegistriesTest::SetUp() {
  RealDockerTest::SetUp();
  if (IsSkipped() || HasFatalFailure() || registries_ != nullptr) return;
  registries_ = new Registries;
  const fs::path& at = registries_->dir.path();
  // The certificate comes first because the TLS registry is started with it, and fill() comes
  // last, once both registries listen.
  ASSERT_NO_FATAL_FAILURE(make_local_certificate(at));
  ASSERT_NO_FATAL_FAILURE(start_local_registry(registries_->tls, at, "tls", at / "cert.pem", at / "key.pem"));
  ASSERT_NO_FATAL_FAILURE(start_local_registry(registries_->plain, at, "plain"));
  ASSERT_NO_FATAL_FAILURE(fill());
}

// Under CI a missing engine should be noticed and not silently skipped. Without root dockerd
// cannot be started anyway, so such a CI run still skips.
bool RealDocker::required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && ::geteuid() == 0;
}

// FAIL returns from this function, so the skip below is reached only where the engine is optional.
void RealDockerTest::SetUp() {
  if (RealDocker::get() != nullptr) return;
  if (RealDocker::required()) {
    FAIL() << "no real docker engine under CI: " << RealDocker::unavailable_reason();
  }
  GTEST_SKIP() << "no real docker engine: " << RealDocker::unavailable_reason();
}

// Also runs after failed tests, so containers do not pile up. Names may belong to containers that
// were never created or are already gone, so the result is ignored; docker_ok() would fail the
// test there.
void RealDockerTest::TearDown() {
  if (RealDocker::get() == nullptr) return;
  for (const auto& name : containers_) (void)real().docker({"rm", "-f", name});
}

// The name is registered for removal before the container exists, so a test that fails halfway is
// covered too. The process id and a counter shared by all tests keep names apart: tag "web" in
// process 4242 gives kt-web-4242-1, and the next call ends in -2.
std::string RealDockerTest::container_name(const std::string& tag) {
  static int counter = 0;
  containers_.push_back("kt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  return containers_.back();
}

}  // namespace kelv::testing
