// docker pull-image through a mirror that stops sending, or sends slowly,
// with the real docker client and daemon: a relay on 127.0.0.1 in front of
// Debian's docker-registry (TLS) passes what the registry sends freely until
// a layer is under way, then nothing more, or a little at a time. The
// origin, docker.io, is the test's plain registry standing in as dockerd's
// registry mirror, so that nothing leaves the machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd_write.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "support/real_docker.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::RealDockerTest;
using testing::run_engine;

constexpr const char* kBlobImage = "kelvtest/blob:1";
// One layer of random bytes (so that gzip leaves its size): long enough to
// be sent in many small steps, short enough for a slow pull to end soon.
constexpr std::size_t kLayerBytes = 600 * 1024;
// What the relay lets through on a connection before it holds back: far
// more than a manifest or a TLS handshake, far less than the layer.
constexpr std::size_t kFreeBytes = 64 * 1024;
// The stall bound the engine is given, and the slow relay's pace: a step
// every kGap, a dozen steps to a bound, the layer some two dozen steps.
constexpr int kBoundSecs = 6;
constexpr std::size_t kStepBytes = 24 * 1024;
constexpr std::chrono::milliseconds kGap(500);

// A relay from a port of its own to `target` on 127.0.0.1. Of what the
// target sends on a connection, the first kFreeBytes pass; then, stalling,
// nothing more (the connection stays open), or trickling, kStepBytes each
// kGap. It ends its connections when it is destroyed.
class Relay {
 public:
  Relay(std::uint16_t target, bool trickle) : target_(target), trickle_(trickle) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stop_read_.reset(ends[0]);
    stop_write_.reset(ends[1]);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    const char byte = 1;
    (void)!::write(stop_write_.get(), &byte, 1);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection.join();
  }

  std::uint16_t port() const { return port_; }
  // Connections held back at least once.
  int held() const { return held_; }
  // Steps let through after the free bytes, over all connections.
  int steps() const { return steps_; }

 private:
  bool stopped() const {
    pollfd stop{stop_read_.get(), POLLIN, 0};
    return ::poll(&stop, 1, 0) == 1;
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd = std::make_shared<UniqueFd>(std::move(client))] { relay(*fd); });
    }
  }

  UniqueFd connect_target() const {
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    if (!server || ::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return server;
  }

  // One connection until either side ends it or the relay stops.
  void relay(UniqueFd& client) {
    UniqueFd server = connect_target();
    if (!server) return;
    std::string pending;  // from the target, not yet let through
    std::size_t allowed = kFreeBytes;
    std::optional<Clock::time_point> next_step;
    bool held = false;
    bool server_open = true;
    char buffer[16384];
    while (!stopped()) {
      const std::size_t sendable = std::min(pending.size(), allowed);
      if (sendable > 0) {
        if (!write_all(client.get(), std::string_view(pending.data(), sendable))) return;
        pending.erase(0, sendable);
        allowed -= sendable;
      }
      if (!server_open && pending.empty()) return;
      if (!pending.empty() && allowed == 0) {
        if (!held) {
          held = true;
          ++held_;
        }
        if (trickle_ && !next_step) next_step = Clock::now() + kGap;
      }
      if (next_step && Clock::now() >= *next_step) {
        allowed += kStepBytes;
        ++steps_;
        next_step.reset();
        continue;
      }
      int timeout_ms = 200;
      if (next_step) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_step - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
      }
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {server_open ? server.get() : -1, POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) return;  // the peer went away (or is ending)
        if (server_open && !write_all(server.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
          return;
        }
      }
      if (server_open && fds[1].revents != 0) {
        const ssize_t n = ::read(server.get(), buffer, sizeof buffer);
        if (n <= 0) {
          server_open = false;
        } else {
          pending.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }

  std::uint16_t target_;
  bool trickle_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<int> held_{0};
  std::atomic<int> steps_{0};
  std::mutex mutex_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

class PullStallRealDocker : public testing::LocalRegistriesTest {
 protected:
  // The plain registry is the origin's stand-in.
  void fill() override {
    ASSERT_NO_FATAL_FAILURE(build_blob_image());
    for (const testing::LocalRegistry* registry : {&tls(), &plain()}) {
      (void)testing::push_to_registry(real(), *registry, kBlobImage, kBlobImage);
    }
  }

  void SetUp() override {
    LocalRegistriesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)real().docker({"rmi", kBlobImage});
    ASSERT_NO_FATAL_FAILURE(real().set_registry_mirror("http://" + plain().address()));
  }
  void TearDown() override {
    if (testing::RealDocker::get() == nullptr) return;
    for (const auto& image : images_) (void)real().docker({"rmi", image});
    real().set_registry_mirror("");
  }

  // The engine's pull of kBlobImage, the relay its only mirror.
  testing::EngineRun pull_through(const Relay& relay) {
    const std::string mirror = "127.0.0.1:" + std::to_string(relay.port());
    images_ = {kBlobImage, mirror + "/" + kBlobImage};
    testing::write_file(dir() / "mirrors.txt", mirror + " 1 relay\n");
    testing::RunSpec spec = real().engine_spec();
    spec.env.emplace_back("KELVMANAGER_IMAGE_MIRROR_TABLE_FILE", (dir() / "mirrors.txt").string());
    spec.env.emplace_back("KELVMANAGER_IMAGE_PULL_STALL_SECS", std::to_string(kBoundSecs));
    // Only so that an engine that never ends its pull does not hang the test.
    spec.time_limit = std::chrono::minutes(5);
    return run_engine({"docker", "pull-image", "--image", kBlobImage}, spec);
  }

  // How many processes run "docker pull" of an image of the relay's.
  static int pulls_of(const Relay& relay) {
    const std::string words = std::string("pull") + '\0' + "127.0.0.1:" + std::to_string(relay.port()) + "/";
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text.find(words) != std::string::npos) ++found;
    }
    return found;
  }

  bool present(const std::string& image) { return real().docker({"image", "inspect", image}).exit_code == 0; }

  void build_blob_image() {
    const fs::path context = dir() / "blob-context";
    fs::create_directories(context);
    std::mt19937_64 random(std::random_device{}());
    std::string blob(kLayerBytes, '\0');
    for (auto& c : blob) c = static_cast<char>(random());
    testing::write_file(context / "blob", blob);
    testing::write_file(context / "Dockerfile", "FROM scratch\nCOPY blob /blob\n");
    (void)real().docker_ok({"build", "-t", kBlobImage, context.string()});
  }

  std::vector<std::string> images_;
};

