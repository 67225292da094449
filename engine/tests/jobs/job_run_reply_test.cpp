// job run stores the body the server sent: a chunked reply decoded, a reply
// cut off before its end reported as a failure with no artifact, and a
// reply far beyond the benchmark's body bound stored whole. The engine runs
// as a program against real servers on 127.0.0.1; artifacts are read back
// from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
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

// Bytes that differ from place to place, so a chunk out of place shows.
std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  // The bytes depend on size and seed alone, so a failing run can be repeated exactly.
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    // A linear congruential step that wraps modulo 2^32 through unsigned arithmetic. The top byte
    // is taken because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// FNV-1a over bytes fed in pieces.
struct Fnv1a {
  // The standard 64-bit starting value. The state carries over between feed calls, so the digest
  // does not depend on how the bytes were split, and the sender's pattern pieces can be compared
  // with blocks read from a file.
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      // The cast matters where char is signed: a byte such as 0x80 would otherwise be
      // sign-extended and flip the upper 56 bits too.
      value ^= static_cast<unsigned char>(c);
      value *= 0x100000001b3ULL;
    }
  }
};

// Reads in blocks of 1 MiB, so a 100 MiB artifact is checked without being held in memory.
std::uint64_t file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(std::size_t{1} << 20);
  Fnv1a digest;
  // A short last block makes read() fail although it delivered bytes, so gcount() is tested too.
  // The loop ends when a read yields nothing; a file that could not be opened gives the digest of
  // empty input.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    digest.feed(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.value;
}

// The job id "tts/7" puts artifacts under root/tts/7, the path the tests below read from.
testing::EngineRun run_job(const std::string& url, const fs::path& root) {
  return run_engine({"job", "run", "--job-id", "tts/7", "--engine-type", "tts", "--runtime",
                     "standard_http", "--url", url, "--input-json", R"({"text":"hi"})",
                     "--artifact-root", root.string(), "--timeout-ms", "60000"});
}

TEST(JobRunReply, ChunkedAudioIsStoredDecoded) {
  const std::size_t kSize = std::size_t{3} << 20;
  const std::string audio = varied_bytes(kSize, 31);
  // Chunks of several sizes, some with extensions, then a trailer.
  const std::size_t sizes[] = {1, 7, 4096, 65536, 100003, std::size_t{1} << 20};
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  std::size_t at = 0;
  for (std::size_t i = 0; at < kSize; ++i) {
    // The sizes repeat in a cycle of 1218219 bytes. For 3145728 bytes that is two full cycles and
    // five more chunks, and the eighteenth is cut from 1048576 to the 539647 bytes left.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], kSize - at);
    char size_line[32];
    // Chunk sizes are hexadecimal in HTTP, so 4096 is sent as "1000".
    std::snprintf(size_line, sizeof size_line, "%zx", n);
    reply += size_line;
    // Puts an extension on every third chunk, starting with the second: "7;frame=1". The decoder
    // has to skip it without counting it as data.
    if (i % 3 == 1) reply += ";frame=" + std::to_string(i);
    reply += "\r\n" + audio.substr(at, n) + "\r\n";
    at += n;
  }
  // The zero-size chunk ends the body; the trailer field and the empty line after it must not
  // reach the artifact.
  reply += "0\r\nX-Audio-Frames: 96000\r\n\r\n";
  HttpTestServer server([&reply](const HttpRequest&) { return HttpReply::raw(reply); });

  TempDir dir;
  auto run = run_job(server.url("/tts"), dir / "art");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const Json& d = run.data();
  EXPECT_EQ(d["status"], "succeeded");
  EXPECT_EQ(d["http_status_code"], 200);
  EXPECT_EQ(d["error"], "");
  EXPECT_EQ(d["output_bytes"], kSize);
  EXPECT_EQ(d["artifact"]["size_bytes"], kSize);
  EXPECT_EQ(d["artifact"]["filename"], "output.wav");
  const std::string stored = read_file(dir / "art" / "tts" / "7" / "output.wav");
  EXPECT_EQ(stored.size(), kSize);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(stored == audio) << "the stored artifact differs from the audio sent";
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// and underscores.
struct CutCase {
  const char* name;
  std::string reply;
  std::string error;
};

// gtest finds this through the argument's namespace and prints the name in place of the raw reply.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class JobRunCutReplyTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(JobRunCutReplyTest, FailsWithoutAnArtifact) {
  const CutCase& c = GetParam();
  HttpTestServer server([&c](const HttpRequest&) { return HttpReply::raw(c.reply); });
  TempDir dir;
  auto run = run_job(server.url("/tts"), dir / "art");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const Json& d = run.data();
  EXPECT_EQ(d["status"], "failed");
  // The status line said 200, but a body cut short is reported like no reply at all: status 0, no
  // bytes and the default content type.
  EXPECT_EQ(d["http_status_code"], 0);
  EXPECT_EQ(d["error"], c.error);
  EXPECT_EQ(d["output_bytes"], 0);
  EXPECT_EQ(d["content_type"], "application/octet-stream");
  EXPECT_FALSE(d.contains("artifact"));
  EXPECT_FALSE(fs::exists(dir / "art")) << "something was stored";
  // One request shows that the cut reply was not retried.
  EXPECT_EQ(server.request_count(), 1u);
}

// The first reply promises 1000 bytes and sends 10; the length is given to std::string because the
// body contains zero bytes. The second completes a 4-byte chunk, then announces hexadecimal 400,
// which is 1024 bytes, and sends 4 of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobRunCutReplyTest,
    ::testing::Values(
        CutCase{"short_content_length",
                "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 1000\r\n\r\n" +
                    std::string("RIFF\x24\x00\x00\x00WA", 10),
                "response body ended early: got 10 of 1000 bytes"},
        CutCase{"chunked_without_its_last_chunk",
                "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nRIFF\r\n400\r\nWAVE",
                "response body ended inside a chunk"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// 100 MiB, beyond the 64 MiB the benchmark's reads may hold: the server makes
// it as it sends, the test compares size and digest.
TEST(JobRunReply, HundredMebibytesAreStoredWhole) {
  const std::size_t kSize = std::size_t{100} << 20;
  // 4093 does not divide power-of-two buffer sizes, so a lost, repeated or swapped block shifts
  // the pattern and changes the digest.
  const std::string pattern = varied_bytes(4093, 30);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                           std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
  HttpTestServer server([&](const HttpRequest&) {
    // The last argument is the total to send, so the head is counted along with the body to match
    // Content-Length.
    return HttpReply::flood(head, pattern, head.size() + kSize);
  });
  Fnv1a expected;
  // Rebuilds the digest of what was sent, cutting the last repeat: 25618 full patterns leave 3126
  // bytes.
  for (std::size_t at = 0; at < kSize; at += pattern.size()) {
    expected.feed(std::string_view(pattern).substr(0, kSize - at));
  }

  TempDir dir;
  auto run = run_job(server.url("/tts"), dir / "art");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const Json& d = run.data();
  EXPECT_EQ(d["status"], "succeeded");
  EXPECT_EQ(d["error"], "");
  EXPECT_EQ(d["output_bytes"], kSize);
  EXPECT_EQ(d["artifact"]["size_bytes"], kSize);
  const fs::path stored = dir / "art" / "tts" / "7" / "output.wav";
  ASSERT_EQ(fs::file_size(stored), kSize);
  EXPECT_EQ(file_digest(stored), expected.value);
}

}  // namespace
}  // namespace kelv
