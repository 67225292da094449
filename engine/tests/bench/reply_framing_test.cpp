// runtime predict and the benchmark's plain requests read the body the
// server sent: chunked replies decoded, a cut-off reply a failure, and
// runtime predict holds replies beyond the benchmark's 64 MiB body bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/chat_request.hpp"
#include "bench/probe_commands.hpp"
#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::read_file;
using testing::TempDir;
using Json = nlohmann::json;

// `framed_body` must already carry its chunk sizes and the closing zero chunk; only the headers
// are added here.
std::string chunked_reply(const std::string& content_type, const std::string& framed_body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + framed_body;
}

// One chunk of chunked framing around `data`.
std::string chunk(std::string_view data, std::string_view extension = "") {
  // A 64-bit size needs at most 16 hex digits and a terminator, so 24 bytes suffice. For 70000
  // bytes the line is "11170". Empty data would produce "0\r\n\r\n", which is the end of the body
  // and not an empty chunk.
  char size[24];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + std::string(extension) + "\r\n" + std::string(data) + "\r\n";
}

// The bytes are captured by value because the handler outlives this function's parameter.
HttpTestServer serving_raw(std::string bytes) {
  return HttpTestServer([bytes](const HttpRequest&) { return HttpReply::raw(bytes); });
}

// Throws on an error Result, which GoogleTest reports as a failure and which ends the test there,
// so no later lookup runs on a missing answer.
Json predict(const Options& options) {
  auto r = runtime_predict(options);
  if (!r.ok()) throw std::runtime_error(r.error().code + ": " + r.error().message);
  return Json::parse(*r);
}

TEST(PredictReplyFraming, ChunkedAudioArtifactIsDecoded) {
  // The explicit length 16 keeps the NUL after "RIFF"; a plain C string would stop there. The
  // whole body is 16 + 70000 + 3 = 70019 bytes.
  const std::string audio = std::string("RIFF\0\1\2\3WAVEfmt ", 16) + std::string(70000, '\x7f') + "end";
  // Three chunks of 16, 70000 and 3 bytes, the first with an extension, then a trailer header
  // after the zero chunk. None of the size lines, the extension or the trailer may end up in the
  // stored file.
  const std::string framed = chunk(audio.substr(0, 16), ";codec=pcm") +
                             chunk(audio.substr(16, 70000)) + chunk(audio.substr(70016)) +
                             "0\r\nX-Duration: 1.5\r\n\r\n";
  HttpTestServer server = serving_raw(chunked_reply("audio/wav", framed));
  TempDir dir;
  const Json r = predict({"--url", server.url("/predict"), "--input-json", "{}", "--output-mode",
                          "artifact", "--artifact-root", (dir / "art").string(), "--job-id", "p1"});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["output_bytes"], audio.size());
  EXPECT_EQ(r["artifact"]["size_bytes"], audio.size());
  EXPECT_EQ(r["artifact"]["filename"], "output.wav");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 70019 bytes.
  EXPECT_TRUE(read_file(dir / "art" / "p1" / "output.wav") == audio);
}

TEST(PredictReplyFraming, ChunkedJsonIsReadInline) {
  HttpTestServer server =
      serving_raw(chunked_reply("application/json",
                                chunk("{\"label\"") + chunk(":\"cat\"}", ";x") + "0\r\n\r\n"));
  const Json r = predict({"--url", server.url("/predict"), "--input-json", "{}"});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["body_json"], Json({{"label", "cat"}}));
  // The two chunks hold 8 and 7 bytes of JSON, split between the key and its colon; framing is not
  // counted.
  EXPECT_EQ(r["output_bytes"], 15);
}

TEST(PredictReplyFraming, CutOffReplyStoresNothing) {
  HttpTestServer server = serving_raw(
      "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 1000\r\n\r\n0123456789");
  TempDir dir;
  const Json r = predict({"--url", server.url("/predict"), "--input-json", "{}", "--output-mode",
                          "artifact", "--artifact-root", (dir / "art").string(), "--job-id", "p1"});
  EXPECT_EQ(r["ok"], false);
  // The 200 status line did arrive, but a body of 10 bytes where 1000 were announced makes the
  // whole exchange count as no reply.
  EXPECT_EQ(r["status_code"], 0);
  EXPECT_EQ(r["error"], "response body ended early: got 10 of 1000 bytes");
  EXPECT_EQ(r["output_bytes"], 0);
  EXPECT_FALSE(r.contains("artifact"));
  // Not even the artifact root is created, so a cut-off reply leaves nothing on disk to mistake
  // for a result.
  EXPECT_FALSE(fs::exists(dir / "art"));
}

// Beyond the benchmark's body bound, through the program.
TEST(PredictReplyFraming, ArtifactBeyondTheBenchmarkBoundIsStoredWhole) {
  // The excess of 4096 bytes makes a reader that stops at the bound visible in both size checks
  // below.
  const std::size_t size = kHttpMaxBodyBytes + 4096;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n\r\n";  // to the close
  // The last argument covers the head as well as the body, hence the sum; the body alone is then
  // `size` bytes.
  HttpTestServer server([&](const HttpRequest&) {
    return HttpReply::flood(head, "wave", head.size() + size);
  });
  TempDir dir;
  auto run = testing::run_engine({"runtime", "predict", "--url", server.url("/predict"),
                                  "--input-json", "{}", "--output-mode", "artifact",
                                  "--artifact-root", (dir / "art").string(), "--job-id", "big",
                                  "--timeout-ms", "60000"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["ok"], true);
  EXPECT_EQ(run.data()["error"], "");
  EXPECT_EQ(run.data()["output_bytes"], size);
  EXPECT_EQ(fs::file_size(dir / "art" / "big" / "output.wav"), size);
}

// A non-streamed benchmark request reads the JSON of a chunked reply.
TEST(BenchPlainRequest, ReadsAChunkedReply) {
  const std::string reply_json = R"({"usage":{"prompt_tokens":5,"completion_tokens":7}})";
  // The cut after 10 bytes falls right behind {"usage":{ so the counters are in the second chunk
  // and are found only if the chunks are joined without their framing.
  HttpTestServer server = serving_raw(chunked_reply(
      "application/json",
      chunk(reply_json.substr(0, 10)) + chunk(reply_json.substr(10)) + "0\r\n\r\n"));
  BenchOpenAiSpec spec;
  spec.url = server.url("/v1/chat/completions");
  spec.model = "m";
  spec.timeout_ms = 5000;
  // Selects the path that reads one JSON reply instead of an event stream.
  spec.stream = false;
  const BenchRequestMetric m = run_bench_openai_one(spec);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.prompt_tokens, 5u);
  EXPECT_EQ(m.completion_tokens, 7u);
  // Counts the decoded JSON, 51 bytes here, without size lines or line ends.
  EXPECT_EQ(m.bytes, reply_json.size());
}

}  // namespace
}  // namespace kelv
