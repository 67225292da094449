// This host's locks that cannot be kept, made so in a child process of the
// test: flock refused as a file system without locks refuses it (NFS without
// its lock daemon: ENOLCK, here a seccomp filter on the call), or a HOME on a
// full file system (a tmpfs of a few pages in a private mount namespace,
// filled up). A node step of this host does not begin, and the replica's
// turn fails its command.
#include <fcntl.h>
#include <linux/bpf_common.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/fd_write.hpp"
#include "core/unique_fd.hpp"
#include "launchers/node_step_guard.hpp"
#include "replicas/replica_command_turn.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// flock fails with ENOLCK from here on; false when the filter cannot be set.
bool refuse_flock_as_without_locks() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// `home` becomes a tmpfs of a few pages, seen by this process alone, with
// every page taken; false when it cannot be mounted.
bool fill_up(const fs::path& home) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("kelv-full-home", home.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) return false;
  // The folders the locks go in are made first, as earlier runs left them.
  fs::create_directories(home / ".cache" / "kelvm-node-steps");
  fs::create_directories(home / ".cache" / "kelvm-replica-commands");
  const UniqueFd filler(::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string page(4096, '\0');
  while (filler && write_all(filler.get(), page)) {
  }
  return true;
}

enum class Cause { NoLocks, FullDisk };

struct UnkeepableCase {
  const char* label;
  Cause cause;
  // What is tried in the child: a node step of this host, or the turn.
  bool turn;
  const char* code;
  // How the message begins ("HOME" stands for the child's HOME) and ends.
  const char* message_start;
  const char* message_end;
};

void PrintTo(const UnkeepableCase& c, std::ostream* os) { *os << c.label; }

class UnkeepableLock : public ::testing::TestWithParam<UnkeepableCase> {
 protected:
  // Runs the case's operation in a child whose HOME is `home_`, set up for
  // its cause: "code\nmessage" of its error, "ok" when it had none, or
  // "skip: why".
  std::string outcome_in_child() {
    const auto& c = GetParam();
    fs::create_directories(home_);
    const testing::TestDb fixture = testing::TestDb::create(dir_ / "state.db");
    auto db = open_state_db((dir_ / "state.db").string());
    if (!db.ok()) return "skip: " + db.error().message;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "skip: no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(channel[0]);
      ::setenv("HOME", home_.c_str(), 1);
      const bool arranged = c.cause == Cause::NoLocks ? refuse_flock_as_without_locks() : fill_up(home_);
      std::string answer = "skip: the cause cannot be made here";
      if (arranged) {
        Result<std::string> done = std::string("ok");
        if (c.turn) {
          auto turn = take_replica_command_turn(*db, "rep-1");
          if (!turn.ok()) {
            done = std::move(turn).error();
          } else if (auto claimed = turn->claim(command_began_now()); !claimed.ok()) {
            done = std::move(claimed).error();
          }
        } else {
          done = run_local_node_step("kelvm-ray-head-rep-1-a", command_began_now(), [&]() -> Result<std::string> {
            testing::write_file(dir_ / "launcher-ran", "");
            return std::string("{}");
          });
        }
        answer = done.ok() ? "ok" : done.error().code + "\n" + done.error().message;
      }
      write_all(channel[1], answer);
      ::_exit(0);
    }
    ::close(channel[1]);
    return testing::answer_of_forked_child(UniqueFd(channel[0]), child);
  }

  TempDir dir_;
  fs::path home_ = dir_ / "home";
};

TEST_P(UnkeepableLock, FailsClosedNamingThePathAndTheReason) {
  const auto& c = GetParam();
  const std::string outcome = outcome_in_child();
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  std::string start = std::string(c.code) + "\n" + c.message_start;
  start.replace(start.find("HOME"), 4, home_.string());
  EXPECT_EQ(outcome.substr(0, start.size()), start) << outcome;
  EXPECT_TRUE(outcome.size() >= start.size() + std::string(c.message_end).size() &&
              outcome.compare(outcome.size() - std::string(c.message_end).size(), std::string::npos,
                              c.message_end) == 0)
      << outcome;
  EXPECT_FALSE(fs::exists(dir_ / "launcher-ran")) << "the step ran unguarded";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnkeepableLock,
    ::testing::Values(
        UnkeepableCase{"step_without_locks", Cause::NoLocks, false, "node_step_unguarded",
                       "HOME/.cache/kelvm-node-steps/kelvm-ray-head-rep-1-a.lock: cannot be locked: No locks "
                       "available (os error 37)",
                       ""},
        UnkeepableCase{"step_on_a_full_disk", Cause::FullDisk, false, "node_step_unguarded",
                       "HOME/.cache/kelvm-node-steps/kelvm-ray-head-rep-1-a.lock: the step's pid cannot be written: "
                       "No space left on device (os error 28)",
                       ""},
        UnkeepableCase{"turn_without_locks", Cause::NoLocks, true, "replica_turn_unguarded",
                       "the turn of the replica's commands on this host cannot be kept: "
                       "HOME/.cache/kelvm-replica-commands/",
                       ".lock: cannot be locked: No locks available (os error 37)"},
        UnkeepableCase{"turn_on_a_full_disk", Cause::FullDisk, true, "replica_turn_unguarded",
                       "the turn of the replica's commands on this host cannot be kept: "
                       "HOME/.cache/kelvm-replica-commands/",
                       ".lock: the claim cannot be written: No space left on device (os error 28)"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kelv
