#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fake_docker_fixture.hpp"
#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"
#include "images/mirror_table.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

std::vector<ImageMirrorCandidate> hub_candidates(const std::string& image) {
  auto ref = parse_image_ref(image);
  EXPECT_TRUE(ref.ok());
  return image_mirror_candidates(*ref);
}

std::string result_line_prefix(const ImageMirrorCandidate& c) {
  return "镜像源探测结果: " + std::string(c.label) + " (" + std::string(c.host) + ", tier " +
         std::to_string(static_cast<unsigned>(c.tier)) + ") -> ";
}

class MirrorPull : public FakeDockerTest {
 protected:
  // A manifest answer whose probes first wait for each other: `parties` of
  // them must be running at once before any answers. Probes run a few at a
  // time never all arrive; the first to have waited `kBarrierSecs` gives up
  // and the rest follow at once, so such a run fails for that reason.
  static json meeting(std::size_t parties, json answer) {
    answer["barrier"] = {{"parties", parties}, {"timeout", kBarrierSecs}};
    return answer;
  }

  // How many probes arrived at the barrier, went through it and gave up.
  struct Meeting {
    std::size_t arrived = 0;
    std::size_t passed = 0;
    std::size_t gave_up = 0;
  };
  Meeting meeting_seen() const {
    Meeting m;
    const fs::path log = state_ / "barrier.log";
    if (!fs::exists(log)) return m;
    for (const auto& line : split_lines(read_file(log))) {
      if (line.empty()) continue;
      const std::string event = json::parse(line)["event"];
      m.arrived += event == "arrived";
      m.passed += event == "passed";
      m.gave_up += event == "gave_up";
    }
    return m;
  }

  // Every one of `parties` probes ran while all the others were running.
  void expect_all_met(std::size_t parties) const {
    const Meeting m = meeting_seen();
    EXPECT_EQ(m.passed, parties) << m.arrived << " of " << parties << " probes arrived, " << m.gave_up
                                 << " gave up: the probes did not all run at once";
    EXPECT_EQ(m.gave_up, 0u);
  }

  // The double's wait at the barrier, and a probe limit above it, so that the
  // double reports a failed meeting before the engine kills it.
  static constexpr int kBarrierSecs = 30;
  static constexpr const char* kAboveBarrierLimit = "60";

