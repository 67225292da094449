/*
 * Drives the job run and job cancel commands in two ways: by direct calls to job_run and
 * job_cancel, and through run_engine with command-line words. Most run tests start a local HTTP
 * server, build option words that point at it, then check three places: the JSON result, the
 * requests the server saw and the files under the artifact root. The central rule is that a bad
 * HTTP outcome is still an ok() result whose "status" is "failed", while unusable options give an
 * error with a code. Several tests patch the words from run_options by index, so its order of
 * words is part of their contract.
 */
#include "jobs/job_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::read_file;
using testing::run_engine;
using testing::TempDir;
using Json = nlohmann::json;

// Returns option and value pairs at fixed places that tests overwrite: index 5 is the runtime, 7
// the URL, 9 the input JSON, and the last word the timeout. Adding or moving a pair here means
// changing those indexes, and the pairwise walk in OptionAndRequestErrors relies on each option
// having its value in the next word.
Options run_options(const std::string& job_id, const std::string& url, const std::string& root,
                    const std::string& input = R"({"prompt":"hi"})") {
  return {"--job-id", job_id, "--engine-type", "tts", "--runtime", "standard_http", "--url", url,
          "--input-json", input, "--artifact-root", root, "--timeout-ms", "5000"};
}

// Turns an error result into an exception, which gtest reports as a test failure with the code and
// message. A "failed" job does not throw, because it is still an ok() result.
Json run_json(const Options& options) {
  auto r = job_run(options);
  if (!r.ok()) throw std::runtime_error(r.error().code + ": " + r.error().message);
  return Json::parse(*r);
}

TEST(JobRun, ErrorReplyIsStoredAndReportedFailed) {
  TempDir dir;
  const std::string body = R"({"error":"model crashed","detail":[1,2]})";
  // The handler holds body by reference, so body has to be declared before the server and outlive
  // it.
  HttpTestServer server([&](const HttpRequest&) { return HttpReply::json(500, body); });
  const std::string root = (dir / "art").string();
  const std::string input = R"({"text": "hello"})";
  auto run = run_engine({"job", "run", "--job-id", "job-7", "--engine-type", "tts", "--runtime",
                         "standard_http", "--url", server.url("/predict"), "--input-json", input,
                         "--artifact-root", root});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  // The exit code is 0 even though the reply was a 500: the command did its work, and the failure
  // is told in "status".
  EXPECT_EQ(run.exit_code, 0);
  const Json& d = run.data();
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["http_status_code"], 500);
  EXPECT_EQ(d["content_type"], "application/json");
  // "error" stays empty because a complete reply arrived; it is filled when no usable reply came,
  // as in NoReplyIsAFailedResultWithoutArtifact.
  EXPECT_EQ(d["error"], "");
  EXPECT_EQ(d["output_bytes"], body.size());
  EXPECT_EQ(d["job_id"], "job-7");
  EXPECT_EQ(d["engine_type"], "tts");
  EXPECT_EQ(d["runtime"], "standard_http");
  EXPECT_TRUE(d["latency_ms"].is_number_unsigned());
  // The whole object is compared, so an extra or missing artifact key fails here. size_bytes
  // counts the stored body and equals output_bytes above.
  EXPECT_EQ(d["artifact"], Json({{"content_type", "application/json"},
                                 {"filename", "result.json"},
                                 {"job_id", "job-7"},
                                 {"path", root + "/job-7/result.json"},
                                 {"relative_path", "job-7/result.json"},
                                 {"size_bytes", body.size()}}));
  EXPECT_EQ(read_file(dir / "art" / "job-7" / "result.json"), body);
  // Keys in byte order, compact.
  EXPECT_EQ(run.out.find("{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"artifact\":{"), 0u);

  ASSERT_EQ(server.request_count(), 1u);
  // Copied out by value, so the checks below do not depend on the lifetime of what requests()
  // returns.
  const HttpRequest req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/predict");
  EXPECT_EQ(req.body, input);  // sent unchanged
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(JobRun, ReplyContentTypeNamesTheFile) {
  struct Case {
    int status;
    const char* content_type;
    const char* file_name;
    const char* outcome;
  };
  // The statuses sit on the edges of the success range: 200, 201 and 299 succeed, 199 and 300
  // fail. The file name follows the media type without regard to letter case or to parameters
  // after ";", so "Audio/MPEG" gives output.mp3, and types such as text/html fall to output.bin. A
  // failed status still stores its body.
  const Case cases[] = {
      {200, "audio/wav", "output.wav", "succeeded"},
      {201, "Audio/MPEG", "output.mp3", "succeeded"},
      {299, "application/json; charset=utf-8", "result.json", "succeeded"},
      {404, "text/html", "output.bin", "failed"},
      {199, "audio/ogg", "output.ogg", "failed"},
      {300, "application/octet-stream", "output.bin", "failed"},
  };
  TempDir dir;
  const std::string root = (dir / "art").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    // The length 10 is given because the text starts with a zero byte, which would otherwise end
    // the string at once. The appended file name makes the payload differ between most rows.
    const std::string payload = std::string("\x00\x01payload-", 10) + c.file_name;
    HttpTestServer server(
        [&](const HttpRequest&) { return HttpReply::text(c.status, payload, c.content_type); });
    // The status doubles as the last part of the job id, so two rows with the same status would
    // write to one directory. The slash is accepted and becomes a nested directory, as in
    // art/batch/200/output.wav.
    const std::string job = "batch/" + std::to_string(c.status);
    Json d = run_json(run_options(job, server.url("/"), root));
    EXPECT_EQ(d["status"], c.outcome);
    EXPECT_EQ(d["http_status_code"], c.status);
    EXPECT_EQ(d["artifact"]["filename"], c.file_name);
    EXPECT_EQ(d["artifact"]["content_type"], c.content_type);
    EXPECT_EQ(read_file(dir / "art" / "batch" / std::to_string(c.status) / c.file_name), payload);
  }
}