// The mirror answers the probe and the manifest, then stops mid-layer: the
// pull ends at the bound, dockerd lets go of the mirror's connection (its
// download slot), and the image comes from the origin.
TEST_F(PullStallRealDocker, MirrorThatStallsMidLayerIsLeftForTheOrigin) {
  ASSERT_FALSE(present(kBlobImage));
  Relay relay(tls().port, false);
  const auto run = pull_through(relay);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "pulled");
  EXPECT_GE(relay.held(), 1) << "the layer was never held back";
  const std::string stalled = "docker pull 127.0.0.1:" + std::to_string(relay.port()) + "/" + kBlobImage +
                              " made no progress for " + std::to_string(kBoundSecs) +
                              " s (KELVMANAGER_IMAGE_PULL_STALL_SECS) and was ended";
  EXPECT_NE(run.err.find("镜像源拉取失败，回退原始仓库: selected mirror pull stalled: " + stalled +
                         "; 开始拉取镜像: " + kBlobImage),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(present(kBlobImage));
  // The engine's docker client is gone with the pull. (dockerd itself keeps
  // reading the stalled connection: its cancel does not reach a read in
  // progress, and the mirror never closes it.)
  EXPECT_EQ(pulls_of(relay), 0) << "a docker pull of the stalled mirror still runs";
}

// The mirror sends the layer a step at a time, a dozen steps to a bound,
// the whole taking longer than the bound: the pull is never cut, and its log holds docker's status lines,
// not the redrawn byte counts of its terminal nor their escapes.
TEST_F(PullStallRealDocker, MirrorThatIsSlowButMovingIsNotCut) {
  ASSERT_FALSE(present(kBlobImage));
  Relay relay(tls().port, true);
  const auto run = pull_through(relay);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("status"), "pulled");
  EXPECT_EQ(run.err.find("镜像源拉取失败"), std::string::npos) << run.err;
  EXPECT_GT(relay.steps() * kGap, std::chrono::seconds(kBoundSecs)) << "the pull was not slow: " << relay.steps();
  const std::string log = run.data().at("stdout").get<std::string>();
  EXPECT_NE(log.find(": Pull complete\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Status: Downloaded newer image for 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Downloading"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_TRUE(present(kBlobImage));
}

}  // namespace
}  // namespace kelv
