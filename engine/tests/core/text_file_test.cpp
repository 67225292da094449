#include "core/text_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::returns_despite_fifo;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(TextFile, ReadsUtf8AndNamesWhatWentWrong) {
  TempDir dir;
  write_file(dir / "ok.yaml", "services:\n  caf\xc3\xa9:\n");
  write_file(dir / "bad.yaml", "services:\n  \xff\xfe:\n");

  auto ok = read_text_file((dir / "ok.yaml").string(), "compose_read_failed");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "services:\n  caf\xc3\xa9:\n");

  auto bad = read_text_file((dir / "bad.yaml").string(), "compose_read_failed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "compose_read_failed");
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");

  auto folder = read_text_file(dir.str(), "dockerfile_read_failed");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, "dockerfile_read_failed");
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  auto missing = read_text_file((dir / "none").string(), "compose_read_failed");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(TextFile, MissingFileIsNoneOnlyWhenAllowed) {
  TempDir dir;
  auto missing = read_text_file_if_present((dir / "none").string(), "compose_read_failed");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Other failures stay failures.
  auto folder = read_text_file_if_present(dir.str(), "compose_read_failed");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  write_file(dir / "empty", "");
  auto empty = read_text_file_if_present((dir / "empty").string(), "compose_read_failed");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

// Paths the readers refuse without blocking on them or reading them to the end.
struct RefusedCase {
  const char* name;
  const char* message;
  // Makes the path in `dir`, returns it; `fifo` is a FIFO to unblock a hang.
  std::function<fs::path(const TempDir& dir, const fs::path& fifo)> make;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class TextFileRefuses : public ::testing::TestWithParam<RefusedCase> {};

// A file of `size` bytes without data blocks: all NUL bytes, valid UTF-8.
fs::path sparse_file(const TempDir& dir, std::uintmax_t size) {
  const fs::path path = dir / "big.yaml";
  write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

TEST_P(TextFileRefuses, WithTheCallersCodeAndAtOnce) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path path = GetParam().make(dir, fifo);

  for (bool if_present : {false, true}) {
    SCOPED_TRACE(if_present ? "read_text_file_if_present" : "read_text_file");
    std::optional<EngineError> error;
    ASSERT_TRUE(returns_despite_fifo(fifo, [&] {
      if (if_present) {
        auto read = read_text_file_if_present(path.string(), "dockerfile_read_failed");
        if (!read.ok()) error = read.error();
      } else {
        auto read = read_text_file(path.string(), "dockerfile_read_failed");
        if (!read.ok()) error = read.error();
      }
    })) << "the read blocked";
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, EngineError::make("dockerfile_read_failed", GetParam().message));
  }

  auto checked = check_text_file_kind(path.string(), "compose_read_failed");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), EngineError::make("compose_read_failed", GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TextFileRefuses,
    ::testing::Values(RefusedCase{"fifo", "not a regular file",
                                  [](const TempDir&, const fs::path& fifo) { return fifo; }},
                      RefusedCase{"link_to_fifo", "not a regular file",
                                  [](const TempDir& dir, const fs::path& fifo) {
                                    fs::create_symlink(fifo, dir / "link.yaml");
                                    return dir / "link.yaml";
                                  }},
                      RefusedCase{"link_to_dev_zero", "not a regular file",
                                  [](const TempDir& dir, const fs::path&) {
                                    fs::create_symlink("/dev/zero", dir / "zero.yaml");
                                    return dir / "zero.yaml";
                                  }},
                      RefusedCase{"directory", "Is a directory (os error 21)",
                                  [](const TempDir& dir, const fs::path&) {
                                    fs::create_directory(dir / "folder");
                                    return dir / "folder";
                                  }},
                      RefusedCase{"one_byte_over_64_mib", "file is larger than 64 MiB",
                                  [](const TempDir& dir, const fs::path&) {
                                    return sparse_file(dir, kTextFileMaxBytes + 1);
                                  }}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) {
      return std::string(param.param.name);
    });

TEST(TextFile, ReadsAFileOfExactly64MiB) {
  TempDir dir;
  const fs::path path = sparse_file(dir, kTextFileMaxBytes);
  auto read = read_text_file(path.string(), "compose_read_failed");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->size(), kTextFileMaxBytes);
  EXPECT_TRUE(check_text_file_kind(path.string(), "compose_read_failed").ok());
}