TEST(JobRun, NoReplyIsAFailedResultWithoutArtifact) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/";
  // With no reply there is nothing to store, so even "../escape" ends as a plain failed result
  // here. The same id with a reply is an error, as the next test shows.
  for (const char* job : {"j1", "../escape"}) {
    SCOPED_TRACE(job);
    Json d = run_json(run_options(job, url, root));
    EXPECT_EQ(d["status"], "failed");
    EXPECT_EQ(d["http_status_code"], 0);
    EXPECT_FALSE(d["error"].get<std::string>().empty());
    EXPECT_FALSE(d.contains("artifact"));
    EXPECT_EQ(d["output_bytes"], 0);
    EXPECT_EQ(d["content_type"], "application/octet-stream");
  }
  EXPECT_FALSE(fs::exists(dir / "art"));
}

TEST(JobRun, UnsafeJobIdWithAReplyIsAnError) {
  TempDir dir;
  HttpTestServer server([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  auto r = job_run(run_options("../escape", server.url("/"), (dir / "art").string()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "invalid_job_id");
  EXPECT_EQ(r.error().message, "job-id must be a safe relative path component");
  // "../escape" taken from the art directory would land here, beside the artifact root.
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(JobRun, OtherRuntimesSendNothing) {
  TempDir dir;
  HttpTestServer server;
  const std::string root = (dir / "art").string();
  // The runtime is matched exactly: another letter case, a leading space and an empty text are
  // each unsupported.
  for (const char* runtime : {"vllm", "Standard_http", " standard_http", ""}) {
    SCOPED_TRACE(runtime);
    // The URL and the input JSON are both unusable, yet the result names the runtime. This pins
    // the order: the runtime is decided before the other two are judged.
    auto run = run_engine({"job", "run", "--job-id", "j", "--engine-type", "llm", "--runtime", runtime,
                           "--url", "ftp://not-even-http", "--input-json", "{not json",
                           "--artifact-root", root});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data(), Json({{"engine_type", "llm"},
                                {"error", {{"code", "unsupported_runtime"},
                                           {"message", "job run currently supports standard_http"}}},
                                {"job_id", "j"},
                                {"runtime", runtime},
                                {"status", "failed"}}));
  }
  // Also with a well-formed request pointing at a live server.
  Options words = run_options("j", server.url("/"), root);
  words[5] = "vllm";
  ASSERT_TRUE(job_run(words).ok());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir / "art"));
}

TEST(JobRun, OptionAndRequestErrors) {
  const Options full = run_options("j", "http://127.0.0.1:9/", "/tmp/unused-root");
  struct Case {
    std::vector<std::string> drop;  // options left out
    const char* code;
    const char* message;
  };
  // Where a row drops two options, the expected code names the one checked first. Leaving out
  // --runtime and --artifact-root, for example, gives missing_runtime.
  const Case cases[] = {
      {{"--job-id", "--url"}, "missing_job_id", "--job-id is required"},
      {{"--engine-type", "--runtime"}, "missing_engine_type", "--engine-type is required"},
      {{"--runtime", "--artifact-root"}, "missing_runtime", "--runtime is required"},
      {{"--url", "--input-json"}, "missing_url", "--url is required"},
      {{"--input-json"}, "missing_input_json", "--input-json is required"},
      {{"--artifact-root"}, "missing_artifact_root", "--artifact-root is required"},
  };
  for (const auto& c : cases) {
    Options words;
    // Steps over option and value together, so a dropped option takes its value with it.
    for (std::size_t i = 0; i + 1 < full.size(); i += 2) {
      if (std::find(c.drop.begin(), c.drop.end(), full[i]) != c.drop.end()) continue;
      words.push_back(full[i]);
      words.push_back(full[i + 1]);
    }
    auto r = job_run(words);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }

  Options bad_json = full;
  bad_json[9] = "{\"a\":";
  auto json = job_run(bad_json);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().code, "invalid_input_json");

  Options https = full;
  https[7] = "https://127.0.0.1/";
  auto url = job_run(https);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().code, "unsupported_url");
  EXPECT_EQ(url.error().message, "only http:// URLs are supported");

  // An empty value counts as present.
  Options empty_url = full;
  empty_url[7] = "";
  auto empty = job_run(empty_url);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, "unsupported_url");
}

