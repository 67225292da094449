// The wait limits of the Ray, distributed vLLM and SGLang launchers: how
// "--timeout-secs" and the input's "timeout_secs" are read and clamped (seen
// in the launch spec, since a real wait of the maximum is out of reach), and
// that a limit of 0 still waits one second in a real start.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "launchers/distributed_vllm_launcher.hpp"
#include "launchers/launcher_test_support.hpp"
#include "launchers/ray_node_spec.hpp"
#include "launchers/sglang_node_launcher.hpp"
#include "support/http_test_server.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The two Ray entries share one builder, ray_node_spec, and differ by its bool argument; they are
// listed apart so that the whole table runs against both.
enum class LimitedLauncher { RayHead, RayWorker, Vllm, Sglang };

// The expected numbers are written out here and not taken from the launchers, so a changed default
// or maximum makes the table fail. The base options must be complete, or the spec ends in an error
// before any limit can be seen.
struct LauncherLimits {
  const char* name;
  std::vector<std::string> base;  // options every spec of this launcher needs
  // Seconds expected when neither the option nor the input gives a readable limit.
  std::uint64_t fallback;
  std::uint64_t max;
};

LauncherLimits limits_of(LimitedLauncher launcher) {
  switch (launcher) {
    case LimitedLauncher::RayHead:
      return {"ray head", {"--name", "h", "--image", "i", "--node-ip", "n"}, 30, 600};
    case LimitedLauncher::RayWorker:
      return {"ray worker", {"--name", "w", "--image", "i", "--node-ip", "n", "--head-address", "h:1"}, 30, 600};
    case LimitedLauncher::Vllm:
      return {"vllm",
              {"--name", "v", "--image", "i", "--model-path", "/m", "--gpu-devices", "0", "--ray-address", "h:1"},
              600,
              3600};
    case LimitedLauncher::Sglang:
      return {"sglang", {"--name", "s", "--image", "i", "--model-path", "/m", "--gpu-devices", "0"}, 600, 3600};
  }
  // Reached only for a value outside the enum; each named launcher returns inside the switch.
  return {};
}

// The spec's limit, or the error code when the spec cannot be built.
std::string spec_timeout(LimitedLauncher launcher, const Options& options) {
  // Generic, as it is applied to the results of three different builders. A failed build becomes
  // the text "error " and its code, which can never equal a number, so the comparison fails and
  // shows the reason.
  auto show = [](const auto& spec) {
    return spec.ok() ? std::to_string(spec->timeout_secs) : "error " + spec.error().code;
  };
  switch (launcher) {
    case LimitedLauncher::RayHead:
      return show(ray_node_spec(options, true));
    case LimitedLauncher::RayWorker:
      return show(ray_node_spec(options, false));
    case LimitedLauncher::Vllm:
      return show(distributed_vllm_spec(options));
    case LimitedLauncher::Sglang:
      return show(sglang_node_spec(options));
  }
  return "";
}

// What a case expects, in terms of the launcher's own numbers.
enum class Want { Fallback, Max, One, Value, SmallerOfValueAndMax };

// One row serves all four launchers, so it names the wanted outcome and leaves the number to
// limits_of. The extra words go after the launcher's base options.
struct LimitRow {
  const char* label;
  std::vector<std::string> extra;
  Want want;
  // Read only for Want::Value and Want::SmallerOfValueAndMax; other rows leave it at 0.
  std::uint64_t value = 0;
};

