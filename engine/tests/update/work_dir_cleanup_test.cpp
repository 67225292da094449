// The private work directories of install-deb and install-bundle go with the
// engine: a signal that ends it in the middle of a step removes them, and one
// that a KILL left is removed by the next run once its owner is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/exit_cleanup.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/signalled_engine.hpp"
#include "update/update_test_env.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::SignalCase;
using testing::SignalledEngine;
using testing::write_file;

// The signals whose handlers end the engine.
const SignalCase kFatalSignals[] = {
    {"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hangup", SIGHUP}, {"quit", SIGQUIT}};

struct WorkDirCase {
  std::string name;
  std::string command;
  int signal_number;
  // The held step (and a child of its own) keeps creating files in the work
  // directory when the signal comes.
  bool busy = false;
};

void PrintTo(const WorkDirCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<WorkDirCase> work_dir_cases() {
  std::vector<WorkDirCase> cases;
  for (const bool busy : {false, true}) {
    for (const char* command : {"deb", "bundle"}) {
      for (const auto& signal : kFatalSignals) {
        cases.push_back(WorkDirCase{std::string(command) + (busy ? "_busy_" : "_") + signal.name,
                                    std::string("install-") + command, signal.signal_number, busy});
      }
    }
  }
  return cases;
}

std::string real_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

class WorkDirCleanup : public testing::UpdateTest {
 protected:
  WorkDirCleanup()
      : ready_(dir_ / "step-reached"), hold_(dir_ / "hold-the-step"), busy_(dir_ / "keep-busy") {
    // dpkg, and tar when it unpacks: while the hold file exists, say so
    // through the ready file and wait to be ended, or, while the busy file
    // exists too, keep creating files in the work directory ($w: the
    // directory of dpkg's package, tar's -C) with a child of its own doing
    // the same; otherwise do the job (tar) or succeed (dpkg).
    const std::string fill =
        "fill() { i=0; while :; do : > \"$w/busy-$1-$i\"; i=$((i+1)); done; }; fill a & fill b & "
        "until [ -e \"$w/busy-a-99\" ] && [ -e \"$w/busy-b-99\" ]; do :; done; ";
    const std::string wait = "if [ -e " + hold_.string() + " ]; then if [ -e " + busy_.string() +
                             " ]; then " + fill + ": > " + ready_.string() + "; wait; fi; : > " +
                             ready_.string() + "; exec tail -f /dev/null; fi\n";
    tool("dpkg", "w=$(dirname \"$2\")\n" + wait + "exit 0\n");
    tool("tar", "w=; for a; do [ \"$prev\" = -C ] && w=$a; prev=$a; done\n"
                "case \"$*\" in *-x*) " + real_program("tar") + " \"$@\" || exit $?; " + wait +
                    ";; esac\nexec " + real_program("tar") + " \"$@\"\n");
    write_file(dir_ / "pkg.deb", std::string(1 << 16, 'd'));
    write_file(dir_ / "src/release/manifest.json", R"({"package_kind":"platform-bundle"})");
    write_file(dir_ / "src/release/payload/usr/bin/kelvm", "k\n");
    const auto packed = run_capture(Command("tar", {"-czf", (dir_ / "r.tgz").string(), "-C",
                                                    (dir_ / "src").string(), "release"}),
                                    "tar_failed");
    EXPECT_TRUE(packed.ok() && packed->success());
  }

  std::vector<std::string> words(const std::string& command) const {
    const std::string path = (dir_ / (command == "install-deb" ? "pkg.deb" : "r.tgz")).string();
    std::vector<std::string> w = {"update", command, "--path", path};
    // A bundle stops after unpacking; a dry run copies nothing onto the host.
    if (command == "install-bundle") w.push_back("--dry-run");
    return w;
  }

  testing::RunSpec spec() const {
    testing::RunSpec s;
    s.cwd = dir_.str();
    s.env = {{"TMPDIR", tmp_.string()}};
    s.path_prepend = {bin_.string()};
    return s;
  }

  // Waits for the double to reach its step (a file it writes), at most a
  // minute.
  bool step_reached() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(ready_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The engine started, holding in the middle of the step with its work
  // directory in TMPDIR.
  void start_and_hold(SignalledEngine& engine) const {
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(step_reached());
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
  }

  fs::path ready_;
  fs::path hold_;
  fs::path busy_;
};

class SignalDuringUpdate : public WorkDirCleanup,
                           public ::testing::WithParamInterface<WorkDirCase> {};

TEST_P(SignalDuringUpdate, EndsTheEngineAndRemovesItsWorkDirectory) {
  write_file(hold_, "");
  if (GetParam().busy) write_file(busy_, "");
  SignalledEngine engine(words(GetParam().command), spec(), dir_.str());
  start_and_hold(engine);
  const fs::path work = fs::directory_iterator(tmp_)->path();
  EXPECT_FALSE(fs::is_empty(work)) << "the step's files are in it";

  EXPECT_TRUE(engine.signal_and_wait(GetParam().signal_number));
  EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
  EXPECT_EQ(engine.wait_for_no_leftovers(std::chrono::seconds(60)), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringUpdate, ::testing::ValuesIn(work_dir_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

// Another of the four signals while the handler of the first is removing the
// work directory (here: as soon as a part of it is gone) does not end the
// engine before the rest is gone too.
TEST_F(WorkDirCleanup, ASecondSignalDuringTheRemovalDoesNotCutItShort) {
  constexpr int kDirs = 200;
  constexpr int kFiles = 100;
  const fs::path icons = dir_ / "big/release/payload/usr/share/icons";
  write_file(dir_ / "big/release/manifest.json", R"({"package_kind":"platform-bundle"})");
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      write_file(icons / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    }
  }
  const std::string bundle = (dir_ / "big.tgz").string();
  const auto packed = run_capture(
      Command("tar", {"-czf", bundle, "-C", (dir_ / "big").string(), "release"}), "tar_failed");
  ASSERT_TRUE(packed.ok() && packed->success());
  write_file(hold_, "");
  SignalledEngine engine({"update", "install-bundle", "--path", bundle, "--dry-run"}, spec(),
                         dir_.str());
  start_and_hold(engine);
  const fs::path unpacked =
      fs::directory_iterator(tmp_)->path() / "release/payload/usr/share/icons";
  struct stat st {};
  ASSERT_EQ(::stat(unpacked.c_str(), &st), 0);
  const nlink_t full = st.st_nlink;
  ASSERT_EQ(full, static_cast<nlink_t>(2 + kDirs));

  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  // Until the removal is under way: a sub-directory gone (at most a minute).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::stat(unpacked.c_str(), &st) == 0 && st.st_nlink == full &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(engine.signal_and_wait(SIGINT));
  EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
  EXPECT_EQ(engine.wait_for_no_leftovers(std::chrono::seconds(60)), std::vector<std::string>());
}

class KillDuringUpdate : public WorkDirCleanup,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(KillDuringUpdate, TheNextRunRemovesWhatItLeft) {
  write_file(hold_, "");
  SignalledEngine engine(words(GetParam()), spec(), dir_.str());
  start_and_hold(engine);
  const fs::path left = fs::directory_iterator(tmp_)->path();
  EXPECT_TRUE(engine.signal_and_wait(SIGKILL));
  EXPECT_EQ(engine.wait_for_no_leftovers(std::chrono::seconds(60)), std::vector<std::string>());
  ASSERT_TRUE(fs::exists(left)) << "a KILL runs no handler";

  fs::remove(hold_);
  const auto next = run({"update", "install-deb", "--path", (dir_ / "pkg.deb").string()});
  ASSERT_TRUE(next.ok()) << next.out;
  EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
}

INSTANTIATE_TEST_SUITE_P(Commands, KillDuringUpdate,
                         ::testing::Values("install-deb", "install-bundle"),
                         [](const auto& case_info) {
                           std::string name = case_info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

class KilledThenAnyUpdate : public WorkDirCleanup,
                            public ::testing::WithParamInterface<const char*> {};

// Not only the runs that make a work directory of their own: the next run of
// any update command removes what a killed run left.
TEST_P(KilledThenAnyUpdate, RemovesWhatTheKilledRunLeft) {
  write_file(hold_, "");
  SignalledEngine engine(words("install-deb"), spec(), dir_.str());
  start_and_hold(engine);
  const fs::path left = fs::directory_iterator(tmp_)->path();
  EXPECT_TRUE(engine.signal_and_wait(SIGKILL));
  EXPECT_EQ(engine.wait_for_no_leftovers(std::chrono::seconds(60)), std::vector<std::string>());
  ASSERT_TRUE(fs::exists(left));

  const std::string deb = (dir_ / "pkg.deb").string();
  std::vector<std::string> next_words = {"update", GetParam()};
  if (std::string(GetParam()) == "rollback") {
    next_words.insert(next_words.end(), {"--deb-path", deb, "--dry-run"});
  } else {
    next_words.insert(next_words.end(), {"--path", deb, "--sha256", std::string(64, 'a')});
    if (std::string(GetParam()) == "install-deb") next_words.push_back("--dry-run");
  }
  run(next_words);
  EXPECT_FALSE(fs::exists(left));
}

INSTANTIATE_TEST_SUITE_P(Commands, KilledThenAnyUpdate,
                         ::testing::Values("verify-package", "install-deb", "rollback"),
                         [](const auto& case_info) {
                           std::string name = case_info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// A run that sees another process table (a pid namespace of its own, as in a
// container sharing TMPDIR) cannot tell whether the owner of a work
// directory lives: it leaves the directory of a run that is still going.
TEST_F(WorkDirCleanup, ARunInAnotherPidNamespaceLeavesALiveRunsDirectory) {
  write_file(hold_, "");
  SignalledEngine engine(words("install-deb"), spec(), dir_.str());
  start_and_hold(engine);
  const fs::path live = fs::directory_iterator(tmp_)->path();

  testing::RunSpec other;
  other.cwd = dir_.str();
  other.env = {{"TMPDIR", tmp_.string()}};
  other.launcher = {"unshare", "--pid", "--fork", "--mount-proc"};
  const auto next = testing::run_engine(words("install-bundle"), other);
  if (next.envelope.is_null()) GTEST_SKIP() << "no pid namespace here: " << next.err;
  ASSERT_TRUE(next.ok()) << next.out;
  EXPECT_TRUE(fs::exists(live)) << "removed while its run goes on";

  EXPECT_TRUE(engine.signal_and_wait(SIGTERM));
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(engine.wait_for_no_leftovers(std::chrono::seconds(60)), std::vector<std::string>());
}

struct LeftDirCase {
  const char* name;
  const char* prefix;
  // The rest of the name, from the test process's own owner tag
  // "<pid>-<ms>-<start>-".
  std::string (*rest)(const std::string& pid, const std::string& ms, const std::string& start);
  uid_t owner;  // 0: the engine's user
  bool removed;
};

void PrintTo(const LeftDirCase& c, std::ostream* os) {
  *os << c.name;
}

class LeftWorkDirectory : public WorkDirCleanup,
                          public ::testing::WithParamInterface<LeftDirCase> {};

// The test process stands for a run that is still going.
TEST_P(LeftWorkDirectory, IsRemovedOnlyWhenItsOwnerIsGone) {
  const LeftDirCase& c = GetParam();
  const auto tag = split(exit_cleanup_owner_tag(), '-');
  ASSERT_GE(tag.size(), 3u);
  const fs::path left = tmp_ / (std::string(c.prefix) + c.rest(tag[0], tag[1], tag[2]));
  write_file(left / "release/payload/usr/bin/kelvm", "k\n");
  ASSERT_EQ(::chmod(left.c_str(), 0700), 0);
  if (c.owner != 0) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_EQ(::chown(left.c_str(), c.owner, c.owner), 0);
  }

  const auto next = run({"update", "install-deb", "--path", (dir_ / "pkg.deb").string()});
  ASSERT_TRUE(next.ok()) << next.out;
  EXPECT_EQ(fs::exists(left), !c.removed);
  if (!c.removed) {
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, LeftWorkDirectory,
    ::testing::Values(
        LeftDirCase{"owner_alive", "kelvmanager-update-bundle-",
                    [](const std::string& pid, const std::string& ms, const std::string& start) {
                      return pid + "-" + ms + "-" + start + "-AbC123";
                    },
                    0, false},
        LeftDirCase{"pid_reused_by_another_process", "kelvmanager-update-deb-",
                    [](const std::string& pid, const std::string& ms, const std::string& start) {
                      return pid + "-" + ms + "-" + std::to_string(std::stoull(start) + 1) +
                             "-AbC123";
                    },
                    0, true},
        LeftDirCase{"no_such_process", "kelvmanager-update-bundle-",
                    [](const std::string&, const std::string& ms, const std::string& start) {
                      return "4194305-" + ms + "-" + start + "-xYz789";
                    },
                    0, true},
        LeftDirCase{"another_users", "kelvmanager-update-bundle-",
                    [](const std::string&, const std::string& ms, const std::string& start) {
                      return "4194305-" + ms + "-" + start + "-xYz789";
                    },
                    4321, false},
        LeftDirCase{"no_start_time_in_the_name", "kelvmanager-update-bundle-",
                    [](const std::string&, const std::string& ms, const std::string&) {
                      return "4194305-" + ms + "-xYz789";
                    },
                    0, false},
        LeftDirCase{"another_prefix", "kelvmanager-update-images-",
                    [](const std::string&, const std::string& ms, const std::string& start) {
                      return "4194305-" + ms + "-" + start + "-xYz789";
                    },
                    0, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