TEST(JobRun, TimeoutDefaultAndLimits) {
  // Values that cannot be read as an unsigned number, including "-5" and one too large for 64
  // bits, give the default 30000. Readable values are held between 50 and 600000, so "0" becomes
  // 50 while "-5" becomes 30000.
  const std::pair<Options, std::uint64_t> cases[] = {
      {{}, 30000},
      {{"--timeout-ms", "abc"}, 30000},
      {{"--timeout-ms", "-5"}, 30000},
      {{"--timeout-ms", "10"}, 50},
      {{"--timeout-ms", "0"}, 50},
      {{"--timeout-ms", "+750"}, 750},
      {{"--timeout-ms=9999999"}, 600000},
      {{"--timeout-ms", "99999999999999999999999"}, 30000},
  };
  for (const auto& [words, expected] : cases) {
    // The first row has no words, and back() on an empty vector is undefined, hence the test
    // before it.
    EXPECT_EQ(job_run_timeout_ms(words), expected) << (words.empty() ? "" : words.back());
  }
}

TEST(JobRun, ShortTimeoutAgainstASilentServer) {
  TempDir dir;
  HttpTestServer server([](const HttpRequest&) { return HttpReply::silence(); });
  Options words = run_options("j", server.url("/"), (dir / "art").string());
  words.back() = "10";  // raised to 50 ms per network step
  const auto start = std::chrono::steady_clock::now();
  Json d = run_json(words);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["http_status_code"], 0);
  EXPECT_FALSE(d["error"].get<std::string>().empty());
  EXPECT_FALSE(d.contains("artifact"));
  // 20 seconds leaves ample room above 50 ms but lies below the 30-second default, so a run that
  // ignored the given timeout would fail here.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(JobCancel, AlwaysNothingCancelled) {
  // Cancel echoes the job id it was given. A missing id and an empty one both come back as "",
  // where job run treats a missing id as an error.
  const std::pair<Options, const char*> cases[] = {
      {{}, ""},
      {{"--job-id", "job-9"}, "job-9"},
      {{"--job-id=", "--other", "x"}, ""},
  };
  for (const auto& [words, job] : cases) {
    auto r = job_cancel(words);
    ASSERT_TRUE(r.ok());
    // Compared as text, which fixes the key order and the lack of spaces as well as the values.
    EXPECT_EQ(*r, std::string(R"({"cancelled":false,"job_id":")") + job +
                      R"(","reason":"external_job_tracking_not_implemented"})");
  }
  auto run = run_engine({"job", "cancel"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.data()["job_id"], "");
}

}  // namespace
}  // namespace kelv
