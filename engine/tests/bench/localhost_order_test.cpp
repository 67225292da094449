// With Debian's own /etc/hosts, "localhost" resolves to ::1 first and to
// 127.0.0.1 after it. A server bound to 127.0.0.1 only is still reached
// through "http://localhost:PORT/..." by runtime health-check, runtime
// predict and the benchmark: every address of the name is tried in turn.
// The engine runs in a private mount namespace where that file stands at
// /etc/hosts, whatever this machine's own file says.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/mock_openai_server.hpp"
#include "core/shell_quote.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
namespace fs = std::filesystem;

constexpr const char* kDebianHosts =
    "127.0.0.1\tlocalhost\n"
    "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
    "ff02::1\t\tip6-allnodes\n"
    "ff02::2\t\tip6-allrouters\n";

class DebianHostsOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = dir_ / "hosts";
    std::ofstream(hosts_) << kDebianHosts;
  }

  // The engine in its own mount namespace with the Debian file at
  // /etc/hosts; the test is skipped where that cannot be made (not root).
  testing::EngineRun run(const std::vector<std::string>& words) {
    testing::RunSpec spec;
    spec.launcher = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     "mount --bind " + shell_quote(hosts_.string()) +
                         " /etc/hosts 2>/dev/null || exit 125\nexec \"$@\"\n",
                     "sh"};
    testing::EngineRun result;
    try {
      result = testing::run_engine(words, spec);
    } catch (const std::runtime_error& e) {
      skipped_ = std::string("no unshare here: ") + e.what();
      return result;
    }
    if (result.exit_code == 125) skipped_ = "no private mount namespace here";
    return result;
  }

  testing::TempDir dir_;
  fs::path hosts_;
  std::string skipped_;
};

TEST_F(DebianHostsOrder, ProbeAndPredictReachTheIPv4Server) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::json(200, "{\"a\":1}"); });
  const std::string base = "http://localhost:" + std::to_string(server.port());

  const auto health = run({"runtime", "health-check", "--url", base + "/health"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(health.ok()) << health.out << health.err;
  EXPECT_EQ(health.data()["ok"], true) << health.out;
  EXPECT_EQ(health.data()["status_code"], 200);

  const auto predict = run({"runtime", "predict", "--url", base + "/predict", "--input-json", "{}"});
  ASSERT_TRUE(predict.ok()) << predict.out << predict.err;
  EXPECT_EQ(predict.data()["ok"], true) << predict.out;
  EXPECT_EQ(predict.data()["body_json"], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DebianHostsOrder, BenchmarkReachesTheIPv4Server) {
  testing::MockOpenAiServer server(testing::MockChatScript{});
  const std::string url =
      "http://localhost:" + std::to_string(server.port()) + "/v1/chat/completions";
  for (const bool stream : {true, false}) {
    std::vector<std::string> words = {"runtime", "benchmark-openai", "--url", url, "--model", "m",
                                      "--warmup", "0", "--concurrency-levels", "1",
                                      "--requests-per-level", "2"};
    if (!stream) words.push_back("--no-stream");
    const auto bench = run(words);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(bench.ok()) << bench.out << bench.err;
    const auto& stage = bench.data()["stages"][0];
    EXPECT_EQ(stage["ok"], 2) << "stream " << stream << ": " << stage.dump();
    EXPECT_EQ(stage["fail"], 0) << stream;
  }
}

}  // namespace
}  // namespace kelv
