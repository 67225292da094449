/*
 * Exercises runtime_predict and runtime_health_check against HTTP test servers whose handlers are
 * lambdas in the tests. Both commands take an option list and return a Result holding JSON text. A
 * bad option or URL turns the Result into an error with a code, while a refused connection, a
 * timeout or an error status is a successful Result whose JSON has "ok" false. run_ok unwraps the
 * successful kind, and the tests for errors inspect the Result directly. The parameterized tests
 * append a case's extra options to a fixed base list and compare the JSON with the case. The last
 * test goes through run_engine, so argument routing and exit codes are covered too.
 */
#include "bench/probe_commands.hpp"

#include <cstddef>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::TempDir;
using Json = nlohmann::json;

Json run_ok(Result<std::string> result) {
  // The conditional keeps error() from being called on a successful result, because the message is
  // built only when there is an error to show.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().code + ": " + result.error().message);
  // EXPECT_TRUE records the failure but does not leave the function, so this return is needed
  // before value() is read. The caller goes on with a null Json.
  if (!result.ok()) return nullptr;
  return Json::parse(result.value());
}

// Callers assert the text of a refused connection, so nothing may be listening on the chosen port
// when the command connects.
std::string refused_url(const std::string& path = "/predict") {
  return "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + path;
}

TEST(RuntimePredict, InlineJsonReply) {
  HttpTestServer server([](const HttpRequest&) {
    return HttpReply::text(200, R"({"label":"cat","score":0.9})", "application/json; charset=utf-8");
  });
  const Json r = run_ok(runtime_predict({"--url", server.url("/predict"), "--input-json", R"({"x": 1})"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status_code"], 200);
  EXPECT_EQ(r["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(r["body_json"], Json::parse(R"({"label":"cat","score":0.9})"));
  // The count is of the body as sent: {"label":"cat","score":0.9} is 27 characters.
  EXPECT_EQ(r["output_bytes"], 27);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["url"], server.url("/predict"));
  EXPECT_FALSE(r.contains("artifact"));
  // This is an ASSERT because the lines after it index element 0, which must exist.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"x": 1})");  // sent unchanged
  EXPECT_EQ(server.requests()[0].method, "POST");
}

// One reply and the result it should give. `ok` follows the status and `body_json` follows the
// body, independently: a 500 with valid JSON expects false and true, a 200 with "{oops" expects
// true and false.
struct InlineCase {
  const char* name;
  int status;
  // A C string, so a case's body ends at its first NUL; the expected output_bytes is computed from
  // it the same way.
  const char* body;
  const char* content_type;
  std::vector<std::string> extra;
  bool ok;
  bool body_json;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the type. Without it a failing case would be shown as raw bytes. Streaming a
// null char pointer is undefined, hence the check.
void PrintTo(const InlineCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class PredictInlineTest : public ::testing::TestWithParam<InlineCase> {};

TEST_P(PredictInlineTest, CommonKeysAndMaybeTheBody) {
  const auto& c = GetParam();
  HttpTestServer server(
      [&](const HttpRequest&) { return HttpReply::text(c.status, c.body, c.content_type); });
  Options options = {"--url", server.url("/p"), "--input-json", "{}"};
  options.insert(options.end(), c.extra.begin(), c.extra.end());
  const Json r = run_ok(runtime_predict(options));
  EXPECT_EQ(r["ok"], c.ok);
  EXPECT_EQ(r["status_code"], c.status);
  EXPECT_EQ(r.contains("body_json"), c.body_json);
  EXPECT_FALSE(r.contains("artifact"));
  EXPECT_EQ(r["output_bytes"], std::string(c.body).size());
}

// The last two rows pin the output mode: "Artifact" with a capital and "file" are both accepted
// without an error and still give the inline form. The row names become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictInlineTest,
    ::testing::Values(
        InlineCase{"not_json_body", 200, "{oops", "application/json", {}, true, false},
        InlineCase{"audio_inline", 200, "RIFF....", "audio/wav", {}, true, false},
        InlineCase{"created", 201, "{}", "application/json", {}, true, true},
        InlineCase{"redirect_not_followed", 302, "", "text/plain", {}, false, false},
        InlineCase{"error_json_inline", 500, R"({"error":"x"})", "application/json", {}, false, true},
        InlineCase{"mode_other_case", 200, "{}", "application/json", {"--output-mode", "Artifact"}, true, true},
        InlineCase{"mode_file", 200, "{}", "application/json", {"--output-mode=file"}, true, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// `file_name` is the name expected on disk. It follows from the content type (audio/wav gives
// output.wav, application/json gives result.json) unless `extra` passes --filename.
struct ArtifactCase {
  const char* name;
  const char* content_type;
  const char* body;
  std::vector<std::string> extra;
  const char* file_name;
};

void PrintTo(const ArtifactCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class PredictArtifactTest : public ::testing::TestWithParam<ArtifactCase> {};

TEST_P(PredictArtifactTest, StoresTheBody) {
  const auto& c = GetParam();
  TempDir dir;
  HttpTestServer server(
      [&](const HttpRequest&) { return HttpReply::text(200, c.body, c.content_type); });
  Options options = {"--url",         server.url("/p"), "--input-json", "{}", "--output-mode",
                     "artifact",      "--artifact-root", dir.str(),     "--job-id", "job-1"};
  options.insert(options.end(), c.extra.begin(), c.extra.end());
  const Json r = run_ok(runtime_predict(options));
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("body_json"));
  // An ASSERT, since the lookups below need the key to be present in a const Json.
  ASSERT_TRUE(r.contains("artifact"));
  EXPECT_EQ(r["artifact"]["filename"], c.file_name);
  EXPECT_EQ(r["artifact"]["job_id"], "job-1");
  // The file lands at <artifact-root>/<job-id>/<filename>, and its bytes must equal the body,
  // including the control bytes of the "wav" case.
  EXPECT_EQ(testing::read_file(dir / "job-1" / c.file_name), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PredictArtifactTest,
    ::testing::Values(ArtifactCase{"wav", "audio/wav", "RIFF\x01\x02", {}, "output.wav"},
                      ArtifactCase{"json", "application/json", R"({"a":1})", {}, "result.json"},
                      ArtifactCase{"named", "audio/wav", "x", {"--filename", "speech.wav"},
                                   "speech.wav"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Neither --artifact-root nor --job-id is given, yet no missing_artifact_root error comes back:
// without a reply there is nothing to store, so those options are not demanded and the inline form
// reports the failed connection.
TEST(RuntimePredict, ArtifactModeWithoutReplyFallsBackInline) {
  const Json r = run_ok(runtime_predict(
      {"--url", refused_url(), "--input-json", "{}", "--output-mode", "artifact"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status_code"], 0);
  // No header was received, so this is the fallback type.
  EXPECT_EQ(r["content_type"], "application/octet-stream");
  // 111 is ECONNREFUSED on Linux; the test is tied to that platform's number and wording.
  EXPECT_EQ(r["error"], "Connection refused (os error 111)");
  EXPECT_EQ(r["output_bytes"], 0);
  EXPECT_FALSE(r.contains("artifact"));
}

TEST(RuntimePredict, Errors) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::text(200, "{}", "application/json"); });
  struct Case {
    Options options;
    const char* code;
    const char* message;
    // The server is shared by the whole table, so this is a running total and the order of the
    // rows matters. The first four rows are refused before anything is sent and leave it at 0. The
    // two artifact rows do reach the server, since their missing option is noticed only after the
    // reply, which makes it 1 and then 2.
    std::size_t requests_after;
  };
  const std::string url = server.url("/p");
  const std::vector<Case> cases = {
      {{"--input-json", "{}"}, "missing_url", "--url is required", 0},
      {{"--url", url}, "missing_input_json", "--input-json is required", 0},
      {{"--url", url, "--input-json", "{"}, "invalid_input_json", nullptr, 0},
      {{"--url", "https://127.0.0.1/p", "--input-json", "{}"}, "unsupported_url",
       "only http:// URLs are supported", 0},
      {{"--url", url, "--input-json", "{}", "--output-mode", "artifact", "--job-id", "j"},
       "missing_artifact_root", "--artifact-root is required for artifact output", 1},
      {{"--url", url, "--input-json", "{}", "--output-mode", "artifact", "--artifact-root", "/tmp"},
       "missing_job_id", "--job-id is required for artifact output", 2},
  };
  for (const auto& c : cases) {
    auto result = runtime_predict(c.options);
    ASSERT_FALSE(result.ok()) << c.code;
    EXPECT_EQ(result.error().code, c.code);
    // A null message means that only the code is pinned, as for invalid_input_json. Comparing a
    // std::string with a null pointer would be undefined.
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(server.request_count(), c.requests_after) << c.code;
  }
}

TEST(RuntimePredict, TimeoutClamp) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::silence(); });
  // 0 becomes 50 ms: the silent server makes the read time out quickly.
  const auto start = std::chrono::steady_clock::now();
  const Json r =
      run_ok(runtime_predict({"--url", server.url("/p"), "--input-json", "{}", "--timeout-ms", "0"}));
  // The bound is far above 50 ms so that a loaded machine does not fail the test, but it still
  // catches a 0 taken as "wait forever".
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r["status_code"], 0);
  // 11 is EAGAIN, which a blocking read on Linux returns when the socket's receive timeout runs
  // out.
  EXPECT_EQ(r["error"], "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(r["latency_ms"].get<int>(), 50);
}

// A status from 200 to 399 counts as healthy. The cases sit on both sides of each edge: 199 and
// 400 fail, 200 and 399 pass.
struct HealthCase {
  const char* name;
  HttpReply reply;
  bool ok;
  int status;
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class HealthCheckTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthCheckTest, ReportsTheStatus) {
  const auto& c = GetParam();
  HttpTestServer server([&](const HttpRequest&) { return c.reply; });
  const Json r = run_ok(runtime_health_check({"--url", server.url("/health")}));
  EXPECT_EQ(r["ok"], c.ok);
  EXPECT_EQ(r["status_code"], c.status);
  // Empty for unhealthy replies as well, even for "not_http", where the status is 0. The text is
  // filled when the connection or the read fails, so callers must look at "ok" and not at "error".
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["url"], server.url("/health"));
  // The library parses a non-negative integer as unsigned, so this rejects a negative or
  // fractional latency.
  EXPECT_TRUE(r["latency_ms"].is_number_unsigned());
}

// The raw replies send status lines exactly as written. The 100 row shows that an interim reply is
// reported as the final status and not skipped while waiting for another.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheckTest,
    ::testing::Values(HealthCase{"ok_200", HttpReply::text(200, "ok"), true, 200},
                      HealthCase{"redirect_302", HttpReply::empty(302), true, 302},
                      HealthCase{"edge_399", HttpReply::raw("HTTP/1.1 399 X\r\n\r\n"), true, 399},
                      HealthCase{"not_found_404", HttpReply::text(404, "no"), false, 404},
                      HealthCase{"not_http", HttpReply::raw("hello there\r\n"), false, 0},
                      HealthCase{"continue_100", HttpReply::raw("HTTP/1.1 100 Continue\r\n\r\n"),
                                 false, 100},
                      HealthCase{"below_200", HttpReply::raw("HTTP/1.1 199 X\r\n\r\n"), false, 199},
                      HealthCase{"edge_400", HttpReply::raw("HTTP/1.1 400 X\r\n\r\n"), false, 400}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RuntimeHealthCheck, RefusedPortIsData) {
  const Json r = run_ok(runtime_health_check({"--url", refused_url("/health")}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status_code"], 0);
  EXPECT_EQ(r["error"], "Connection refused (os error 111)");
}

TEST(RuntimeHealthCheck, Errors) {
  auto missing = runtime_health_check({});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "missing_url");
  EXPECT_EQ(missing.error().message, "--url is required");
  auto https = runtime_health_check({"--url", "https://127.0.0.1/"});
  ASSERT_FALSE(https.ok());
  EXPECT_EQ(https.error().code, "unsupported_url");
  // 99999 exceeds the largest port, 65535, and gives invalid_url, whereas a well-formed URL with
  // another scheme gives unsupported_url.
  auto port = runtime_health_check({"--url", "http://127.0.0.1:99999/"});
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().code, "invalid_url");
}

TEST(RuntimeHealthCheck, TimeoutClampAgainstASilentServer) {
  HttpTestServer server([](const HttpRequest&) { return HttpReply::silence(); });
  const Json r = run_ok(runtime_health_check({"--url", server.url("/h"), "--timeout-ms", "0"}));
  EXPECT_EQ(r["status_code"], 0);
  EXPECT_EQ(r["error"], "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(r["latency_ms"].get<int>(), 50);
  EXPECT_LT(r["latency_ms"].get<int>(), 20000);
}

TEST(ProbeCommands, ThroughTheProgram) {
  // One handler serves both commands: the path /health gets plain text and any other path gets the
  // JSON that the predict call reads.
  HttpTestServer server([](const HttpRequest& req) {
    if (req.path == "/health") return HttpReply::text(200, "ok");
    return HttpReply::text(200, R"({"y":2})", "application/json");
  });
  auto health = testing::run_engine({"runtime", "health-check", "--url", server.url("/health")});
  ASSERT_TRUE(health.ok()) << health.out;
  EXPECT_EQ(health.data()["ok"], true);
  auto predict = testing::run_engine(
      {"runtime", "predict", "--url", server.url("/p"), "--input-json", "{\"x\":1}"});
  ASSERT_TRUE(predict.ok()) << predict.out;
  EXPECT_EQ(predict.data()["body_json"]["y"], 2);
  auto refused = testing::run_engine({"runtime", "health-check", "--url", refused_url("/h")});
  // A failed probe still exits with 0 because the refusal is part of the answer; a script has to
  // read "ok" from the output.
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.data()["ok"], false);
}

}  // namespace
}  // namespace kelv