// The numbers sit around the two maxima, 600 and 3600. Asking for 601 gives 600 with Ray but stays
// 601 with vLLM and SGLang, while 3601 is over both. The largest 64-bit number is still a number
// and is clamped to the maximum; one more does not fit, counts as absent and gives the default. An
// option that cannot be read does not hide the input: "abc" with an input of 45 gives 45.
const std::vector<LimitRow> kLimitRows = {
    {"absent", {}, Want::Fallback},
    {"0 is 1", {"--timeout-secs", "0"}, Want::One},
    {"1 stays", {"--timeout-secs", "1"}, Want::Value, 1},
    {"2 stays", {"--timeout-secs=2"}, Want::Value, 2},
    {"599 stays", {"--timeout-secs", "599"}, Want::Value, 599},
    {"600", {"--timeout-secs", "600"}, Want::Value, 600},
    {"601", {"--timeout-secs", "601"}, Want::SmallerOfValueAndMax, 601},
    {"3600", {"--timeout-secs", "3600"}, Want::SmallerOfValueAndMax, 3600},
    {"3601", {"--timeout-secs", "3601"}, Want::Max},
    {"5000", {"--timeout-secs", "5000"}, Want::Max},
    {"largest u64", {"--timeout-secs", "18446744073709551615"}, Want::Max},
    {"past u64 counts as absent", {"--timeout-secs", "18446744073709551616"}, Want::Fallback},
    {"text counts as absent", {"--timeout-secs", "abc"}, Want::Fallback},
    {"blank before digits counts as absent", {"--timeout-secs", " 5"}, Want::Fallback},
    {"negative counts as absent", {"--timeout-secs", "-5"}, Want::Fallback},
    {"empty counts as absent", {"--timeout-secs="}, Want::Fallback},
    {"unreadable option falls back to the input", {"--timeout-secs", "abc", "--input-json", R"({"timeout_secs":45})"},
     Want::Value, 45},
    {"option before the input", {"--timeout-secs", "7", "--input-json", R"({"timeout_secs":45})"}, Want::Value, 7},
    {"input digits text", {"--input-json", R"({"timeout_secs":"45"})"}, Want::Value, 45},
    {"input 0 is 1", {"--input-json", R"({"timeout_secs":0})"}, Want::One},
    {"input above the maximum", {"--input-json", R"({"timeout_secs":4000})"}, Want::Max},
    {"input negative is passed over", {"--input-json", R"({"timeout_secs":-1})"}, Want::Fallback},
    {"input fraction is passed over", {"--input-json", R"({"timeout_secs":4.5})"}, Want::Fallback},
};

struct LimitCase {
  LimitedLauncher launcher;
  LimitRow row;
};

// GoogleTest picks this up by the parameter's type. The suite gives its cases no names, only index
// numbers, so this text is what tells a reader which launcher and row failed.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << limits_of(c.launcher).name << ": " << c.row.label; }

// The launcher is the outer loop, so a case's index gives both parts: with 23 rows, index 30 is 23
// + 7, the Ray worker with the row labelled "3600".
std::vector<LimitCase> limit_cases() {
  std::vector<LimitCase> out;
  for (auto launcher : {LimitedLauncher::RayHead, LimitedLauncher::RayWorker,
                        LimitedLauncher::Vllm, LimitedLauncher::Sglang}) {
    for (const auto& row : kLimitRows) out.push_back({launcher, row});
  }
  return out;
}

class LauncherTimeLimit : public ::testing::TestWithParam<LimitCase> {};

