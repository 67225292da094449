#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"
#include "images/mirror_table.hpp"
#include "images/mirror_table_file.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// A probe thread that fails (memory ran out) hands its failure to the
// selecting thread, which rethrows it instead of the process being aborted.
TEST(MirrorSelection, FailedProbeThreadIsRethrownOnTheSelectingThread) {
  for (const bool out_of_memory : {true, false}) {
    SCOPED_TRACE(out_of_memory);
    // Shared with the probe threads, which may run on after the selection.
    struct Seen {
      std::thread::id selecting = std::this_thread::get_id();
      std::atomic<int> calls{0};
      std::atomic<bool> on_probe_thread{true};
    };
    auto seen = std::make_shared<Seen>();
    const MirrorProbeFunction probe = [seen, out_of_memory](const ImageMirrorCandidate& candidate,
                                                            std::uint64_t, const MirrorProbeStop&) {
      if (std::this_thread::get_id() == seen->selecting) seen->on_probe_thread = false;
      if (++seen->calls == 1) {
        if (out_of_memory) throw std::bad_alloc();
        throw std::runtime_error("boom");
      }
      ImageMirrorProbe result;
      result.candidate = candidate;
      result.available = true;
      return result;
    };
    MirrorLog log;
    bool rethrown = false;
    try {
      (void)select_best_image_mirror_with("nginx:1.2", log, probe, default_mirror_thread_start());
    } catch (const std::bad_alloc&) {
      rethrown = out_of_memory;
    } catch (const std::runtime_error& e) {
      rethrown = !out_of_memory && std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(rethrown);
    EXPECT_TRUE(seen->on_probe_thread.load());
  }
}

using testing::ScopedEnv;

// What the probe doubles below saw; shared with their threads.
struct ProbeDoubles {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int stopped = 0;   // ended by the selection's stop
  int outlived = 0;  // released by their own limit: the stop never came
  int ended = 0;
  std::atomic<int> calls{0};
};

// A probe that waits as a probe waits for its child: until the selection's
// stop, or a limit far beyond the time the stop takes, which releases it
// only when the selection failed to stop it.
ImageMirrorProbe wait_like_a_probe(ProbeDoubles& doubles, const ImageMirrorCandidate& candidate,
                                   const MirrorProbeStop& stop) {
  {
    std::lock_guard<std::mutex> lock(doubles.mutex);
    ++doubles.waiting;
  }
  doubles.changed.notify_all();
  pollfd wake{stop.wake_fd(), POLLIN, 0};
  const bool woken = ::poll(&wake, 1, 20000) == 1;
  {
    std::lock_guard<std::mutex> lock(doubles.mutex);
    ++(woken && stop.stopped() ? doubles.stopped : doubles.outlived);
    ++doubles.ended;
  }
  ImageMirrorProbe probe;
  probe.candidate = candidate;
  return probe;
}

// A failed probe wakes the selection at once, which stops the other probes
// at the failure instead of waiting for them (here their limit and the
// selection's receive limit are a minute).
TEST(MirrorSelection, FailedProbeStopsTheOthersAtOnce) {
  const ScopedEnv limit("KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "60");
  auto ref = parse_image_ref("nginx:1.2");
  ASSERT_TRUE(ref.ok());
  auto candidates = mirror_candidates_in_use(*ref);
  ASSERT_TRUE(candidates.ok());
  const int others = static_cast<int>(candidates->size()) - 1;
  ASSERT_GT(others, 0);
  auto doubles = std::make_shared<ProbeDoubles>();
  const MirrorProbeFunction probe = [doubles, others](const ImageMirrorCandidate& candidate,
                                                      std::uint64_t, const MirrorProbeStop& stop) {
    if (++doubles->calls == 1) {
      // The failure comes while every other probe still waits: nothing but
      // the failure can wake the selection.
      std::unique_lock<std::mutex> lock(doubles->mutex);
      doubles->changed.wait(lock, [&] { return doubles->waiting == others; });
      throw std::bad_alloc();
    }
    return wait_like_a_probe(*doubles, candidate, stop);
  };
  MirrorLog log;
  EXPECT_THROW((void)select_best_image_mirror_with("nginx:1.2", log, probe, default_mirror_thread_start()),
               std::bad_alloc);
  std::lock_guard<std::mutex> lock(doubles->mutex);
  EXPECT_EQ(doubles->stopped, others);
  EXPECT_EQ(doubles->outlived, 0);
}

// A probe thread that cannot be started fails the selection, but only once
// the probes already running have been stopped and have ended.
TEST(MirrorSelection, ThreadStartFailureEndsTheRunningProbesFirst) {
  auto doubles = std::make_shared<ProbeDoubles>();
  constexpr int kStarted = 3;
  const MirrorProbeFunction probe = [doubles](const ImageMirrorCandidate& candidate, std::uint64_t,
                                              const MirrorProbeStop& stop) {
    return wait_like_a_probe(*doubles, candidate, stop);
  };
  int started = 0;
  const MirrorThreadStart start_thread = [&](std::function<void()> body) -> std::optional<std::string> {
    if (started == kStarted) {
      // Refused once the started probes wait, as on a system out of threads.
      std::unique_lock<std::mutex> lock(doubles->mutex);
      doubles->changed.wait(lock, [&] { return doubles->waiting == kStarted; });
      return std::string("Resource temporarily unavailable");
    }
    ++started;
    return default_mirror_thread_start()(std::move(body));
  };
  MirrorLog log;
  auto selected = select_best_image_mirror_with("nginx:1.2", log, probe, start_thread);
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().code, "thread_start_failed");
  EXPECT_EQ(selected.error().message, "cannot start a mirror probe thread: Resource temporarily unavailable");
  std::lock_guard<std::mutex> lock(doubles->mutex);
  EXPECT_EQ(doubles->ended, kStarted);
  EXPECT_EQ(doubles->stopped, kStarted);
}

// Alive and not yet a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The stop ends a real probe at once: its docker is killed with the child it
// left in its group, and reaped, long before the probe's own limit.
TEST(MirrorProbeStop, EndsTheProbesChildAndItsGroup) {
  testing::TempDir dir;
  const fs::path pids = dir / "pids";
  fs::create_directories(dir / "bin");
  testing::write_file(dir / "bin" / "docker",
                      "#!/bin/sh\n"
                      "/bin/sleep 600 &\n"
                      "echo \"$$ $!\" > \"$PIDS.tmp\" && mv \"$PIDS.tmp\" \"$PIDS\"\n"
                      "wait\n");
  fs::permissions(dir / "bin" / "docker", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const ScopedEnv bin("PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  const ScopedEnv where("PIDS", pids.string());
  MirrorProbeStop stop;
  ImageMirrorCandidate candidate;
  candidate.image = "mirror.example/library/nginx:1.2";
  ImageMirrorProbe result;
  result.available = true;
  std::thread probing([&] { result = probe_image_mirror(candidate, 60, stop); });
  while (!fs::exists(pids)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t shell = 0;
  pid_t left_behind = 0;
  std::ifstream(pids) >> shell >> left_behind;
  ASSERT_GT(shell, 0);
  ASSERT_GT(left_behind, 0);
  stop.stop();
  probing.join();
  EXPECT_FALSE(result.available);
  EXPECT_LT(result.elapsed_ms, 60000u);
  EXPECT_FALSE(running(shell));
  // The left-behind child was killed with the group; its reaping is up to
  // whoever inherited it.
  for (int i = 0; i < 500 && running(left_behind); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running(left_behind));
  if (running(left_behind)) ::kill(left_behind, SIGKILL);
}

TEST(MirrorTable, GroupsAreUniqueAndOrderedByTier) {
  std::set<std::string_view> keys;
  for (const MirrorGroup& group : mirror_groups()) {
    EXPECT_TRUE(keys.insert(group.registry).second) << group.registry;
    std::uint8_t previous = 1;
    std::set<std::string_view> hosts;
    for (const MirrorEntry& entry : group.entries) {
      EXPECT_GE(entry.tier, 1);
      EXPECT_LE(entry.tier, 3);
      EXPECT_GE(entry.tier, previous) << group.registry << " " << entry.host;
      previous = entry.tier;
      EXPECT_FALSE(entry.label.empty());
      EXPECT_EQ(entry.host.find("://"), std::string_view::npos) << entry.host;
      EXPECT_NE(entry.host.back(), '/') << entry.host;
      EXPECT_TRUE(hosts.insert(entry.host).second) << "twice in " << group.registry << ": " << entry.host;
    }
  }
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_TRUE(keys.count(kDefaultRegistry));
}

TEST(MirrorTable, CandidatesFollowTheGroupOfTheRegistry) {
  for (const MirrorGroup& group : mirror_groups()) {
    const ImageRef ref{std::string(group.registry), "team/app", "1.0"};
    const auto candidates = image_mirror_candidates(ref);
    ASSERT_EQ(candidates.size(), group.entries.size()) << group.registry;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].image, std::string(group.entries[i].host) + "/team/app:1.0");
      EXPECT_EQ(candidates[i].host, group.entries[i].host);
      EXPECT_EQ(candidates[i].tier, group.entries[i].tier);
    }
  }
  for (const char* registry : {"localhost", "myhost:5000", "DOCKER.IO", "registry.example.org"}) {
    EXPECT_TRUE(image_mirror_candidates(ImageRef{registry, "app", "1"}).empty()) << registry;
  }
}

TEST(MirrorTable, HostWithPathJoinsAsText) {
  for (const MirrorEntry& entry : mirror_entries_for(kDefaultRegistry)) {
    if (entry.host.find('/') == std::string_view::npos) continue;
    auto ref = parse_image_ref("nginx:1.2");
    ASSERT_TRUE(ref.ok());
    bool seen = false;
    for (const auto& candidate : image_mirror_candidates(*ref)) {
      if (candidate.host == entry.host) {
        EXPECT_EQ(candidate.image, std::string(entry.host) + "/library/nginx:1.2");
        seen = true;
      }
    }
    EXPECT_TRUE(seen);
    return;
  }
  GTEST_SKIP() << "no entry with a path in the default registry's group";
}

ImageMirrorProbe probe(const char* host, std::uint8_t tier, std::uint64_t ms, bool available) {
  ImageMirrorProbe p;
  p.candidate.image = std::string(host) + "/library/nginx:1";
  p.candidate.host = host;
  p.candidate.label = host;
  p.candidate.tier = tier;
  p.elapsed_ms = ms;
  p.available = available;
  return p;
}

struct WinnerCase {
  const char* name;
  std::vector<ImageMirrorProbe> arrivals;
  const char* winner;  // null: none
};

void PrintTo(const WinnerCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class MirrorWinner : public ::testing::TestWithParam<WinnerCase> {};

TEST_P(MirrorWinner, FastestThenTierThenArrival) {
  auto winner = choose_mirror_winner(GetParam().arrivals);
  if (GetParam().winner == nullptr) {
    EXPECT_FALSE(winner.has_value());
  } else {
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(winner->candidate.host, GetParam().winner);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorWinner,
    ::testing::Values(
        WinnerCase{"none_available", {probe("a", 1, 5, false), probe("b", 1, 1, false)}, nullptr},
        WinnerCase{"empty", {}, nullptr},
        WinnerCase{"fastest_wins_over_tier", {probe("slow1", 1, 300, true), probe("fast3", 3, 100, true)}, "fast3"},
        WinnerCase{"fast_but_unavailable_loses", {probe("fastx", 1, 10, false), probe("ok", 3, 900, true)}, "ok"},
        WinnerCase{"equal_time_lower_tier", {probe("t2", 2, 50, true), probe("t1", 1, 50, true)}, "t1"},
        WinnerCase{"equal_time_equal_tier_first_arrival",
                   {probe("first", 2, 50, true), probe("second", 2, 50, true)}, "first"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
