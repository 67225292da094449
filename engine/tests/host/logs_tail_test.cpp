// `logs tail` through the built program, on real files.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/options.hpp"
#include "core/unique_fd.hpp"
#include "host/logs_tail.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {
namespace {

// Numbered lines cut to `size` bytes: every slice is distinct enough to
// show a wrong offset.
std::string numbered_lines(std::size_t size, const std::string& head, const std::string& rest) {
  std::string text;
  text.reserve(size + 32);
  // Appended piece by piece, with no temporary line: the tests build tens
  // of MiB this way, and in the sanitizer build each temporary string is an
  // allocation, a copy and a free.
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += head;
    text += std::to_string(line);
    text += rest;
  }
  text.resize(size);
  return text;
}

std::string log_text(std::size_t size) { return numbered_lines(size, "line ", " of the log\n"); }

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TailByteLimit, FollowsTheKbOption) {
  struct Case {
    Options options;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {{}, 32768},
      {{"--kb", ""}, 32768},
      {{"--kb", "abc"}, 32768},
      {{"--kb", "-1"}, 32768},
      {{"--kb", "99999999999999999999999"}, 32768},
      {{"--kb", "0"}, 1024},
      {{"--kb", "1"}, 1024},
      {{"--kb=+3"}, 3072},
      {{"--kb", "4096"}, 4194304},
      {{"--kb", "99999"}, 4194304},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_byte_limit(c.options), c.limit) << (c.options.empty() ? "" : c.options.back());
  }
}

struct TailCase {
  const char* name;
  std::string content;
  std::vector<std::string> kb;  // extra option words
  std::string tail;
};

