// runtime benchmark-openai run as the real program against the mock server.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bench/mock_openai_server.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::MockChatScript;
using testing::MockOpenAiServer;
using testing::run_engine;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Every line has to be JSON, since parse throws on anything else and fails the test; a stray log
// line on standard output would be caught here.
std::vector<Json> output_lines(const std::string& out) {
  std::vector<Json> lines;
  for (const auto& line : split_lines(out)) lines.push_back(Json::parse(line));
  return lines;
}

// The levels are given as "2,1" and run in ascending order. Each stage emits five events: its
// start, one warm-up, two requests and its end. With "start" before and "final" after, that makes
// 12 events at indices 0 to 11, and the envelope is the thirteenth line. The fixed indices below
// rest on this count.
TEST(BenchmarkCommand, StreamsEventsInOrderThenTheEnvelope) {
  MockChatScript script;
  script.first_token_delay = std::chrono::milliseconds(100);
  MockOpenAiServer server(script);
  const auto run = run_engine({"runtime", "benchmark-openai", "--url", server.url(), "--model",
                               "m", "--concurrency-levels", "2,1", "--warmup", "1",
                               "--requests-per-level=2", "--stream-events"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto lines = output_lines(run.out);
  std::vector<std::string> names;
  // The last line is left out because it is the envelope, which has other keys than an event.
  // Writing i + 1 < size() keeps the unsigned bound from wrapping when there is no output.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::vector<std::string> keys;
    for (auto it = lines[i].begin(); it != lines[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "event"}));
    names.push_back(lines[i]["event"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stage_start", "warmup", "request", "request",
                                             "stage_end", "stage_start", "warmup", "request",
                                             "request", "stage_end", "final"}));
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(lines.back(), run.envelope);
  // The final event and the envelope carry the same report, so a reader of the events needs no
  // second source.
  EXPECT_EQ(lines[11]["data"], run.data());
  EXPECT_EQ(server.request_count(), 6u);  // (1 warm-up + 2) per level
  // The higher of the two levels is 2, so more requests at once would mean that stages overlap or
  // that a stage exceeds its concurrency.
  EXPECT_LE(server.max_in_flight(), 2u);

  EXPECT_EQ(lines[0]["data"].dump(),
            R"({"concurrency_levels":[1,2],"max_tokens":128,"model":"m","requests_per_level":2,)"
            R"("slo":{"e2e_ms":10000},"stream":true,"url":")" + server.url() + R"(","warmup":1})");
  // Index 6 opens the second stage, which shows that the level of 2 runs after the level of 1
  // despite the order on the command line.
  EXPECT_EQ(lines[6]["data"].dump(), R"({"concurrency":2,"planned":2,"warmup":1})");
  EXPECT_EQ(lines[2]["data"]["planned"], 1);
  EXPECT_EQ(lines[2]["data"]["completed"], 1);
  // "completed" counts up through the stage, so the second request shows 2. The token count below
  // belongs to that request alone: 5 prompt and 7 completion tokens make 12, where a running sum
  // would show 24.
  EXPECT_EQ(lines[4]["data"]["completed"], 2);
  EXPECT_EQ(lines[4]["data"]["planned"], 2);
  EXPECT_EQ(lines[4]["data"]["total_tokens"], 12);
  // What a stage's end announces is the same object that the report later lists for it.
  EXPECT_EQ(lines[5]["data"], run.data()["stages"][0]);
  EXPECT_EQ(lines[10]["data"]["concurrency"], 2);
  // The mock holds back the first token for 100 ms, so a smaller value would mean that the time
  // was taken at the headers or at an earlier event.
  EXPECT_GE(lines[3]["data"]["ttft_ms"].get<double>(), 100.0);
}

