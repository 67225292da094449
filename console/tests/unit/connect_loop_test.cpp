#include "shell/connect_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "shell/reachability.hpp"
#include "support/test_support.hpp"

namespace kelv::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP listener on a loopback address and an ephemeral port that never
// accepts: the kernel completes connections into its backlog all the same.
class Listener {
 public:
  explicit Listener(int family = AF_INET) {
    fd_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
          ::listen(fd_.get(), 16) == 0 &&
          ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    if (ok_) {
      port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  bool ok_ = false;
  int port_ = 0;
};

TEST(IsConsoleReachable, AcceptingAddressesAreReachable) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  const std::string port = std::to_string(v4.port());
  EXPECT_TRUE(is_console_reachable("http://127.0.0.1:" + port + "/?desktop=1"));
  EXPECT_TRUE(is_console_reachable("http://user:pw@127.0.0.1:" + port + "/"));
  // "localhost" goes through the resolver; every address it gives is tried.
  EXPECT_TRUE(is_console_reachable("http://localhost:" + port + "/"));
  EXPECT_TRUE(is_console_reachable("http://LOCALHOST:" + port + "/"));
}

TEST(IsConsoleReachable, BracketedIpv6Literal) {
  Listener v6(AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(is_console_reachable("http://[::1]:" + std::to_string(v6.port()) + "/"));
}

TEST(IsConsoleReachable, ClosedPortsAndUnusableUrlsAreNot) {
  const std::string port = std::to_string(kelv::testing::unused_local_port());
  EXPECT_FALSE(is_console_reachable("http://127.0.0.1:" + port + "/"));
  EXPECT_FALSE(is_console_reachable("ftp://127.0.0.1:" + port + "/"));
  EXPECT_FALSE(is_console_reachable("http://" + port + "/"));
  EXPECT_FALSE(is_console_reachable("http:///"));
}

TEST(ConnectTiming, TheProgramPollsEvery250MsFor90s) {
  const ConnectTiming program;
  EXPECT_EQ(program.pause, 250ms);
  EXPECT_EQ(program.limit, 90s);
}

TEST(WaitForConsole, TheDefaultPauseSpacesThePolls) {
  // Only the limit is shortened. In 3 s, 250 ms pauses give 13 polls (fewer
  // on a loaded machine, never more); pauses of 2 s would give 3.
  ConnectTiming timing;
  timing.limit = 3s;
  std::vector<Clock::time_point> calls;
  EXPECT_FALSE(wait_for_console(
      [&] {
        calls.push_back(Clock::now());
        return false;
      },
      timing));
  EXPECT_GE(calls.size(), 5u);
  EXPECT_LE(calls.size(), 14u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i] - calls[i - 1], 250ms) << "poll " << i;
  }
}

TEST(WaitForConsole, StopsAtTheFirstYes) {
  int calls = 0;
  EXPECT_TRUE(wait_for_console([&] { return ++calls == 3; }, {10s, 5ms}));
  EXPECT_EQ(calls, 3);
}

TEST(WaitForConsole, GivesUpAfterTheLimitWithOneLastTest) {
  std::vector<Clock::time_point> calls;
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_console(
      [&] {
        calls.push_back(Clock::now());
        return false;
      },
      {1s, 50ms}));
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, 1s);
  EXPECT_LT(spent, 20s);
  // Some twenty tests at that pace; three even when the machine is slow to
  // wake the thread.
  ASSERT_GE(calls.size(), 3u);
  // The last test is made after the limit, not before it.
  EXPECT_GE(calls.back() - start, 1s);
}

TEST(WaitForConsole, LastTestAfterTheLimitCanStillSucceed) {
  const auto start = Clock::now();
  EXPECT_TRUE(wait_for_console([&] { return Clock::now() - start >= 200ms; }, {200ms, 500ms}));
}

TEST(RunConnectThread, HandsOverTheNavigationScriptOnce) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(v4.port()) + "/c?desktop=1";
  std::vector<std::string> scripts;
  std::vector<std::string> autostarted;
  run_connect_thread(
      url, [&](std::string script) { scripts.push_back(std::move(script)); },
      [&](const std::string& u) { autostarted.push_back(u); }, {2s, 10ms});
  EXPECT_EQ(autostarted, std::vector<std::string>{url});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "window.location.replace(\"" + url + "\");");
}

TEST(RunConnectThread, EndsSilentlyWhenTheConsoleNeverAnswers) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(kelv::testing::unused_local_port()) + "/";
  int scripts = 0;
  run_connect_thread(
      url, [&](std::string) { ++scripts; }, [](const std::string&) {}, {200ms, 20ms});
  EXPECT_EQ(scripts, 0);
}

}  // namespace
}  // namespace kelv::console