TEST(LogsTailCommand, ReturnsTheLastBytesOfTheFile) {
  const std::string ten_mib = log_text(10 * 1024 * 1024);
  const std::string five_mib = log_text(5 * 1024 * 1024);
  const std::string forty_k = log_text(40000);
  const std::string hundred = log_text(100);
  const std::string e_acute = "\xc3\xa9";
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<TailCase> cases = {
      {"small file, default limit", hundred, {}, hundred},
      {"10 MiB, --kb 1", ten_mib, {"--kb", "1"}, ten_mib.substr(ten_mib.size() - 1024)},
      {"--kb 0 is 1 KiB", ten_mib, {"--kb", "0"}, ten_mib.substr(ten_mib.size() - 1024)},
      {"--kb 99999 is 4 MiB", five_mib, {"--kb", "99999"},
       five_mib.substr(five_mib.size() - 4194304)},
      {"unparsable --kb is 32 KiB", forty_k, {"--kb=lots"}, forty_k.substr(40000 - 32768)},
      {"file shorter than the limit", log_text(1500), {"--kb", "2"}, log_text(1500)},
      // 600 two-byte characters and "z": the cut at byte 177 splits a character.
      {"cut inside a character", repeat(e_acute, 600) + "z", {"--kb", "1"},
       replacement + repeat(e_acute, 511) + "z"},
      {"not trimmed, escaped", "  \"quoted\"\t\x01\n\n", {}, "  \"quoted\"\t\x01\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "app.log";
    write_file(path, c.content);
    std::vector<std::string> words = {"logs", "tail", "--file", path.string()};
    words.insert(words.end(), c.kb.begin(), c.kb.end());
    auto run = run_engine(words);
    ASSERT_TRUE(run.ok()) << run.out.substr(0, 300);
    const std::size_t expected_bytes = std::min<std::size_t>(
        c.content.size(), tail_byte_limit(Options(c.kb.begin(), c.kb.end())));
    EXPECT_EQ(run.data()["path"], path.string());
    EXPECT_EQ(run.data()["bytes"], expected_bytes);
    EXPECT_TRUE(run.data()["tail"].get<std::string>() == c.tail);
    EXPECT_FALSE(run.data().contains("missing"));
  }
}

TEST(LogsTailCommand, KeyOrderAndRelativePaths) {
  TempDir dir;
  write_file(dir / "app.log", "a\nb\n");
  RunSpec spec;
  spec.cwd = dir.str();
  auto run = run_engine({"logs", "tail", "--file", "app.log"}, spec);
  EXPECT_EQ(run.out,
            "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"path\":\"app.log\",\"tail\":\"a\\nb\\n\","
            "\"bytes\":4}}\n");
}

TEST(LogsTailCommand, MissingAndEmptyFilesAreData) {
  TempDir dir;
  write_file(dir / "empty.log", "");
  const std::string missing = (dir / "nope.log").string();
  const std::string empty = (dir / "empty.log").string();
  // Paths that cannot be opened whoever runs the test (root included): a
  // symbolic link loop, and a path through a regular file.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  const std::string loop = (dir / "loop-a").string();
  const std::string through_file = (dir / "empty.log" / "x").string();
  auto missing_data = [](const std::string& path) {
    return "{\"path\":\"" + path + "\",\"tail\":\"\",\"bytes\":0,\"missing\":true}";
  };
  struct Case {
    std::string path;
    std::string data;
  };
  const std::vector<Case> cases = {
      {missing, missing_data(missing)},
      {loop, missing_data(loop)},
      {through_file, missing_data(through_file)},
      {empty, "{\"path\":\"" + empty + "\",\"tail\":\"\",\"bytes\":0}"},
  };
  for (const auto& c : cases) {
    auto run = run_engine({"logs", "tail", "--file", c.path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "{\"ok\":true,\"version\":\"0.1.0\",\"data\":" + c.data + "}\n");
  }
}

TEST(LogsTailCommand, UnreadableFileIsMissing) {
  TempDir dir;
  const auto path = dir / "secret.log";
  write_file(path, "hidden");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  RunSpec spec;
  // Root reads a file of mode 0 through its capabilities: run the engine
  // without the two that pass over file modes, so that the mode holds.
  if (::geteuid() == 0) {
    spec.launcher = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                     "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  auto run = run_engine({"logs", "tail", "--file", path.string()}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"path\":\"" + path.string() +
                         "\",\"tail\":\"\",\"bytes\":0,\"missing\":true}}\n");
}

// A writer that starts appending the moment the engine opens the file (an
// inotify event is the barrier) and goes on without pause. The engine reads
// up to the size it finds on the open file, which may already hold some of
// the appended bytes: the tail is one window of the file as it grew, ending
// no earlier than the size before the open.
TEST(LogsTailCommand, FileAppendedToWithoutPauseIsReadUpToItsSizeWhenOpened) {
  TempDir dir;
  const auto path = dir / "growing.log";
  const std::string before = log_text(5 * 1024 * 1024);
  write_file(path, before);
  // Lines that appear nowhere in log_text(): a slice shows where it was taken.
  const std::string appended = numbered_lines(64 * 1024 * 1024, "appended ", "\n");
  constexpr std::size_t kChunk = 65536;
  constexpr std::size_t kTail = 4 * 1024 * 1024;

  UniqueFd append(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(append);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char events[4096];
    while (::read(watch.get(), events, sizeof events) < 0 && errno == EINTR) {
    }
    for (std::size_t written = 0; written < appended.size();) {
      const ssize_t n =
          ::write(append.get(), appended.data() + written, std::min(kChunk, appended.size() - written));
      if (n <= 0) ::_exit(1);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  RunSpec spec;
  spec.time_limit = std::chrono::seconds(60);  // a read without end shows as a kill
  auto run = run_engine({"logs", "tail", "--file", path.string(), "--kb", "4096"}, spec);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  ASSERT_TRUE(run.ok()) << run.out.substr(0, 300);
  EXPECT_EQ(run.data()["bytes"], kTail);
  const std::string tail = run.data()["tail"].get<std::string>();
  ASSERT_EQ(tail.size(), kTail);
  // Every 64-byte slice of the grown file holds a whole, numbered line, so
  // its first occurrence is the only one.
  const std::string grown = before + appended;
  const std::size_t start = grown.find(tail.substr(0, 64));
  ASSERT_NE(start, std::string::npos) << "the tail begins with bytes the file never held";
  EXPECT_GE(start + kTail, before.size()) << "the tail ends before the size the file had when opened";
  EXPECT_TRUE(grown.compare(start, kTail, tail) == 0) << "the tail is not one window of the file, from "
                                                      << start;
}

TEST(LogsTailCommand, FifoWithoutAWriterGivesItsEmptyTailAtOnce) {
  TempDir dir;
  const auto fifo = dir / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunSpec spec;
  spec.time_limit = std::chrono::seconds(20);  // a hang shows as a kill, not a stuck suite
  auto run = run_engine({"logs", "tail", "--file", fifo.string()}, spec);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"path\":\"" + fifo.string() +
                         "\",\"tail\":\"\",\"bytes\":0}}\n");
}

TEST(LogsTailCommand, PseudoFileOfSizeZeroGivesAnEmptyTail) {
  struct stat info{};
  if (::stat("/proc/self/stat", &info) != 0 || info.st_size != 0) {
    GTEST_SKIP() << "/proc/self/stat is not a zero-size pseudo-file here";
  }
  auto run = run_engine({"logs", "tail", "--file", "/proc/self/stat"});
  EXPECT_EQ(run.out,
            "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"path\":\"/proc/self/stat\","
            "\"tail\":\"\",\"bytes\":0}}\n");
}

TEST(LogsTailCommand, Errors) {
  TempDir dir;
  auto directory = run_engine({"logs", "tail", "--file", dir.str()});
  struct stat info{};
  ::stat(dir.str().c_str(), &info);
  if (info.st_size == 0) {
    // A directory reporting size 0 is an empty tail, not a read.
    EXPECT_TRUE(directory.ok()) << directory.out;
  } else {
    EXPECT_EQ(directory.exit_code, 1);
    EXPECT_EQ(directory.error_code(), "tail_read_failed");
    EXPECT_EQ(directory.error_message(), "Is a directory (os error 21)");
  }

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"logs", "tail"}, {"logs", "tail", "--kb", "1"}, {"logs", "tail", "--file"}}) {
    auto run = run_engine(words);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error_code(), "missing_file");
    EXPECT_EQ(run.error_message(), "--file is required");
  }
}

}  // namespace
}  // namespace kelv::testing
