#include "core/exit_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/child_cleanup.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A tree with what a work directory can hold: files, nested and empty
// directories, links to files and to directories outside it, and
// directories the owner may not enter or change.
void fill_work_tree(const fs::path& work, const fs::path& outside) {
  write_file(outside / "kept.txt", "kept\n");
  write_file(work / "release/manifest.json", "{}\n");
  write_file(work / "release/payload/usr/bin/kelvm", "k\n");
  fs::create_directories(work / "release/payload/empty");
  fs::create_directory_symlink(outside, work / "release/payload/usr/outside");
  fs::create_symlink(outside / "kept.txt", work / "release/link.txt");
  write_file(work / "locked/inner/f", "f\n");
  ::chmod((work / "locked/inner").c_str(), 0500);
  ::chmod((work / "locked").c_str(), 0);
}

TEST(RemoveDirectoryContents, EmptiesTheTreeAndFollowsNoLink) {
  TempDir dir;
  const fs::path work = dir / "work";
  fill_work_tree(work, dir / "outside");
  UniqueFd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(remove_directory_contents(fd.get()));
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(testing::read_file(dir / "outside/kept.txt"), "kept\n");
}

// Writers that keep filling the directory (out of the engine's reach) do
// not keep the removal going for ever: it gives up at its limit.
TEST(RemoveDirectoryContents, GivesUpAtItsLimitWhileWritersKeepFillingTheDirectory) {
  TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  std::atomic<bool> stop{false};
  std::atomic<bool> writer_gave_up{false};
  // Writers that keep filling it, two minutes at most (a bound for the wrong
  // outcome): the removal should have given up long before.
  auto write_files = [&](const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (long i = 0; !stop.load(); ++i) {
      UniqueFd file(::open((work / (prefix + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (std::chrono::steady_clock::now() > until) {
        writer_gave_up.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> writers;
  for (const char* prefix : {"a", "b", "c", "d", "e", "f"}) writers.emplace_back(write_files, prefix);
  while (!fs::exists(work / "a100") && !writer_gave_up.load()) std::this_thread::yield();
  UniqueFd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Whether a pass found the directory empty for a moment does not matter.
  (void)remove_directory_contents(fd.get(), 100);
  stop.store(true);
  for (auto& writer : writers) writer.join();
  EXPECT_FALSE(writer_gave_up.load()) << "the removal went on while the writers wrote";
}

// The limit is looked at within a pass too: one pass over a listing (which
// writers may keep moving) can last far longer than the limit.
TEST(RemoveDirectoryContents, GivesUpAtItsLimitInTheMiddleOfAPass) {
  TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  // A pass over these takes a hundred times the limit and more.
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    const UniqueFd file(::open((work / ("p" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  UniqueFd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(remove_directory_contents(fd.get(), 1));
  const auto left = std::distance(fs::directory_iterator(work), fs::directory_iterator());
  // How much goes before the limit is the machine's: only that the pass
  // stopped short of its end is the behaviour.
  EXPECT_GT(left, 0) << "the first pass went on to its end";
}

// A suite run in the background has SIGINT and SIGQUIT ignored, and a
// signal the process was started with ignored stays ignored: it ends
// nothing there.
bool ignored_in_this_run(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A fork whose child dumps no core (QUIT would dump one).
pid_t fork_without_core() {
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
  return child;
}

// The forked engine `child` ends by `signal_number`; a bound for the wrong
// outcome (an engine that hangs is killed by then), well past the handler's
// limits.
void expect_ended_by(pid_t child, int signal_number, const char* hang) {
  EXPECT_TRUE(testing::process_ends_within(child, 180000)) << hang;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the process ended with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signal_number);
}

// A work tree a test's process left, taken away.
void remove_left_tree(const fs::path& work) {
  if (!fs::exists(work)) return;
  ::chmod((work / "locked").c_str(), 0700);
  fs::remove_all(work);
}

struct FatalSignalCase {
  const char* name;
  int signal_number;
};

void PrintTo(const FatalSignalCase& c, std::ostream* os) {
  *os << c.name;
}

class DirectoryOnFatalSignal : public ::testing::TestWithParam<FatalSignalCase> {};

// A process that registered its work directory and is then ended by the
// signal leaves nothing; one that gave it up first leaves it.
TEST_P(DirectoryOnFatalSignal, GoesWithTheProcessWhileRegistered) {
  if (ignored_in_this_run(GetParam().signal_number)) GTEST_SKIP() << "the signal is ignored in this run";
  TempDir dir;
  for (const bool registered : {true, false}) {
    const fs::path work = dir / (std::string("kelvmanager-test-") + exit_cleanup_owner_tag() +
                                 (registered ? "AAAAAA" : "BBBBBB"));
    fill_work_tree(work, dir / "outside");
    ::chmod(work.c_str(), 0700);
    const pid_t child = fork_without_core();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        RemovedOnFatalSignal guard(work.string());
        if (!guard.armed()) ::_exit(3);
        if (registered) ::raise(GetParam().signal_number);
      }
      ::raise(GetParam().signal_number);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal_number);
    EXPECT_EQ(fs::exists(work), !registered) << work;
    EXPECT_EQ(testing::read_file(dir / "outside/kept.txt"), "kept\n");
    remove_left_tree(work);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DirectoryOnFatalSignal,
                         ::testing::Values(FatalSignalCase{"interrupt", SIGINT},
                                           FatalSignalCase{"terminate", SIGTERM},
                                           FatalSignalCase{"hangup", SIGHUP},
                                           FatalSignalCase{"quit", SIGQUIT}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A writer out of the engine's reach (here a thread of its own) that keeps
// filling its work directory does not keep the ending handler from ending
// the engine: the removal gives up at its limit and leaves the rest to a
// later run's sweep.
TEST(DirectoryOnFatalSignal, AWriterThatKeepsFillingItDoesNotHoldTheEnd) {
  TempDir dir;
  const fs::path work = dir / ("kelvmanager-test-" + exit_cleanup_owner_tag() + "WWWWWW");
  fs::create_directories(work);
  const pid_t child = fork_without_core();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RemovedOnFatalSignal guard(work.string());
    if (!guard.armed()) ::_exit(3);
    for (const char* prefix : {"a", "b", "c"}) {
      std::thread([work, prefix] {
        for (long i = 0;; ++i) {
          const UniqueFd file(
              ::open((work / (prefix + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
      }).detach();
    }
    while (!fs::exists(work / "a1000")) std::this_thread::yield();
    ::raise(SIGTERM);
    ::_exit(4);
  }
  expect_ended_by(child, SIGTERM, "the handler's removal went on past its limit");
}

// A process of a child's group that is there only after the handler's
// first kill (as a watcher on its way into its group is) and fills the
// work directory until the handler's next kill ends it, making it again
// when it has gone, as an unpacking tar does: the directory goes only once
// the killed groups are reaped, so nothing is written after its removal.
// Set before the signal, read by the hook in the handler.
pid_t g_late_writer_group = 0;
char g_late_writer_dir[PATH_MAX] = {};
int g_late_writer_began[2] = {-1, -1};

// In the handler, once the groups are killed: a writer forked into the
// child's group, waited for until it has written its first file (or is
// gone). Async-signal-safe calls only.
void fork_late_writer(ChildStartStage stage, pid_t pid) {
  if (stage != ChildStartStage::groups_killed || pid != 0 || g_late_writer_group <= 0) return;
  if (::fork() != 0) {
    ::close(g_late_writer_began[1]);
    char began = 0;
    while (::read(g_late_writer_began[0], &began, 1) < 0 && errno == EINTR) {
    }
    return;
  }
  ::close(g_late_writer_began[0]);
  if (::setpgid(0, g_late_writer_group) != 0) ::_exit(0);
  char path[PATH_MAX + 32];
  const std::size_t base = std::strlen(g_late_writer_dir);
  std::memcpy(path, g_late_writer_dir, base);
  for (unsigned long i = 0;; ++i) {
    char digits[24];
    int n = 0;
    unsigned long left = i;
    do {
      digits[n++] = static_cast<char>('0' + left % 10);
      left /= 10;
    } while (left != 0);
    std::size_t at = base;
    path[at++] = '/';
    path[at++] = 'w';
    while (n > 0) path[at++] = digits[--n];
    path[at] = '\0';
    const int file = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
    // As tar does, a folder that has gone is made again.
    if (file < 0 && errno == ENOENT) (void)::mkdir(g_late_writer_dir, 0700);
    if (i == 0) {
      (void)!::write(g_late_writer_began[1], "w", 1);
      ::close(g_late_writer_began[1]);
    }
  }
}

TEST(DirectoryOnFatalSignal, GoesOnlyOnceTheKilledGroupsAreReaped) {
  if (ignored_in_this_run(SIGTERM)) GTEST_SKIP() << "the signal is ignored in this run";
  TempDir dir;
  const fs::path work = dir / ("kelvmanager-test-" + exit_cleanup_owner_tag() + "RRRRRR");
  fs::create_directories(work);
  write_file(work / "payload", "p\n");
  const pid_t child = fork_without_core();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RemovedOnFatalSignal guard(work.string());
    if (!guard.armed()) ::_exit(3);
    SpawnOptions quiet;
    quiet.stdout_mode = ChildStream::Null;
    quiet.stderr_mode = ChildStream::Null;
    auto sleeper = spawn_process(Command("sleep", {"600"}), quiet, "spawn_failed");
    if (!sleeper.ok()) ::_exit(3);
    if (::pipe2(g_late_writer_began, O_CLOEXEC) != 0) ::_exit(3);
    g_late_writer_group = sleeper->pid();
    std::memcpy(g_late_writer_dir, work.c_str(), std::min<std::size_t>(work.string().size(), PATH_MAX - 1));
    set_child_start_hook(fork_late_writer);
    ::raise(SIGTERM);
    ::_exit(4);
  }
  expect_ended_by(child, SIGTERM, "the engine did not end");
  EXPECT_FALSE(fs::exists(work)) << "the directory was left: its removal ran while a killed group still wrote";
}

// A second ending signal taken by another thread while the first one's
// handler removes the work directory (a second Ctrl-C while a large tree
// goes, a TERM after a HUP) leaves the ending to that handler: it does not
// end the engine half-way through the removal.
struct SecondSignalCase {
  const char* name;
  int first;
  int second;
};

void PrintTo(const SecondSignalCase& c, std::ostream* os) { *os << c.name; }

class SecondEndingSignal : public ::testing::TestWithParam<SecondSignalCase> {};

TEST_P(SecondEndingSignal, LeavesTheEndingToTheFirstHandler) {
  if (ignored_in_this_run(GetParam().first) || ignored_in_this_run(GetParam().second)) {
    GTEST_SKIP() << "the signal is ignored in this run";
  }
  TempDir dir;
  const fs::path work = dir / ("kelvmanager-test-" + exit_cleanup_owner_tag() + "CCCCCC");
  fill_work_tree(work, dir / "outside");
  // Enough entries that the removal is still going when the second signal comes.
  for (int i = 0; i < 4000; ++i) write_file(work / ("f" + std::to_string(i)), "");
  ::chmod(work.c_str(), 0700);
  const pid_t child = fork_without_core();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RemovedOnFatalSignal guard(work.string());
    if (!guard.armed()) ::_exit(3);
    // The second signal comes once the first entry of the tree has gone.
    const int removals = ::inotify_init1(IN_CLOEXEC);
    if (removals < 0 || ::inotify_add_watch(removals, work.c_str(), IN_DELETE) < 0) ::_exit(3);
    const int second = GetParam().second;
    // The second signal is this thread's own, taken here: the thread does
    // not go back to its work (which would end the process with 5).
    std::thread other([removals, second] {
      alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
      if (::read(removals, event, sizeof event) > 0) ::pthread_kill(::pthread_self(), second);
      ::_exit(5);
    });
    other.detach();
    ::raise(GetParam().first);
    ::_exit(4);
  }
  expect_ended_by(child, GetParam().first, "the engine did not end");
  EXPECT_FALSE(fs::exists(work)) << "the second signal ended the engine before its work directory went";
  remove_left_tree(work);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondEndingSignal,
                         ::testing::Values(SecondSignalCase{"interrupt_twice", SIGINT, SIGINT},
                                           SecondSignalCase{"terminate_after_hangup", SIGHUP, SIGTERM},
                                           SecondSignalCase{"quit_after_terminate", SIGTERM, SIGQUIT}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