// The last text arrives a fraction of a millisecond before the end: the
// latency, measured as finely as the first-token time, is never below it.
TEST(BenchmarkCommand, FirstTokenTimeNeverExceedsTheLatency) {
  MockChatScript script;
  // With a single token the first text is also the last, which brings the two times as close
  // together as they get. A latency cut to whole milliseconds could then fall below the
  // first-token time.
  script.tokens = 1;
  script.first_token_delay = std::chrono::milliseconds(2);
  MockOpenAiServer server(script);
  const auto run = run_engine({"runtime", "benchmark-openai", "--url", server.url(), "--model",
                               "m", "--concurrency-levels", "1", "--requests-per-level", "20",
                               "--stream-events"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  int requests = 0;
  int fractional = 0;
  for (const auto& line : output_lines(run.out)) {
    // The default covers the envelope line, which has no "event" member. Warm-ups have an event
    // name of their own and are skipped too, which is why the count below is 20 and not 21.
    if (line.value("event", "") != "request") continue;
    ++requests;
    const Json& data = line["data"];
    ASSERT_EQ(data["ok"], true) << data.dump();
    const double latency = data["latency_ms"].get<double>();
    EXPECT_LE(data["ttft_ms"].get<double>(), latency) << data.dump();
    // Three decimals, as the first-token time.
    EXPECT_EQ(latency, std::round(latency * 1000.0) / 1000.0) << data.dump();
    if (latency != std::floor(latency)) ++fractional;
  }
  EXPECT_EQ(requests, 20);
  // One latency with a fraction is enough to show that the value is not a whole number of
  // milliseconds written with decimals.
  EXPECT_GT(fractional, 0) << "latencies in whole milliseconds only";
  const Json& stage = run.data()["stages"][0];
  // If no request's first-token time exceeds its latency, no percentile can either, as long as
  // both are ranked the same way over the same requests.
  for (const char* key : {"p50", "p95", "p99", "max"}) {
    EXPECT_LE(stage["ttft_ms"][key].get<double>(), stage["latency_ms"][key].get<double>()) << key;
  }
}

// Runs on the defaults alone, so the counts follow from them: levels 1, 2, 4 and 8, one warm-up
// and eight requests each, and the four-character prompt "ping".
TEST(BenchmarkCommand, WithoutEventsOnlyTheEnvelope) {
  MockOpenAiServer server(MockChatScript{});
  const auto run = run_engine({"runtime", "benchmark-openai", "--url", server.url(), "--model", "m"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(split_lines(run.out).size(), 1u);
  EXPECT_EQ(server.request_count(), 36u);  // 4 levels of 1 + 8
  EXPECT_LE(server.max_in_flight(), 8u);
  const Json& data = run.data();
  EXPECT_EQ(data["concurrency_levels"], Json::parse("[1,2,4,8]"));
  EXPECT_EQ(data["stages"].size(), 4u);
  EXPECT_EQ(data["prompt_chars"], 4);
  EXPECT_EQ(data["timeout_ms"], 600000);
  EXPECT_EQ(data["stages"][3]["ok"], 8);
  // Eight successful requests at 7 completion tokens each; the warm-up's tokens are not counted,
  // or this would be 63.
  EXPECT_EQ(data["stages"][3]["tokens"]["completion"], 56);
}

// A server that cannot be reached is a result of the measurement and not a failure of the command:
// the run exits well, the requests carry the error, and the recommendation and the stage's
// diagnosis say "bad".
TEST(BenchmarkCommand, RefusedEndpointIsDataNotAnError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/v1/chat/completions";
  const auto run = run_engine({"runtime", "benchmark-openai", "--url", url, "--model", "m",
                               "--concurrency-levels", "1,2", "--requests-per-level", "3",
                               "--stream-events"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  int requests = 0;
  for (const auto& line : output_lines(run.out)) {
    if (line.value("event", "") != "request") continue;
    ++requests;
    EXPECT_EQ(line["data"]["ok"], false);
    // Status 0 stands for a request that got no HTTP answer at all.
    EXPECT_EQ(line["data"]["status_code"], 0);
    EXPECT_EQ(line["data"]["error"], "Connection refused (os error 111)");
  }
  // Three requests at each of two levels: the first stage failing completely does not stop the
  // second one.
  EXPECT_EQ(requests, 6);
  const Json& rec = run.data()["recommendation"];
  EXPECT_EQ(rec["level"], "bad");
  EXPECT_EQ(rec["plain"], "没有可推荐的并发区间，请先确认模型服务健康。");
  EXPECT_EQ(run.data()["stages"][0]["diagnosis"]["level"], "bad");
}

// Options are checked before the first event is written. Even with --stream-events the output is
// the single error envelope, so a reader never sees a "start" without its "final".
TEST(BenchmarkCommand, OptionErrorsPrintNothingElse) {
  for (const auto& [words, code] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--stream-events", "--model", "m", "--url"}, "missing_url"},
           {{"--stream-events", "--url", "http://127.0.0.1:1/"}, "missing_model"},
           {{"--stream-events", "--url", "x", "--model", "m", "--concurrency-levels", "0"},
            "invalid_concurrency_levels"}}) {
    std::vector<std::string> all = {"runtime", "benchmark-openai"};
    all.insert(all.end(), words.begin(), words.end());
    const auto run = run_engine(all);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error_code(), code);
    EXPECT_EQ(split_lines(run.out).size(), 1u) << run.out;
  }
}

// An https URL is refused for each request and not when the options are read, so the report
// completes with both requests failed and the reason in its errors sample.
TEST(BenchmarkCommand, UnusableUrlFailsEveryRequestButCompletes) {
  const auto run = run_engine({"runtime", "benchmark-openai", "--url", "https://127.0.0.1/x",
                               "--model", "m", "--concurrency-levels", "1", "--requests-per-level",
                               "2", "--warmup", "0", "--no-stream"});
  ASSERT_TRUE(run.ok()) << run.out;
  const Json& stage = run.data()["stages"][0];
  EXPECT_EQ(stage["fail"], 2);
  EXPECT_EQ(stage["errors_sample"][0]["error"], "only http:// URLs are supported");
  EXPECT_EQ(run.data()["stream"], false);
}

// The second test asks the running program for a symbol of the ThreadSanitizer runtime, which
// finds that sanitizer even where the first constant does not report it. RTLD_DEFAULT searches the
// loaded program and its libraries, and the answer is null when the symbol is not there.
const bool kSanitized = testing::kSanitized || ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;

// Under a small address-space limit the system refuses most worker threads
// (each reserves its stack); the stage still completes its requests.
TEST(BenchmarkCommand, RefusedWorkerThreadsStillCompleteTheStage) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need more address space than the limit";
  MockChatScript script;
  // The delay keeps requests open long enough to overlap, so that the in-flight count below
  // reflects the number of workers.
  script.first_token_delay = std::chrono::milliseconds(20);
  MockOpenAiServer server(script);
  // ulimit -v counts in KiB, so this is about 39 MiB of address space for 64 workers and
  // everything else. The limit is set in a child shell and leaves the test program alone; exec
  // then replaces the shell, so the exit code and the output are the engine's own.
  const std::string line =
      "ulimit -v 40000 && exec " +
      shell_join({testing::engine_path(), "runtime", "benchmark-openai", "--url", server.url(),
                  "--model", "m", "--concurrency-levels", "64", "--requests-per-level", "64",
                  "--warmup", "0"});
  auto ran = run_capture(Command("/bin/sh", {"-c", line}), "spawn_failed");
  ASSERT_TRUE(ran.ok());
  // Only the dynamic loader failing under the limit (no output at all, its
  // own message) means the engine never started; an engine that started
  // must end with its one envelope line, whatever memory it was refused.
  if (ran->stdout_bytes.empty() &&
      ran->stderr_bytes.find("error while loading shared libraries") != std::string::npos) {
    GTEST_SKIP() << "the engine did not start under the limit: " << ran->stderr_bytes;
  }
  // Parsing without exceptions turns bad output into a value that is no object, so the assertion
  // below can show the exit code and both streams.
  const Json envelope = Json::parse(ran->stdout_bytes, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << "the engine started and ended without its envelope (exit "
                                    << ran->exit_code << "): " << ran->stdout_bytes
                                    << ran->stderr_bytes;
  ASSERT_EQ(ran->exit_code, 0) << ran->stdout_bytes;
  EXPECT_EQ(envelope["data"]["stages"][0]["ok"], 64);
  // Exactly one request per planned one: work meant for a refused thread is neither lost nor done
  // twice.
  EXPECT_EQ(server.request_count(), 64u);
  // Reaching 64 at once would mean that the limit refused no thread and the test showed nothing.
  EXPECT_LT(server.max_in_flight(), 64u);
  EXPECT_GE(server.max_in_flight(), 1u);
}

struct HugeReplyCase {
  const char* name;
  // The reply is sent by a plain scripted server, because the mock chat server always ends its
  // replies.
  testing::HttpReply reply;
  const char* error;
};

void PrintTo(const HugeReplyCase& c, std::ostream* os) { *os << c.name; }

class BenchmarkHugeReplyTest : public ::testing::TestWithParam<HugeReplyCase> {};

// One request against a server that offers 512 MiB where a line or a body
// belongs: the engine stops at the bound, stays small, and reports the
// record failed; the benchmark itself completes.
TEST_P(BenchmarkHugeReplyTest, StaysSmallAndFailsTheRecord) {
  const auto& c = GetParam();
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "needs /usr/bin/time to measure the peak";
  testing::HttpTestServer server([&](const testing::HttpRequest&) { return c.reply; });
  testing::TempDir dir;
  // The peak goes to a file of its own, so it does not mix with the engine's standard error.
  const std::string rss_file = (dir / "rss").string();
  // %M is the peak resident memory in KiB as GNU time reports it. Measuring from outside covers
  // the engine's whole life, including memory it released before it ended. One request without a
  // warm-up means one flood per case.
  auto ran = run_capture(
      Command("/usr/bin/time",
              {"-f", "%M", "-o", rss_file, testing::engine_path(), "runtime", "benchmark-openai",
               "--url", server.url("/v1/chat/completions"), "--model", "m", "--warmup", "0",
               "--concurrency-levels", "1", "--requests-per-level", "1", "--timeout-ms", "5000"}),
      "spawn_failed");
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
  const Json stage = Json::parse(ran->stdout_bytes).at("data").at("stages").at(0);
  EXPECT_EQ(stage.at("fail"), 1);
  ASSERT_EQ(stage.at("errors_sample").size(), 1u) << stage.dump();
  EXPECT_EQ(stage["errors_sample"][0]["error"], c.error);
  // The reply began with a 200 status line, but a reply that breaks a bound is a transport
  // failure, and its record keeps no status.
  EXPECT_EQ(stage["errors_sample"][0]["status_code"], 0);
  const long peak_kib = std::stol(testing::read_file(rss_file));
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  // Sanitizers add memory of their own, so the limit holds for plain builds only. 80 MiB leaves 16
  // MiB above the body's bound of 64 MiB and is far below the 512 MiB on offer.
  if (!kSanitized) {
    EXPECT_LT(peak_kib, 80 * 1024) << "peak RSS " << peak_kib / 1024 << " MiB";
  }
}

// Eight times the body's bound of 67108864 bytes, so an engine that read everything would clearly
// exceed the memory limit.
const std::size_t kOffered = std::size_t{512} << 20;
// Ends after a header line and without the blank line, so a case can go on with more headers or
// close the head itself.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";

// Each flood repeats one byte without a line end at a different point of the reply. The two line
// cases stop at 65536 bytes, long before the body's bound matters; in the last case the blank line
// has ended the head and no length is given, so only the body's own bound can stop the read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchmarkHugeReplyTest,
    ::testing::Values(
        HugeReplyCase{"header_line", testing::HttpReply::flood(kHead + "X-Big: ", "a", kOffered),
                      "response header line longer than 65536 bytes"},
        HugeReplyCase{"chunk_size_line",
                      testing::HttpReply::flood(kHead + "Transfer-Encoding: chunked\r\n\r\n", "f",
                                                kOffered),
                      "chunk size line longer than 65536 bytes"},
        HugeReplyCase{"body_without_chunks", testing::HttpReply::flood(kHead + "\r\n", "x", kOffered),
                      "response body larger than 67108864 bytes"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
