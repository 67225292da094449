#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"
#include "images/mirror_table.hpp"

namespace kelv {
namespace {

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
                                                            std::uint64_t) {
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
      (void)select_best_image_mirror_with("nginx:1.2", log, probe);
    } catch (const std::bad_alloc&) {
      rethrown = out_of_memory;
    } catch (const std::runtime_error& e) {
      rethrown = !out_of_memory && std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(rethrown);
    EXPECT_TRUE(seen->on_probe_thread.load());
  }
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
