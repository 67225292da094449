// The connect thread's polls as the loopback interface carries them: each
// poll is one TCP connection attempt (a SYN) to the console address, where
// nothing listens, so each is refused at once and leaves no trace in any
// server. A packet socket on "lo" sees every one of them.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "window/window_fixture.hpp"

namespace kelv::testing {
namespace {

using Stamp = std::chrono::microseconds;

// Records when each connection attempt to 127.0.0.1:`port` arrived, by the
// kernel's receive time stamps (however late this thread reads them).
class SynLog {
 public:
  explicit SynLog(std::uint16_t port) : port_(port) {
    socket_ = UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    if (!socket_) {
      failure_ = std::string("packet socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll on_lo{};
    on_lo.sll_family = AF_PACKET;
    on_lo.sll_protocol = htons(ETH_P_IP);
    on_lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (on_lo.sll_ifindex == 0 ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&on_lo), sizeof on_lo) != 0) {
      failure_ = std::string("bind to lo: ") + std::strerror(errno);
      socket_.reset();
      return;
    }
    reader_ = std::thread([this] { read_packets(); });
  }
  ~SynLog() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  SynLog(const SynLog&) = delete;
  SynLog& operator=(const SynLog&) = delete;

  bool ok() const { return socket_.valid(); }
  const std::string& failure() const { return failure_; }
  std::vector<Stamp> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  void read_packets() {
    unsigned char packet[2048];
    while (!stop_) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      // Loopback hands every packet over twice: as sent and as received.
      if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype != PACKET_HOST) continue;
      iphdr ip{};
      std::memcpy(&ip, packet, sizeof ip);
      const std::size_t header = static_cast<std::size_t>(ip.ihl) * 4;
      if (ip.protocol != IPPROTO_TCP || static_cast<std::size_t>(n) < header + sizeof(tcphdr)) {
        continue;
      }
      tcphdr tcp{};
      std::memcpy(&tcp, packet + header, sizeof tcp);
      if (ntohs(tcp.dest) != port_ || tcp.syn == 0 || tcp.ack != 0) continue;
      // The kernel's stamp, on the same clock as the wall clock this thread
      // would read instead.
      timeval stamp{};
      Stamp at{};
      if (::ioctl(socket_.get(), SIOCGSTAMP, &stamp) == 0) {
        at = std::chrono::seconds(stamp.tv_sec) + Stamp(stamp.tv_usec);
      } else {
        at = std::chrono::duration_cast<Stamp>(
            std::chrono::system_clock::now().time_since_epoch());
      }
      std::lock_guard lock(mutex_);
      times_.push_back(at);
    }
  }

  std::uint16_t port_;
  UniqueFd socket_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Stamp> times_;
  std::thread reader_;
};

using ConnectPoll = WindowTest;

TEST_F(ConnectPoll, PollsEvery250MsAndKeepsOnPastTenSeconds) {
  const auto port = static_cast<std::uint16_t>(unused_local_port());
  SynLog syns(port);
  if (!syns.ok()) GTEST_SKIP() << syns.failure();
  start_console({{"KELVMANAGER_CONSOLE_URL", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  // 12 s of polling, counted from the first poll: past any limit shorter
  // than the program's 90 s.
  std::vector<Stamp> times;
  ASSERT_TRUE(poll_until(
      [&] {
        times = syns.times();
        return times.size() >= 2 && times.back() - times.front() >= 12s;
      },
      kWindowAppears + 30s))
      << times.size() << " polls seen\n"
      << console_.stderr_text();
  std::size_t in_window = 0;
  for (const auto& t : times) in_window += t - times.front() <= 12s ? 1 : 0;
  // 250 ms pauses make 49 polls in 12 s; a loaded machine makes fewer, but
  // far more than the 7 that pauses of 2 s would make.
  EXPECT_GE(in_window, 20u);
  EXPECT_LE(in_window, 50u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 200ms) << "poll " << i;
  }
}

}  // namespace
}  // namespace kelv::testing