// The outcome of reading `path` (the error message, or "read N bytes"), in a
// child process: a read that blocks on a kernel file cannot be woken from
// here, so the child is killed after `limit` and the outcome is "blocked".
// The limit only bounds a wrong outcome.
std::string read_outcome_in_child(const std::string& path) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // A reader that ignored the bound would read the address space's page
    // map to its end; it runs out of memory at 1 GiB more than it has now
    // instead of taking the machine's.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages[6] = {};
    if (statm != nullptr && std::fscanf(statm, "%lu %lu %lu %lu %lu %lu", &pages[0], &pages[1],
                                        &pages[2], &pages[3], &pages[4], &pages[5]) == 6) {
      const rlim_t data =
          static_cast<rlim_t>(pages[5]) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
      const struct rlimit bound = {data + (rlim_t{1} << 30), data + (rlim_t{1} << 30)};
      ::setrlimit(RLIMIT_DATA, &bound);
    }
    if (statm != nullptr) std::fclose(statm);
    auto read = read_text_file(path, "compose_read_failed");
    const std::string outcome =
        read.ok() ? "read " + std::to_string(read->size()) + " bytes" : read.error().message;
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  UniqueFd from_child(report[0]);
  if (child < 0) return "no child";
  std::string outcome;
  bool blocked = false;
  for (;;) {
    pollfd ready{from_child.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) {
      blocked = true;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  if (blocked) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return blocked ? "blocked" : outcome;
}

TEST(TextFile, RegularFileWhoseReadWouldWaitFailsAtOnce) {
  // The kernel log: a regular file whose reads wait for the next message.
  if (::access("/proc/kmsg", R_OK) != 0) GTEST_SKIP() << "/proc/kmsg is not readable here";
  EXPECT_EQ(read_outcome_in_child("/proc/kmsg"), "Resource temporarily unavailable (os error 11)");
}

TEST(TextFile, BoundHoldsForTheBytesReadNotTheSizeAtOpening) {
  // Its size reads 0, and reading it yields 8 bytes for every page of the
  // address space: a file that is far past the bound by the time it is read.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/pagemap", &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(st.st_size, 0);
  EXPECT_EQ(read_outcome_in_child("/proc/self/pagemap"), "file is larger than 64 MiB");
}

TEST(TextFile, WhatIsNotARegularFileIsRefusedWithoutBeingOpened) {
  // Opening a device may already do something (a terminal becomes the
  // engine's, a tape rewinds): the path is looked at first. The kernel tells
  // a watcher of every open of the node; looking at it is no open.
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "link.yaml");
  std::vector<fs::path> nodes = {fifo};
  const fs::path device = dir / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) nodes.push_back(device);
  for (const auto& node : nodes) {
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
    const fs::path named = node == fifo ? dir / "link.yaml" : node;
    auto read = read_text_file(named.string(), "mirror_table_read_failed");
    ASSERT_FALSE(read.ok()) << node;
    EXPECT_EQ(read.error().message, "not a regular file");
    char events[4096];
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << node << " was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
}

TEST(TextFile, KindCheckPassesWhatItCannotLookAt) {
  TempDir dir;
  write_file(dir / "ok.yaml", "services:\n");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  fs::create_symlink(dir / "ok.yaml", dir / "link.yaml");
  for (const char* name : {"ok.yaml", "link.yaml", "none", "loop-a"}) {
    EXPECT_TRUE(check_text_file_kind((dir / name).string(), "compose_read_failed").ok()) << name;
  }
}

TEST(TextFile, ByteOrderMarkIsSkippedOnlyAtTheStart) {
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBFservices:\n"), "services:\n");
  EXPECT_EQ(without_byte_order_mark("services:\n"), "services:\n");
  EXPECT_EQ(without_byte_order_mark("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(without_byte_order_mark(""), "");
}

}  // namespace
}  // namespace kelv
