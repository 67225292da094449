#include "update/tar_follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "update/tar_blocks.hpp"

namespace kelv {
namespace {

using testing::pax_header;
using testing::tar_close;
using testing::tar_data;
using testing::tar_header;

// What a follower made of a whole stream moved as the load moves it, in
// turns of at most `turn` bytes: skippable bytes counted past it, the rest
// fed.
struct Followed {
  std::size_t passed = 0;  // bytes that went on before the end
  bool ended = false;
  bool compressed = false;
  bool following = false;
  std::string end_blocks;
};

Followed follow(const std::string& stream, std::size_t turn) {
  TarFollower tar;
  std::size_t at = 0;
  Followed out;
  while (at < stream.size() && !tar.ended() && !tar.compressed()) {
    const std::size_t left = std::min(turn, stream.size() - at);
    if (const std::uint64_t skippable = tar.skippable(); skippable > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skippable, left));
      tar.skip(n);
      out.passed += n;
      at += n;
      continue;
    }
    const std::size_t n = std::min(tar.wanted(), left);
    out.passed += tar.feed(stream.data() + at, n);
    at += n;
  }
  // What comes after the end is still fed: it goes nowhere but the held
  // closing blocks.
  while (tar.ended() && at < stream.size()) {
    const std::size_t n = std::min(turn, stream.size() - at);
    EXPECT_EQ(tar.feed(stream.data() + at, n), 0u);
    at += n;
  }
  out.ended = tar.ended();
  out.compressed = tar.compressed();
  out.following = tar.following();
  out.end_blocks = tar.end_blocks();
  return out;
}

// A file entry of `bytes`.
std::string entry(const std::string& name, const std::string& bytes, char type = '0') {
  return tar_header(name, bytes.size(), type) + tar_data(bytes);
}

constexpr std::size_t kNoEnd = std::string::npos;