  // Processes that still carry this test's fake docker state in their environment.
  std::vector<int> fake_processes_left() const {
    std::vector<int> pids;
    const std::string marker = "FAKE_DOCKER_STATE=" + state_.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string env;
      try {
        env = read_file(entry.path() / "environ");
      } catch (const std::exception&) {
        continue;
      }
      for (const auto& item : split(env, '\0')) {
        if (item == marker) pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }
};

// Probes that meet, then hang far past the limit and would find the image
// if left alone. The limit leaves time for every probe of a group to start
// on a busy machine: they must all be at the barrier before it kills the
// first.
const json kHangThenFound = {{"delay", 300}, {"exit", 0}};
constexpr const char* kHangLimit = "40";

TEST_F(MirrorPull, ProbesRunInParallelThenPlainPull) {
  const auto candidates = hub_candidates("nginx:1.2");
  if (candidates.size() < 6) GTEST_SKIP() << "too few mirrors to tell overlapping probes from two at a time";
  scenario({{"manifest",
             {{"default", meeting(candidates.size(), {{"exit", 1}, {"stderr", "no such manifest\n"}})}}}});

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"},
                    {{"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", kAboveBarrierLimit}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  expect_all_met(candidates.size());
  EXPECT_EQ(r.data()["status"], "pulled");
  EXPECT_EQ(r.data()["exit_code"], 0);

  const auto lines = call_lines();
  std::multiset<std::string> probed;
  for (const auto& line : lines) {
    if (starts_with(line, "manifest inspect ")) probed.insert(line.substr(17));
  }
  std::multiset<std::string> expected;
  for (const auto& c : candidates) expected.insert(c.image);
  EXPECT_EQ(probed, expected);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pull nginx:1.2");

  EXPECT_TRUE(has_line(r.err, "部署需要 nginx:1.2 镜像。"));
  EXPECT_TRUE(has_line(r.err, "正在探测合适的镜像源... registry=docker.io，候选源 " +
                                  std::to_string(candidates.size()) + " 个，并发探测超时 60 秒。"))
      << r.err;
  EXPECT_EQ(count_prefix(r.err, "镜像源探测结果: "), candidates.size());
  for (const auto& c : candidates) {
    bool seen = false;
    for (const auto& l : lines_of(r.err)) {
      seen = seen || (starts_with(l, result_line_prefix(c)) && ends_with(l, "ms, 不可用"));
    }
    EXPECT_TRUE(seen) << c.host;
  }
  EXPECT_EQ(count_prefix(r.err, "选择镜像源: "), 0u);
  EXPECT_EQ(count_prefix(r.err, "镜像源拉取失败"), 0u);
  EXPECT_TRUE(has_line(r.err, "开始拉取镜像: nginx:1.2"));
  // The log of the run is the stdout of the result.
  EXPECT_TRUE(starts_with(r.data()["stdout"].get<std::string>(), "部署需要 nginx:1.2 镜像。\n"));
}

TEST_F(MirrorPull, HangingProbesAreKilledAtTheLimit) {
  const auto candidates = hub_candidates("nginx:1.2");
  if (candidates.size() < 6) GTEST_SKIP() << "too few mirrors to tell overlapping probes from two at a time";
  scenario({{"manifest", {{"default", meeting(candidates.size(), kHangThenFound)}}}});

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"},
                    {{"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", kHangLimit}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  // All hung at once and were killed at the limit: a probe that outlived its
  // hang would have found the image, and its mirror would be chosen.
  expect_all_met(candidates.size());
  EXPECT_EQ(fake_processes_left(), std::vector<int>{});
  EXPECT_TRUE(has_line(r.err, "正在探测合适的镜像源... registry=docker.io，候选源 " +
                                  std::to_string(candidates.size()) + " 个，并发探测超时 " + kHangLimit + " 秒。"));
  EXPECT_EQ(count_prefix(r.err, "镜像源探测结果: "), candidates.size());
  EXPECT_EQ(count_prefix(r.err, "选择镜像源: "), 0u);

  // A probe killed before the fake got to log its call is not listed.
  std::size_t probes = 0;
  for (const auto& call : calls()) {
    if (call["argv"][0] != "manifest") continue;
    ++probes;
    const pid_t pid = call["pid"].get<pid_t>();
    errno = 0;
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << "probe process " << pid << " outlived the command";
  }
  EXPECT_LE(probes, candidates.size());
}

// As many candidates as a full default-registry group (made-up hosts of a
// table file). How long a selection takes against one probe is measured by
// bench/mirror_probe.sh.
constexpr int kFullGroup = 38;

TEST_F(MirrorPull, FullGroupOfProbesAllRunAtOnce) {
  const fs::path table = dir_ / "mirrors.txt";
  const auto hosts = write_mirror_table(table, kFullGroup);
  const Env env = {{"KELVMANAGER_IMAGE_MIRROR_TABLE_FILE", table.string()},
                   {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", kAboveBarrierLimit}};
  scenario({{"manifest", {{"default", meeting(kFullGroup, {{"exit", 1}})}}}});

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, env);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  expect_all_met(kFullGroup);
  EXPECT_TRUE(has_line(r.err, "正在探测合适的镜像源... registry=docker.io，候选源 38 个，并发探测超时 60 秒。"))
      << r.err;
  EXPECT_EQ(count_prefix(r.err, "镜像源探测结果: "), hosts.size());
  std::multiset<std::string> probed, expected;
  for (const auto& line : call_lines()) {
    if (starts_with(line, "manifest inspect ")) probed.insert(line.substr(17));
  }
  for (const auto& host : hosts) expected.insert(host + "/library/nginx:1.2");
  EXPECT_EQ(probed, expected);
  EXPECT_EQ(call_lines().back(), "pull nginx:1.2");
}

TEST_F(MirrorPull, FullGroupOfHangingProbesIsKilledTogetherAtTheLimit) {
  const fs::path table = dir_ / "mirrors.txt";
  const auto hosts = write_mirror_table(table, kFullGroup);
  const Env env = {{"KELVMANAGER_IMAGE_MIRROR_TABLE_FILE", table.string()},
                   {"KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", kHangLimit}};
  scenario({{"manifest", {{"default", meeting(kFullGroup, kHangThenFound)}}}});

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, env);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  expect_all_met(kFullGroup);
  EXPECT_EQ(fake_processes_left(), std::vector<int>{});
  EXPECT_TRUE(has_line(r.err, std::string("正在探测合适的镜像源... registry=docker.io，候选源 38 个，并发探测超时 ") +
                                  kHangLimit + " 秒。"));
  EXPECT_EQ(count_prefix(r.err, "镜像源探测结果: "), hosts.size());
  EXPECT_EQ(count_prefix(r.err, "选择镜像源: "), 0u);
  EXPECT_EQ(call_lines().back(), "pull nginx:1.2");
}

TEST_F(MirrorPull, FastestAvailableMirrorIsPulledAndTagged) {
  const auto candidates = hub_candidates("nginx:1.2");
  if (candidates.size() < 2) GTEST_SKIP() << "needs two mirrors for the default registry";
  // The most preferred entry is slow, the least preferred fast: speed decides.
  // The slow one answers a second after the fast one has ended, however the
  // probes are scheduled.
  const auto& slow = candidates.front();
  const auto& fast = candidates.back();
  json hosts = json::object();
  hosts[std::string(slow.host.substr(0, slow.host.find('/')))] = {{"after", fast.image}, {"delay", 1}, {"exit", 0}};
  hosts[std::string(fast.host.substr(0, fast.host.find('/')))] = {{"delay", 0}, {"exit", 0}};
  scenario({{"manifest", {{"hosts", hosts}}}});

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.data()["status"], "pulled");
  EXPECT_EQ(r.data()["exit_code"], 0);
  EXPECT_TRUE(has_line(r.err, "正在探测合适的镜像源... registry=docker.io，候选源 " +
                                  std::to_string(candidates.size()) + " 个，并发探测超时 8 秒。"))
      << r.err;

  std::string chosen;
  for (const auto& l : lines_of(r.err)) {
    if (starts_with(l, "选择镜像源: ")) chosen = l;
  }
  const std::string head = "选择镜像源: " + std::string(fast.label) + " (" + std::string(fast.host) + ", tier " +
                           std::to_string(static_cast<unsigned>(fast.tier)) + ", ";
  EXPECT_TRUE(starts_with(chosen, head)) << chosen;
  EXPECT_TRUE(ends_with(chosen, "ms) -> " + fast.image)) << chosen;
  EXPECT_TRUE(has_line(r.err, "开始拉取镜像: " + fast.image));

  const auto lines = call_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "pull " + fast.image);
  EXPECT_EQ(lines.back(), "tag " + fast.image + " nginx:1.2");

  const std::string log = r.data()["stdout"];
  EXPECT_NE(log.find("\nselected image mirror: " + std::string(fast.label) + " (" + std::string(fast.host)),
            std::string::npos);
  EXPECT_TRUE(ends_with(log, "tagged image mirror as original image: nginx:1.2\n")) << log;
}

struct FallbackCase {
  const char* name;
  bool tag_fails;
  int original_exit;
  const char* reason;
  const char* joined_stderr;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class MirrorFallback : public FakeDockerTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(MirrorFallback, FallsBackToTheOriginalRegistry) {
  const FallbackCase& c = GetParam();
  const auto candidates = hub_candidates("nginx:1.2");
  if (candidates.empty()) GTEST_SKIP() << "no mirrors for the default registry";
  const auto& winner = candidates.front();
  json hosts = json::object();
  hosts[std::string(winner.host.substr(0, winner.host.find('/')))] = {{"exit", 0}};
  json mirror_pull = c.tag_fails
                         ? json{{"steps", {{{"stream", "stderr"}, {"data", "mirror note\n"}}}}, {"exit", 0}}
                         : json{{"steps", {{{"stream", "stderr"}, {"data", "mirror broke\n"}}}}, {"exit", 1}};
  json original_pull = {{"steps", {{{"stream", "stdout"}, {"data", "original out\n"}},
                                   {{"stream", "stderr"}, {"data", "original note\n"}}}},
                        {"exit", c.original_exit}};
  json sc = {{"manifest", {{"hosts", hosts}}},
             {"pull", {{"images", {{winner.image, mirror_pull}, {"nginx:1.2", original_pull}}}}}};
  if (c.tag_fails) sc["overrides"] = json::array({{{"match", {"tag"}}, {"exit", 1}, {"stderr", "tag broke\n"}}});
  scenario(sc);

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"});
  const std::string reason_line =
      std::string("镜像源拉取失败，回退原始仓库: ") + c.reason + "; 开始拉取镜像: nginx:1.2";
  EXPECT_TRUE(has_line(r.err, reason_line)) << r.err;
  const auto lines = call_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pull nginx:1.2");
  if (c.original_exit == 0) {
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(r.data()["status"], "pulled");
    EXPECT_EQ(r.data()["stderr"], c.joined_stderr);
    const std::string log = r.data()["stdout"];
    EXPECT_NE(log.find(reason_line + "\noriginal out\n"), std::string::npos) << log;
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_code(), "image_pull_failed");
    EXPECT_EQ(r.error_message(), std::string("nginx:1.2: ") + c.joined_stderr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MirrorFallback,
                         ::testing::Values(FallbackCase{"mirror_pull_fails", false, 0, "selected mirror pull failed",
                                                        "mirror broke\noriginal note"},
                                           FallbackCase{"tag_fails", true, 1, "tagging mirror image failed",
                                                        "mirror note\ntag broke\noriginal note"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A pull whose output stops moving is ended at the stall bound, the double
// and all it started with it. Through a mirror the origin is pulled then;
// a direct pull fails naming the bound. A pull that keeps moving, far slower
// than it is long, is never cut.
struct StallCase {
  const char* name;
  bool through_mirror;
  bool mirror_moves;  // the (first) pull prints a layer's bytes, a step at a time, past the bound
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class PullStall : public MirrorPull, public ::testing::WithParamInterface<StallCase> {
 protected:
  // The bound, and the moving pull's pace: a line every kStepSecs for a
  // while longer than the bound, which is many steps long.
  static constexpr const char* kBound = "4";
  static constexpr double kStepSecs = 0.2;
  static constexpr int kSteps = 30;
};

TEST_P(PullStall, StalledPullIsEndedAndAMovingOneIsNot) {
  const StallCase& c = GetParam();
  const auto candidates = hub_candidates("nginx:1.2");
  if (c.through_mirror && candidates.empty()) GTEST_SKIP() << "no mirrors for the default registry";
  const std::string first = c.through_mirror ? candidates.front().image : "nginx:1.2";
  json steps = json::array({{{"stream", "stdout"}, {"data", "1.2: Pulling from library/nginx\n"}},
                            {{"stream", "stdout"}, {"data", "0123abcd: Pulling fs layer\n"}}});
  if (c.mirror_moves) {
    for (int i = 1; i <= kSteps; ++i) {
      steps.push_back({{"sleep", kStepSecs},
                       {"stream", "stdout"},
                       {"data", "\x1b[1A\x1b[2K\r0123abcd: Downloading [=>    ]  " + std::to_string(i) + "kB/" +
                                    std::to_string(kSteps) + "kB\r\x1b[1B"}});
    }
    steps.push_back({{"stream", "stdout"}, {"data", "\x1b[1A\x1b[2K\r0123abcd: Pull complete \r\x1b[1B"}});
    steps.push_back({{"stream", "stdout"}, {"data", "Status: Downloaded newer image for " + first + "\n"}});
  } else {
    // Never created: the double waits until it is killed.
    steps.push_back({{"wait_for_file", (dir_ / "never").string()}, {"wait_timeout", 600}});
  }
  json hosts = json::object();
  if (c.through_mirror) {
    const auto& winner = candidates.front();
    hosts[std::string(winner.host.substr(0, winner.host.find('/')))] = {{"exit", 0}};
  }
  scenario({{"manifest", {{"hosts", hosts}, {"default", {{"exit", 1}}}}},
            {"pull", {{"images", {{first, {{"steps", steps}, {"exit", 0}}}}}}}});
  Env env = {{"KELVMANAGER_IMAGE_PULL_STALL_SECS", kBound}};
  if (!c.through_mirror) env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "off");

  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, env);
  EXPECT_EQ(fake_processes_left(), std::vector<int>{});
  const auto lines = call_lines();
  ASSERT_FALSE(lines.empty());
  const std::string stalled = std::string("docker pull ") + first + " made no progress for " + kBound +
                              " s (KELVMANAGER_IMAGE_PULL_STALL_SECS) and was ended";
  if (c.mirror_moves) {
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(r.data()["status"], "pulled");
    EXPECT_EQ(count_prefix(r.err, "镜像源拉取失败"), 0u) << r.err;
    // The bytes showed it moving; the log keeps the lines a pipe would
    // have shown, not the redrawn counts.
    const std::string log = r.data()["stdout"];
    EXPECT_NE(log.find("0123abcd: Pulling fs layer\n0123abcd: Pull complete\nStatus: Downloaded newer image"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Downloading"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  } else if (c.through_mirror) {
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(r.data()["status"], "pulled");
    EXPECT_TRUE(has_line(r.err, "镜像源拉取失败，回退原始仓库: selected mirror pull stalled: " + stalled +
                                    "; 开始拉取镜像: nginx:1.2"))
        << r.err;
    EXPECT_EQ(lines.back(), "pull nginx:1.2");
  } else {
    ASSERT_FALSE(r.ok()) << r.out;
    EXPECT_EQ(r.error_code(), "image_pull_stalled");
    EXPECT_EQ(r.error_message(), stalled);
    EXPECT_EQ(lines.back(), "pull nginx:1.2");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PullStall,
                         ::testing::Values(StallCase{"mirror_stalls_origin_is_pulled", true, false},
                                           StallCase{"direct_pull_stalls_and_fails", false, false},
                                           StallCase{"slow_mirror_keeps_moving", true, true},
                                           StallCase{"slow_direct_pull_keeps_moving", false, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Where no terminal can be opened (no devpts, as in some containers) docker
// writes to a pipe: the pull goes on and is not cut by its silence, which a
// pipe shows even while a layer moves, and the result says so.
TEST_F(MirrorPull, PullWithoutATerminalGoesOnThroughAPipeWithoutTheBound) {
  const std::string ready = (dir_ / "namespace-ready").string();
  launcher_ = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               "mount -t tmpfs none /dev/pts 2>/dev/null || exit 125; : > \"$0\"; exec \"$@\"", ready};
  const json steps = json::array({{{"stream", "stdout"}, {"data", "0123abcd: Pulling fs layer\n"}},
                                  {{"sleep", 3.0}},
                                  {{"stream", "stdout"}, {"data", "0123abcd: Pull complete\n"}}});
  scenario({{"pull", {{"images", {{"nginx:1.2", {{"steps", steps}, {"exit", 0}}}}}}}});
  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"},
                    {{"KELVMANAGER_IMAGE_PULL_STALL_SECS", "1"}, {"KELVMANAGER_IMAGE_MIRROR_AUTO", "off"}});
  if (!fs::exists(ready)) GTEST_SKIP() << "no private mount namespace here: " << r.err;
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.data()["status"], "pulled");
  EXPECT_NE(r.data()["stdout"].get<std::string>().find("0123abcd: Pull complete"), std::string::npos) << r.out;
  const std::string note = "docker pull nginx:1.2: no terminal: /dev/ptmx: ";
  EXPECT_TRUE(starts_with(r.data()["stderr"].get<std::string>(), note)) << r.out;
  EXPECT_NE(r.data()["stderr"].get<std::string>().find("a pull that stops moving is not ended"), std::string::npos)
      << r.out;
}

TEST_F(MirrorPull, StallBoundThatIsNoNumberStopsBeforeAnyProbe) {
  for (const char* bad : {"0", "-5", "ten", "1.5", "99999999999"}) {
    SCOPED_TRACE(bad);
    EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, {{"KELVMANAGER_IMAGE_PULL_STALL_SECS", bad}});
    ASSERT_FALSE(r.ok()) << r.out;
    EXPECT_EQ(r.error_code(), "invalid_pull_stall_secs");
    EXPECT_NE(r.error_message().find(bad), std::string::npos) << r.error_message();
    for (const auto& line : call_lines()) EXPECT_FALSE(starts_with(line, "manifest") || starts_with(line, "pull")) << line;
  }
}

struct DirectCase {
  const char* name;
  const char* image;
  const char* mirror_switch;  // null: left on
  const char* line;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DirectPull : public FakeDockerTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectPull, NoProbeThenPlainPull) {
  const DirectCase& c = GetParam();
  Env env;
  if (c.mirror_switch) env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", c.mirror_switch);
  EngineRun r = run({"docker", "pull-image", "--image", c.image}, env);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.data()["status"], "pulled");
  const std::string expected_log = std::string("部署需要 ") + c.image + " 镜像。\n" + c.line + "\n开始拉取镜像: " +
                                   c.image + "\n";
  EXPECT_TRUE(starts_with(r.data()["stdout"].get<std::string>(), expected_log)) << r.data()["stdout"];
  for (const auto& line : call_lines()) EXPECT_FALSE(starts_with(line, "manifest")) << line;
  EXPECT_EQ(call_lines().back(), std::string("pull ") + c.image);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectPull,
    ::testing::Values(
        DirectCase{"switch_off", "nginx:1.2", "NO", "镜像源自动探测已关闭，直接使用原始镜像地址。"},
        DirectCase{"private_registry", "myhost:5000/app:1", nullptr,
                   "正在探测合适的镜像源... registry=myhost:5000 暂无内置镜像源，直接使用原始镜像地址。"},
        DirectCase{"digest", "nginx@sha256:0123abcd", nullptr,
                   "镜像地址无法使用镜像源解析: digest image references are not supported by mirror resolver; "
                   "将直接使用原始地址。"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
