/*
 * Feeds raw bytes through a pipe to the reader of docker's output and checks both results: the
 * lines it collects and the labelled echo it writes to stderr. A thread writes while the test
 * reads, and closing the write end is what lets the reader finish. The expected echo is derived
 * from the expected collected text, so a case states only the latter.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <thread>

#include "images/docker_pull.hpp"

namespace kelv {
namespace {

struct StreamCase {
  const char* name;
  std::string bytes;
  // Must be empty or end with a newline: the loop that builds the echo would otherwise get npos
  // from find, wrap start round to 0 and never end.
  std::string collected;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class StreamProgress : public ::testing::TestWithParam<StreamCase> {};

// The reader gets a real pipe; a writer thread feeds it the bytes.
TEST_P(StreamProgress, CollectsNonBlankLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string bytes = GetParam().bytes;
  // Writing from a thread keeps the test independent of the pipe's capacity. It borrows bytes by
  // reference, so it must be joined before they go out of scope.
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t done = 0;
    // write may take only part of the data, so the loop resumes after the bytes already accepted.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  StreamCollector collector;
  ::testing::internal::CaptureStderr();
  read_stream_with_progress(UniqueFd(fds[0]), collector, "stdout");
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_EQ(collector.bytes, GetParam().collected);
  // Every collected line is echoed with the stream label, in order.
  std::string expected_echo;
  std::size_t start = 0;
  while (start < GetParam().collected.size()) {
    const std::size_t end = GetParam().collected.find('\n', start);
    expected_echo += "docker pull stdout | " + GetParam().collected.substr(start, end - start) + "\n";
    start = end + 1;
  }
  EXPECT_EQ(echoed, expected_echo);
}

// In the first case \r\n counts as one line end, the empty and the spaces-only lines vanish, and
// the final c gains a newline. The single byte \xff becomes the three bytes of U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamProgress,
    ::testing::Values(StreamCase{"cr_lf_blank_lines", "a\r\nb\n\n  \nc", "a\nb\nc\n"},
                      StreamCase{"leading_spaces_kept", "  indented\n", "  indented\n"},
                      StreamCase{"carriage_return_updates", "10%\r20%\r30%\n", "10%\n20%\n30%\n"},
                      StreamCase{"invalid_utf8_replaced", "x\xff y\n", "x\xEF\xBF\xBD y\n"},
                      StreamCase{"nothing", "", ""},
                      StreamCase{"long_line_over_buffer", std::string(20000, 'z') + "\n",
                                 std::string(20000, 'z') + "\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