struct FollowCase {
  const char* name;
  std::string stream;
  // Where docker's reader finds the end of the tar (kNoEnd: nowhere).
  std::size_t end;
  enum Kind { Tar, Unfollowed, Compressed } kind = Tar;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

std::vector<FollowCase> follow_cases() {
  const std::string layer = entry("layer.tar", std::string(1300, 'l'));
  const std::string manifest = entry("manifest.json", "[]\n");
  const std::string junk(3000, 'j');
  std::string base256 = tar_header("big", 0, '0');
  // 700 in base 256: top bit set, the number in the field's last bytes.
  base256.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\x02\xbc", 12));
  base256 = testing::with_checksum(base256);
  // An old GNU sparse file whose map goes on in two extension blocks (the
  // header's "is extended" byte, then each block's own), its 1024 bytes of
  // data after them.
  std::string sparse = tar_header("holes", 1024, 'S');
  sparse[482] = 1;
  std::string extension(512, '\0');
  extension[504] = 1;
  const std::string last_extension(512, '\0');
  std::string bad_sum = tar_header("second", 5, '0');
  bad_sum[0] = 'S';
  std::vector<FollowCase> cases = {
      {"files_then_junk", layer + manifest + tar_close() + junk, layer.size() + manifest.size()},
      {"no_end_yet", layer + manifest, kNoEnd},
      {"links_devices_directories_fifos_have_no_data",
       tar_header("hard", 4096, '1') + tar_header("soft", 4096, '2') +
           tar_header("char", 4096, '3') + tar_header("block", 4096, '4') +
           tar_header("dir", 4096, '5') + tar_header("fifo", 4096, '6') + manifest + tar_close(),
       6 * 512 + manifest.size()},
      {"old_style_directory_has_no_data", tar_header("old-style/", 2048, '\0') + tar_close() +
                                              std::string(2048, 'x'),
       512},
      {"old_style_file_has_data", entry("old-style", std::string(700, 'o'), '\0') + tar_close(),
       1536},
      {"long_name_makes_a_directory",
       tar_header("././@LongLink", 8, 'L') + tar_data("a/b/c/d/") +
           tar_header("short", 2048, '\0') + tar_close(),
       3 * 512},
      {"pax_path_makes_a_directory",
       pax_header({"path=deep/dir/"}) + tar_header("short", 2048, '\0') + tar_close(),
       3 * 512},
      {"pax_size_replaces_the_headers",
       pax_header({"size=700"}) + tar_header("f", 0, '0') + tar_data(std::string(700, 'p')) +
           tar_close(),
       5 * 512},
      {"last_pax_size_counts",
       pax_header({"size=5", "size=700"}) + tar_header("f", 0, '0') +
           tar_data(std::string(700, 'p')) + tar_close(),
       5 * 512},
      // An empty record keeps the header's own value.
      {"empty_pax_size_keeps_the_headers",
       pax_header({"size="}) + tar_header("f", 700, '0') + tar_data(std::string(700, 'p')) +
           tar_close(),
       5 * 512},
      {"empty_last_pax_size_keeps_the_headers",
       pax_header({"size=5", "size="}) + tar_header("f", 700, '0') +
           tar_data(std::string(700, 'p')) + tar_close(),
       5 * 512},
      {"empty_pax_path_keeps_the_headers_name",
       pax_header({"path="}) + tar_header("old-style/", 2048, '\0') + tar_close(), 3 * 512},
      {"pax_size_is_for_the_next_entry_only",
       pax_header({"size=700"}) + tar_header("f", 0, '0') + tar_data(std::string(700, 'p')) +
           entry("g", "12345") + tar_close(),
       7 * 512},
      {"global_pax_header_is_skipped",
       tar_header("global", 12, 'g') + tar_data("9 size=99\n") + manifest + tar_close(),
       2 * 512 + manifest.size()},
      {"base_256_size", base256 + tar_data(std::string(700, 'b')) + tar_close(), 3 * 512},
      {"old_gnu_sparse_extension_blocks_come_before_the_data",
       testing::with_checksum(sparse) + extension + last_extension + std::string(1024, 's') +
           manifest + tar_close(),
       5 * 512 + manifest.size()},
      {"bad_checksum_after_the_first_header_is_the_end",
       manifest + bad_sum + tar_data("12345") + tar_close(), manifest.size()},
      // The records are read to their end before they are refused.
      {"bad_pax_record_is_the_end", manifest + pax_header({"size=12x"}) + entry("f", "1") +
                                        tar_close(),
       manifest.size() + 512 + std::string("12 size=12x\n").size()},
      {"no_tar_at_all", std::string(4096, 'n'), kNoEnd, FollowCase::Unfollowed},
      {"gzip_stream", std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + std::string(2000, 'z'), 0,
       FollowCase::Compressed},
      {"zstd_skippable_frame", std::string("\x5a\x2a\x4d\x18\x04\0\0\0", 8) + junk, 0,
       FollowCase::Compressed},
  };
  return cases;
}

class FollowTar : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowTar, FindsTheEndWhereDockersReaderDoes) {
  const FollowCase& c = GetParam();
  // However the stream is cut into turns.
  for (const std::size_t turn : {std::size_t{1}, std::size_t{7}, std::size_t{512},
                                 std::size_t{64 * 1024}}) {
    const Followed f = follow(c.stream, turn);
    SCOPED_TRACE("turns of " + std::to_string(turn));
    EXPECT_EQ(f.compressed, c.kind == FollowCase::Compressed);
    if (c.kind == FollowCase::Compressed) {
      // Told within the first block: what a turn passed of it before is
      // still within the tail the load holds back.
      EXPECT_LT(f.passed, 512u);
      continue;
    }
    EXPECT_EQ(f.following, c.kind == FollowCase::Tar && c.end == kNoEnd);
    EXPECT_EQ(f.ended, c.end != kNoEnd);
    if (c.end == kNoEnd) {
      EXPECT_EQ(f.passed, c.stream.size());
      continue;
    }
    // Of the end block only what an earlier turn passed before the block
    // was whole has gone on; the rest of the closing blocks stays back, and
    // nothing after them.
    EXPECT_GE(f.passed, c.end);
    EXPECT_LT(f.passed, c.end + 512);
    EXPECT_EQ(f.passed + f.end_blocks.size(), std::min(c.end + 1024, c.stream.size()));
    EXPECT_TRUE(f.end_blocks == c.stream.substr(f.passed, f.end_blocks.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FollowTar, ::testing::ValuesIn(follow_cases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A stream cut short before its first block is whole: a compression is
// told by its first bytes already, a tar not yet.
TEST(FollowTarHead, CompressionIsToldBeforeTheFirstBlockIsWhole) {
  TarFollower gzip;
  EXPECT_EQ(gzip.feed("\x1f\x8b\x08", 3), 3u);
  EXPECT_TRUE(gzip.compressed());
  TarFollower tar;
  const std::string header = tar_header("f", 0, '0');
  EXPECT_EQ(tar.feed(header.data(), 100), 100u);
  EXPECT_FALSE(tar.compressed());
  EXPECT_FALSE(tar.following());
}

TEST(DockerCompression, FirstBytes) {
  struct Case {
    std::string head;
    std::optional<StreamCompression> compression;
  } cases[] = {
      {"BZh91AY", StreamCompression::Bzip2},
      {std::string("\x1f\x8b\x08", 3), StreamCompression::Gzip},
      {std::string("\x1f\x8b\x01", 3), std::nullopt},  // no deflate
      {std::string("\xfd" "7zXZ\0", 6), StreamCompression::Xz},
      {std::string("\xfd" "7zXZ", 5), std::nullopt},
      {"\x28\xb5\x2f\xfd", StreamCompression::Zstd},
      {std::string("\x5f\x2a\x4d\x18\0\0\0\0", 8), StreamCompression::Zstd},
      {std::string("\x5f\x2a\x4d\x18\0\0\0", 7), std::nullopt},  // docker wants 8 bytes
      {"ustar", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(docker_compression(c.head), c.compression) << c.head;
}

}  // namespace
}  // namespace kelv
