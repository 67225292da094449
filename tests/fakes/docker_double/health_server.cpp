// The HTTP server a container's health path answers from: a real HTTP/1.1
// server on a loopback address, in a fully detached process (its own session,
// stdio on /dev/null, no inherited descriptors), so that `up -d` and `run -d`
// return at once. It is the double's own process image (a fork, no exec), so
// that its /proc/PID/exe tells it from a process that took its pid later.
//
// Spec keys (all optional): host (127.0.0.1), status (200), body
// ('{"status":"ok"}'), ready_after (s before `status`; before it
// status_before, 503), sequence (statuses, one per request, staying on the
// last), bind_after (s before it listens at all), response_delay (s before
// each answer), lifetime (s until it quits, 600).
#include "commands.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_docker {

namespace {

std::string exe_of(const std::string& pid) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // Linux adds this 10-character suffix once the running binary is unlinked. Without it, a server
  // still matches after the double was rebuilt at the same path.
  if (ends_with(exe, " (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

}  // namespace

// True when pid still is a health server of this double (guards against pid reuse).
bool is_fake_server(long long pid) {
  // kill() takes zero and negative numbers as process groups, so they must not pass as a server.
  if (pid <= 0) return false;
  std::string cmdline;
  // An exited process that nobody has reaped yet has an empty cmdline. It counts as gone, which
  // lets compose_up stop waiting for the port.
  if (!read_whole("/proc/" + std::to_string(pid) + "/cmdline", cmdline) || cmdline.empty()) return false;
  const std::string exe = exe_of(std::to_string(pid));
  return (!exe.empty() && exe == exe_of("self")) || cmdline.find("fakes/docker") != std::string::npos;
}

// Changes the state in memory only; the caller holds the lock and saves. SIGTERM is sent without
// waiting for the exit, so a caller that needs the port again has to poll is_fake_server.
bool kill_server(Json& state, const std::string& key) {
  Json& servers = state["servers"];
  const auto it = servers.find(key);
  if (it == servers.end()) return false;
  // A copy, because the erase below destroys the element that the iterator points to.
  const Json pid_v = *it;
  servers.erase(key);
  if (!truthy(pid_v)) return false;
  const long long pid = to_int(&pid_v);
  if (is_fake_server(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  return true;
}

namespace {

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void null_stdio() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  // If a standard descriptor was closed, open may have returned 0, 1 or 2 itself, and that one has
  // to stay.
  if (null > 2) ::close(null);
}

// An inherited pipe end would keep a caller that reads the double's output until end of file
// waiting for the server's whole lifetime. The numbers are collected first and closed afterwards,
// because the directory being read has a descriptor in the list too.
void close_other_fds(int keep) {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  } else {
    for (int fd = 3; fd < 1024; ++fd) fds.push_back(fd);
  }
  for (int fd : fds) {
    if (fd > 2 && fd != keep) ::close(fd);
  }
}

// The listening socket, or -1 with the OS text in `why`.
int bind_listen(const std::string& host, int port, std::string& why) {
  if (!starts_with(host, "127.")) {
    why = "only loopback addresses are served";
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    why = "Name or service not known";
    return -1;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // Lets a restarted server bind while old connections on the port are in TIME_WAIT; on Linux a
  // port with a live listener is still refused.
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    why = std::strerror(errno);
    ::close(s);
    return -1;
  }
  return s;
}

// Filled in by serve before it accepts connections and then read by the connection threads without
// a lock. The request counter is the one field they change, hence atomic.
struct ServerSpec {
  double started = 0;
  int port = 0;
  int status = 200;
  int before = 503;
  double ready_after = 0;
  double delay = 0;
  std::string body = "{\"status\":\"ok\"}";
  std::vector<int> sequence;
  std::string log_path;
  std::string name;
  std::atomic<long long> served{0};
};

int pick_status(ServerSpec& s) {
  const long long n = s.served.fetch_add(1);
  // With the sequence 503, 200 the first request gets 503, the second 200 and later ones 200
  // again. A sequence takes the place of the ready_after clock.
  if (!s.sequence.empty()) return s.sequence[static_cast<size_t>(std::min<long long>(n, static_cast<long long>(s.sequence.size()) - 1))];
  return now() - s.started >= s.ready_after ? s.status : s.before;
}

// The request path as text, each byte one character (latin-1).
std::string latin1_to_utf8(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte from 0x80 up becomes two: 0xE9 turns into 0xC3 0xA9. The log record thus holds
      // valid UTF-8 whatever bytes the client sent.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Answers one request on its own thread and closes the connection. The 10 second timeouts keep a
// silent client from holding the thread. A client that closes early is still answered and logged
// and uses up a step of the sequence; a receive error or timeout does neither.
void handle(ServerSpec& s, int conn) {
  timeval tv{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  bool failed = false;
  // Reads up to the blank line that ends the headers, or about 64 KiB; a request body isn't waited
  // for.
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (!failed) {
    const std::string first = data.substr(0, data.find("\r\n"));
    std::string path;
    const size_t sp = first.find(' ');
    // In "GET /health HTTP/1.1" the spaces are at 3 and 11, so 7 characters are taken: "/health".
    if (sp != std::string::npos) path = first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
    // The delay comes before the status is picked, so a server that becomes ready during it
    // answers as ready.
    sleep_for(s.delay);
    const int code = pick_status(s);
    const Json rec = {{"name", s.name}, {"port", s.port}, {"path", latin1_to_utf8(path)}, {"status", code},
                      {"time", now()}};
    // Logged before the reply goes out, so a client that has its answer can already find the
    // record.
    append_once(s.log_path, dumps(rec) + "\n");
    const std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(s.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + s.body;
    std::string_view rest = reply;
    while (!rest.empty()) {
      // A send may take part of the reply, hence the loop. MSG_NOSIGNAL turns a vanished client
      // into an error; SIGPIPE would end the whole server.
      const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(conn);
}

// Runs in the detached process and leaves through _exit, so the caller's destructors and exit
// handlers don't run a second time. It reports one line on report_fd, "ok PID" or "error ...",
// then closes it, which is what start_health_server waits for.
[[noreturn]] void serve(const Json& spec, int port, int report_fd, const std::string& log_path, const std::string& name) {
  // Static, so that detached threads can use it for as long as the process lives.
  static ServerSpec s;
  s.started = now();
  null_stdio();
  close_other_fds(report_fd);
  (void)!::chdir("/");
  const double bind_after = truthy(get(spec, "bind_after")) ? to_float(get(spec, "bind_after")) : 0;
  const Json* host_v = get(spec, "host");
  const std::string host = truthy(host_v) ? py_str(*host_v) : "127.0.0.1";
  int sock = -1;
  // Without bind_after the socket is bound before the report, so a taken port reaches the caller
  // as an error. With it, "ok" goes out first, and a bind that fails later just ends the process.
  if (bind_after <= 0) {
    std::string why;
    sock = bind_listen(host, port, why);
    if (sock < 0) {
      const std::string msg = "error Bind for " + host + ":" + std::to_string(port) + " failed: " + why + "\n";
      (void)!::write(report_fd, msg.data(), msg.size());
      ::close(report_fd);
      ::_exit(0);
    }
  }
  // The starter can't learn this pid from its own fork, which gave it the pid of the process in
  // between.
  const std::string ok = "ok " + std::to_string(::getpid()) + "\n";
  (void)!::write(report_fd, ok.data(), ok.size());
  ::close(report_fd);

  const double lifetime = truthy(get(spec, "lifetime")) ? to_float(get(spec, "lifetime")) : 600;
  s.port = port;
  s.status = static_cast<int>(to_int(get(spec, "status"), 200));
  s.before = static_cast<int>(to_int(get(spec, "status_before"), 503));
  s.ready_after = truthy(get(spec, "ready_after")) ? to_float(get(spec, "ready_after")) : 0;
  s.delay = truthy(get(spec, "response_delay")) ? to_float(get(spec, "response_delay")) : 0;
  if (const Json* body = get(spec, "body")) s.body = py_str(*body);
  if (const Json* seq = get(spec, "sequence"); truthy(seq) && seq->is_array()) {
    for (const auto& v : *seq) s.sequence.push_back(static_cast<int>(to_int(&v)));
  }
  s.log_path = log_path;
  s.name = name;

  if (sock < 0) {
    sleep_for(bind_after);
    std::string why;
    sock = bind_listen(host, port, why);
    if (sock < 0) ::_exit(1);
  }
  // The lifetime counts from the start, bind_after included. The poll wakes at least every 500 ms,
  // so an idle server notices the end soon after it is due.
  while (now() - s.started < lifetime) {
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, 500);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    const int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    // One thread per connection, so a delayed answer doesn't hold up the next client.
    std::thread([conn] { handle(s, conn); }).detach();
  }
  ::_exit(0);
}

}  // namespace

// Forks twice and returns once the server has reported through the pipe. On failure the result is
// 0 and error is set.
long long start_health_server(const Json& spec, int port, const std::string& state_dir, const std::string& name,
                              std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    // The process in between exits at once, so the waitpid below returns quickly and the server is
    // no child of the double. The server isn't a session leader either and can't gain a terminal.
    if (::fork() != 0) ::_exit(0);
    try {
      serve(spec, port, fds[1], state_dir + "/http.log", name);
    } catch (const std::exception& e) {  // report and quit, never return into the caller's code
      const std::string msg = std::string("error ") + e.what() + "\n";
      (void)!::write(fds[1], msg.data(), msg.size());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string data;
  char buf[4096];
  // Ends when the last write end closes, which is why the parent closes its own copy first. If the
  // fork failed, that leaves no writer, and the empty text becomes the "did not start" error.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string text = strip(data);
  // Skips the three characters of "ok ", so "ok 4242" gives 4242.
  if (starts_with(text, "ok ")) return std::atoll(text.c_str() + 3);
  error = text.empty() ? "health server did not start" : text;
  return 0;
}

}  // namespace fake_docker