// Calls the spec builders in this process, so no container is started and no limit is waited for.
TEST_P(LauncherTimeLimit, ReadAndClamped) {
  const auto& c = GetParam();
  const LauncherLimits limits = limits_of(c.launcher);
  std::uint64_t expected = 0;
  switch (c.row.want) {
    case Want::Fallback: expected = limits.fallback; break;
    case Want::Max: expected = limits.max; break;
    case Want::One: expected = 1; break;
    case Want::Value: expected = c.row.value; break;
    // For the row 3600 this is 600 with Ray, where it is clamped, and 3600 with vLLM and SGLang,
    // where it is just allowed.
    case Want::SmallerOfValueAndMax: expected = std::min(c.row.value, limits.max); break;
  }
  Options options = limits.base;
  options.insert(options.end(), c.row.extra.begin(), c.row.extra.end());
  // Compared as text so that an error from the builder is printed in the failure.
  EXPECT_EQ(spec_timeout(c.launcher, options), std::to_string(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherTimeLimit, ::testing::ValuesIn(limit_cases()));

// The caller picks the port, and with it whether the head looks up (a listener is there) or never
// comes up (nothing is).
std::vector<std::string> zero_limit_head_words(int port) {
  return {"ray", "start-head", "--name", "h0", "--image", "img:1", "--node-ip", "127.0.0.1",
          "--port", std::to_string(port), "--timeout-secs", "0"};
}

TEST(RayHeadZeroLimit, LiveListenerIsRunning) {
  TempDir dir;
  FakeDocker docker(dir);
  // The fake docker starts no Ray, so this listener plays the head. It has to be open before the
  // engine runs and stay open until it returns.
  TcpListener listener;
  const auto run = run_engine(zero_limit_head_words(listener.port()), docker.spec());
  EXPECT_EQ(ok_data(run).at("status"), "running");
}

// Were the 0 kept, the head would give up after its first attempt; one
// second means attempts until a second has passed.
TEST(RayHeadZeroLimit, ClosedPortIsTriedForOneSecond) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto started = Clock::now();
  const auto run = run_engine(zero_limit_head_words(unused_local_port()), docker.spec());
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(ok_data(run).at("status"), "starting");
  // Only a lower bound is checked: the measured time also holds the engine's own start and end,
  // which vary with the machine.
  EXPECT_GE(elapsed, std::chrono::seconds(1));
}

// Were the 0 kept, the worker would give up after its first state read; one
// second means reads until a second has passed. (A slow machine only makes
// the wait longer.)
TEST(RayWorkerZeroLimit, ContainerThatNeverRunsIsReadForOneSecond) {
  TempDir dir;
  FakeDocker docker(dir, R"({"run":{"containers":{"w0":{"states":["created"]}}}})");
  const auto started = Clock::now();
  const auto run = run_engine({"ray", "start-worker", "--name", "w0", "--image", "img:1", "--node-ip", "10.0.0.6",
                               "--head-address", "10.0.0.5:6379", "--timeout-secs", "0"},
                              docker.spec());
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(ok_data(run).at("status"), "starting");
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  int reads = 0;
  // The first logged word is docker's subcommand, and each match adds 1. At least one is asked
  // for, not an exact number, because how many reads fit into a second depends on timing.
  for (const auto& call : docker.calls()) reads += call.at(0) == "inspect";
  EXPECT_GE(reads, 1);
}

// A wait of 0 seconds would answer "starting" without a probe; the limit of
// 1 s probes once and finds the server up.
TEST(VllmZeroLimit, ProbesOnceAndIsRunning) {
  TempDir dir;
  FakeDocker docker(dir);
  // Answers every request with 200, so the first probe can already end the wait. It is made before
  // the run because its port goes into the command.
  HttpTestServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  const auto run = run_engine({"vllm", "start-distributed", "--name", "v0", "--image", "img:1", "--model-path", "/m",
                               "--gpu-devices", "0", "--ray-address", "127.0.0.1:6379", "--port",
                               std::to_string(server.port()), "--timeout-secs", "0"},
                              docker.spec());
  EXPECT_EQ(ok_data(run).at("status"), "running");
  // Exactly one request shows both that the limit of 0 did not skip the probe and that a good
  // answer stops the probing.
  EXPECT_EQ(server.request_count(), 1u);
}

// The launcher is called as a function here, not through run_engine, so the settings that a
// RunSpec would hand to a child process are put into this process's environment for the length of
// the test.
TEST(SglangZeroLimit, ProbesOnceAndIsRunning) {
  TempDir dir;
  FakeDocker docker(dir);
  HttpTestServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  ScopedEnv state("FAKE_DOCKER_STATE", docker.state_dir());
  // The fakes directory comes first so that its docker is found before an installed one; the rest
  // of PATH is kept behind it.
  ScopedEnv path("PATH", fakes_dir() + ":" + std::string(std::getenv("PATH")));
  auto result = sglang_start_node({"--name", "s0", "--image", "img:1", "--model-path", "/m", "--gpu-devices", "0",
                                   "--api-port", std::to_string(server.port()), "--timeout-secs", "0"});
  ASSERT_TRUE(result.ok()) << result.error().code;
  // The function returns the data object itself as JSON text, without the envelope that the engine
  // prints, so the status is at the top level.
  EXPECT_EQ(json::parse(*result).at("status"), "running");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace kelv::testing
