#include "deployments/compose_file_edit.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "core/deadline.hpp"
#include "core/fd_write.hpp"
#include "core/unique_fd.hpp"
#include "deployments/compose_block_removal.hpp"
#include "support/creation_mode.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using nlohmann::json;

std::string compose_with_services(int count) {
  std::string text = "services:\n";
  for (int i = 0; i < count; ++i) {
    text += "  svc-" + std::to_string(i) + ":\n    image: repo/svc:" + std::to_string(i) + "\n";
  }
  return text + "networks:\n  default: {}\n";
}

// A bound no edit of these tests comes near unless a lock is never let go.
Deadline edit_time() { return Deadline(std::chrono::minutes(5)); }

Result<bool> remove_service(const std::string& path, const std::string& service) {
  return edit_compose_file(path, edit_time(), [&](const std::string& text) -> Result<std::string> {
    return compose_text_without_service(text, service);
  });
}

// Every engine edit of one file goes one at a time: several removals at
// once, each of its own service, all stay removed. Threads of one process
// take the lock on descriptors of their own, as separate runs do.
TEST(ComposeFileEdit, ConcurrentRemovalsAreAllKept) {
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  constexpr int kWriters = 6;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    testing::write_file(path, compose_with_services(kWriters + 1));
    std::vector<std::thread> writers;
    std::vector<std::string> errors(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto removed = remove_service(path, "svc-" + std::to_string(i));
        if (!removed.ok()) errors[i] = removed.error().message;
      });
    }
    for (auto& writer : writers) writer.join();
    for (const auto& error : errors) ASSERT_EQ(error, "") << "round " << round;
    ASSERT_EQ(testing::read_file(path),
              "services:\n  svc-" + std::to_string(kWriters) + ":\n    image: repo/svc:" +
                  std::to_string(kWriters) + "\nnetworks:\n  default: {}\n")
        << "round " << round;
  }
}

// Another writer (the backend) that changes the file between the read and
// the replacement does not take the lock: the change is seen just before the
// new text would go in place, and the edit is made again on the changed file.
struct OutsideWriteCase {
  const char* name;
  bool by_rename;  // a new file renamed over the old one, else written in place
  bool hard_link;  // the engine writes in place as well
};

void PrintTo(const OutsideWriteCase& c, std::ostream* os) { *os << c.name; }

class OutsideWriteDuringTheEdit : public ::testing::TestWithParam<OutsideWriteCase> {};

TEST_P(OutsideWriteDuringTheEdit, IsKept) {
  const OutsideWriteCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  testing::write_file(path, "services:\n  a:\n    image: x\n  b:\n    image: y\n");
  if (c.hard_link) std::filesystem::create_hard_link(path, dir / "second.yaml");
  int rounds = 0;
  auto outside_writer = [&] {
    if (++rounds != 1) return;
    const std::string changed = "services:\n  a:\n    image: x\n  b:\n    image: y\n  c:\n    image: z\n";
    if (c.by_rename) {
      testing::write_file(dir / "new.yaml", changed);
      std::filesystem::rename(dir / "new.yaml", path);
    } else {
      testing::write_file(path, changed);
    }
  };
  auto edited = edit_compose_file(
      path, edit_time(), [&](const std::string& text) -> Result<std::string> { return compose_text_without_service(text, "a"); },
      outside_writer);
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_TRUE(*edited);
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(testing::read_file(path), "services:\n  b:\n    image: y\n  c:\n    image: z\n");
  int temp_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind(".compose.yaml.tmp", 0) == 0) ++temp_files;
  }
  EXPECT_EQ(temp_files, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, OutsideWriteDuringTheEdit,
                         ::testing::Values(OutsideWriteCase{"written_in_place", false, false},
                                           OutsideWriteCase{"renamed_over", true, false},
                                           OutsideWriteCase{"in_place_edit_written_in_place", false, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ComposeFileEdit, FileThatKeepsChangingIsLeftAsItIs) {
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  testing::write_file(path, "services:\n  a:\n");
  int rounds = 0;
  auto edited = edit_compose_file(
      path, edit_time(), [](const std::string&) -> Result<std::string> { return std::string("services: {}\n"); },
      [&] { testing::write_file(path, "services:\n  a:\n  n" + std::to_string(++rounds) + ":\n"); });
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().code, "compose_write_failed");
  EXPECT_EQ(testing::read_file(path), "services:\n  a:\n  n" + std::to_string(rounds) + ":\n");
}

TEST(ComposeFileEdit, MissingFileIsNotCreated) {
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  bool called = false;
  auto edited = edit_compose_file(path, edit_time(), [&](const std::string&) -> Result<std::string> {
    called = true;
    return std::string("x");
  });
  ASSERT_TRUE(edited.ok());
  EXPECT_FALSE(*edited);
  EXPECT_FALSE(called);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ComposeFileEdit, RefusedEditLeavesTheFile) {
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  testing::write_file(path, "services:\n  a:\n");
  auto edited = edit_compose_file(path, edit_time(), [](const std::string&) -> Result<std::string> {
    return EngineError::make("compose_anchor_in_use", "no");
  });
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().code, "compose_anchor_in_use");
  EXPECT_EQ(testing::read_file(path), "services:\n  a:\n");
}

// The row's service and one beside it.
constexpr const char* kRowServiceAndAnother = "services:\n  kelvm-dep-1:\n    image: x\n  other:\n    image: y\n";

// A program that saves in place (open for writing, which truncates, then
// write) and is caught between the two: the removal reads an empty text, has
// nothing to take out and writes nothing, so the save lands in the file the
// path names, whole. Through the edit alone and through a whole removal.
struct InPlaceSaveCase {
  const char* name;
  bool through_the_engine;
};

void PrintTo(const InPlaceSaveCase& c, std::ostream* os) { *os << c.name; }

class RemovalDuringAnInPlaceSave : public ::testing::TestWithParam<InPlaceSaveCase> {};

TEST_P(RemovalDuringAnInPlaceSave, LeavesTheSaveWhole) {
  testing::DeploymentEnv env;
  const std::string path = env.compose_path();
  const std::string saved = kRowServiceAndAnother;
  testing::write_file(path, saved);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  UniqueFd saving(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(saving) << std::strerror(errno);
  if (GetParam().through_the_engine) {
    env.insert_row({.status = "failed"});
    const testing::EngineRun run = env.run("remove");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  } else {
    const auto edited = remove_service(path, "kelvm-dep-1");
    ASSERT_TRUE(edited.ok()) << edited.error().message;
  }
  ASSERT_TRUE(write_all(saving.get(), saved));
  saving.reset();
  EXPECT_EQ(testing::read_file(path), saved);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalDuringAnInPlaceSave,
                         ::testing::Values(InPlaceSaveCase{"edit", false},
                                           InPlaceSaveCase{"deployment_remove", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Another writer that takes the lock and never lets go (hung, or stopped
// under a debugger): the edit waits for it only until its deadline, then
// fails naming the lock and leaves the file as it is; a removal keeps its
// row. Through the edit alone and through a whole removal (--timeout-secs 1).
class RemovalWhileAnotherWriterHoldsTheLock : public ::testing::TestWithParam<InPlaceSaveCase> {};

TEST_P(RemovalWhileAnotherWriterHoldsTheLock, EndsAtTheDeadline) {
  testing::DeploymentEnv env;
  const std::string path = env.compose_path();
  const std::string text = kRowServiceAndAnother;
  testing::write_file(path, text);
  UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder) << std::strerror(errno);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0) << std::strerror(errno);
  if (GetParam().through_the_engine) {
    env.insert_row({.status = "failed"});
    env.write_scenario(json::object());
    testing::RunSpec spec = env.spec();
    spec.time_limit = std::chrono::seconds(60);  // a hang shows as a kill
    const testing::EngineRun run = testing::run_engine(env.words("remove", {"--timeout-secs", "1"}), spec);
    EXPECT_EQ(run.error_code(), "compose_lock_failed") << run.out << run.err;
    EXPECT_NE(run.error_message().find(path), std::string::npos) << run.out;
    EXPECT_EQ(env.db().query("SELECT id FROM deployments").size(), 1u);
  } else {
    const auto edited = edit_compose_file(
        path, Deadline(std::chrono::milliseconds(50)),
        [](const std::string& old) -> Result<std::string> { return compose_text_without_service(old, "kelvm-dep-1"); });
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().code, "compose_lock_failed") << edited.error().message;
  }
  EXPECT_EQ(testing::read_file(path), text);
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalWhileAnotherWriterHoldsTheLock,
                         ::testing::Values(InPlaceSaveCase{"edit", false},
                                           InPlaceSaveCase{"deployment_remove", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// An edit that changes nothing leaves the file untouched: the same inode,
// the same modification time.
TEST(ComposeFileEdit, EditThatChangesNothingWritesNothing) {
  testing::TempDir dir;
  const std::string path = (dir / "compose.yaml").string();
  testing::write_file(path, "services:\n  a:\n    image: x\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto edited = remove_service(path, "absent");
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_TRUE(*edited);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Two `deployment remove` runs at the same moment on one file, both rows
// settled (no stop between the delete and the edit): both blocks go.
TEST(DeploymentRemoveConcurrency, TwoRemovalsOnOneFileBothHold) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    testing::DeploymentEnv env;
    env.insert_row({.status = "stopped"});
    env.insert_row({.id = "dep-2", .status = "failed", .compose_svc = "kelvm-dep-2"});
    testing::write_file(env.compose_path(),
                        "services:\n  kelvm-dep-1:\n    image: x\n  kelvm-dep-2:\n    image: y\n  other:\n"
                        "    image: z\n");
    std::vector<std::string> second = env.words("remove");
    for (std::size_t i = 0; i + 1 < second.size(); ++i) {
      if (second[i] == "--deployment-id") second[i + 1] = "dep-2";
    }
    testing::EngineRun first_run;
    testing::EngineRun second_run;
    std::thread other([&] { second_run = testing::run_engine(second, env.spec()); });
    first_run = env.run("remove");
    other.join();
    ASSERT_EQ(first_run.exit_code, 0) << first_run.out << first_run.err;
    ASSERT_EQ(second_run.exit_code, 0) << second_run.out << second_run.err;
    ASSERT_EQ(testing::read_file(env.compose_path()), "services:\n  other:\n    image: z\n") << "round " << round;
    EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
  }
}

// The inode flags (chattr) of a file or folder, put back when the test ends
// so that the temp directory can go.
class InodeFlags {
 public:
  // False when the flags cannot be set here (no CAP_LINUX_IMMUTABLE, or a
  // file system without them).
  bool add(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int old = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &old) != 0) return false;
    int now = old | flags;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &now) != 0) return false;
    set_.emplace_back(path, old);
    return true;
  }
  ~InodeFlags() {
    for (auto it = set_.rbegin(); it != set_.rend(); ++it) {
      UniqueFd fd(::open(it->first.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (fd) (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &it->second);
    }
  }

 private:
  std::vector<std::pair<std::filesystem::path, int>> set_;
};

// Whose the compose file and its folder are.
enum class Owner {
  Engine,
  Another,        // another user's, the folder writable by its owner only
  AnotherSticky,  // another user's, in a sticky folder all may write
};

struct UnwritableCase {
  const char* name;
  int file_flags;     // chattr flags of the compose file
  int folder_flags;   // and of its folder
  Owner owner;
  mode_t file_mode;
  const char* error;  // the refusal's OS text; nullptr: the removal goes through
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class ComposeFileWritability : public ::testing::TestWithParam<UnwritableCase> {};

// A compose file the engine may read but cannot replace (neither a new file
// renamed over it nor the file written in place), for whatever reason can be
// known before it writes, is refused before the stop and the delete: the container,
// the row and the file stay. Where the writer can write anyway (in place), the
// removal goes through and leaves nothing else in the folder.
TEST_P(ComposeFileWritability, IsKnownBeforeTheStop) {
  const UnwritableCase& c = GetParam();
  testing::DeploymentEnv env;
  env.insert_row({.status = "running"});
  const auto folder = env.dir() / "theirs";
  const auto compose = folder / "c.yaml";
  const std::string text = kRowServiceAndAnother;
  std::filesystem::create_directories(folder);
  testing::write_file(compose, text);
  ASSERT_EQ(::chmod(compose.c_str(), c.file_mode), 0);
  testing::RunSpec spec = env.spec();
  if (c.owner != Owner::Engine && ::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(compose.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.owner == Owner::AnotherSticky ? 01777 : 0755), 0);
    // Root without the capabilities that pass over modes and the sticky bit.
    spec.launcher = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search,-fowner",
                     "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  } else if (c.owner == Owner::Another) {
    // Not root: the own file and folder made read-only instead.
    ASSERT_EQ(::chmod(compose.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  } else if (c.owner == Owner::AnotherSticky) {
    GTEST_SKIP() << "making another user's file needs root";
  }
  InodeFlags flags;
  if ((c.file_flags != 0 && !flags.add(compose, c.file_flags)) ||
      (c.folder_flags != 0 && !flags.add(folder, c.folder_flags))) {
    GTEST_SKIP() << "no inode flags here: " << std::strerror(errno);
  }
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  auto run = testing::run_engine({"deployment", "remove", "--db-path", env.db().str(), "--deployment-id", "dep-1",
                                  "--compose-file", compose.string()},
                                 spec);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  ::chmod(folder.c_str(), 0755);
  if (c.error != nullptr) {
    EXPECT_EQ(run.error_code(), "compose_not_writable") << run.out << run.err;
    EXPECT_EQ(run.error_message(), "cannot replace the compose file " + compose.string() + ": " + c.error);
    EXPECT_TRUE(env.calls().empty());
    EXPECT_EQ(env.status(), "running");
    EXPECT_EQ(testing::read_file(compose), text);
  } else {
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(testing::read_file(compose), "services:\n  other:\n    image: y\n");
    EXPECT_TRUE(env.db().query("SELECT id FROM deployments").empty());
    struct stat after {};
    ASSERT_EQ(::stat(compose.c_str(), &after), 0);
    if (c.owner != Owner::Engine) {
      EXPECT_EQ(after.st_uid, 65534u);
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{"c.yaml"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeFileWritability,
    ::testing::Values(
        UnwritableCase{"another_users_file_and_folder", 0, 0, Owner::Another, 0644,
                       "Permission denied (os error 13)"},
        UnwritableCase{"immutable_file", FS_IMMUTABLE_FL, 0, Owner::Engine, 0644,
                       "Operation not permitted (os error 1)"},
        UnwritableCase{"append_only_file", FS_APPEND_FL, 0, Owner::Engine, 0644,
                       "Operation not permitted (os error 1)"},
        UnwritableCase{"sticky_folder_another_users_file", 0, 0, Owner::AnotherSticky, 0644,
                       "Permission denied (os error 13)"},
        UnwritableCase{"sticky_folder_file_writable_in_place", 0, 0, Owner::AnotherSticky, 0666, nullptr},
        UnwritableCase{"append_only_folder_written_in_place", 0, FS_APPEND_FL, Owner::Engine, 0644, nullptr},
        UnwritableCase{"immutable_folder_written_in_place", 0, FS_IMMUTABLE_FL, Owner::Engine, 0644, nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The compose file bind-mounted read-only over itself in the engine's own
// mount namespace (a file handed in so to a container's host, say): nothing
// can be renamed over a mount and the file cannot be written in place, so
// the removal is refused before the stop, and no temporary file is left.
TEST(DeploymentRemove, ReadOnlyBindMountedFileIsRefusedBeforeTheStop) {
  testing::DeploymentEnv env;
  env.insert_row({.status = "running"});
  const auto compose = env.dir() / "c.yaml";
  const std::string text = kRowServiceAndAnother;
  testing::write_file(compose, text);
  testing::RunSpec spec = env.spec();
  spec.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" || exit 125; exec \"$@\"",
                   compose.string()};
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  auto run = testing::run_engine({"deployment", "remove", "--db-path", env.db().str(), "--deployment-id", "dep-1",
                                  "--compose-file", compose.string()},
                                 spec);
  if (run.exit_code == 125) GTEST_SKIP() << "no private mount namespace here: " << run.err;
  EXPECT_EQ(run.error_code(), "compose_not_writable") << run.out << run.err;
  EXPECT_EQ(run.error_message(),
            "cannot replace the compose file " + compose.string() + ": Read-only file system (os error 30)");
  EXPECT_TRUE(env.calls().empty());
  EXPECT_EQ(env.status(), "running");
  EXPECT_EQ(testing::read_file(compose), text);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(env.dir().path())) {
    if (entry.path().filename().string().starts_with(".c.yaml")) left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// An access list granting another user (the backend's, say) the right to
// write: owner rw, user 65534 rw, group r, mask rw, others r.
std::string access_list_granting_another_user() {
  std::string bytes;
  auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  put32(2);
  entry(0x01, 6, 0xFFFFFFFFu);
  entry(0x02, 6, 65534);
  entry(0x04, 4, 0xFFFFFFFFu);
  entry(0x10, 6, 0xFFFFFFFFu);
  entry(0x20, 4, 0xFFFFFFFFu);
  return bytes;
}

std::string access_list_of(const std::filesystem::path& path) {
  char buffer[256];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// The edit keeps the file's access list: a user it grants the right to
// write keeps that right.
TEST(ComposeFileEdit, AccessListStays) {
  testing::TempDir dir;
  const auto path = dir / "c.yaml";
  testing::write_file(path, compose_with_services(2));
  const std::string acl = access_list_granting_another_user();
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  }
  ASSERT_EQ(access_list_of(path), acl);
  auto edited = remove_service(path.string(), "svc-0");
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_EQ(testing::read_file(path), "services:\n  svc-1:\n    image: repo/svc:1\nnetworks:\n  default: {}\n");
  EXPECT_EQ(access_list_of(path), acl);
}

TEST(ComposeFileReplaceable, MissingFilePasses) {
  testing::TempDir dir;
  EXPECT_TRUE(check_compose_file_replaceable((dir / "none.yaml").string()).ok());
}

// The new copy of a compose file another user owns becomes that user's
// before it gets the old file's mode: open to a group while still the
// engine's, a member of the engine's group could open it and keep a
// descriptor that reads what is written to it next.
TEST(ComposeReplacementOwner, CopyIsOpenToNoGroupButTheOldFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file another owner needs root";
  testing::TempDir dir;
  const testing::fs::path compose = dir / "docker-compose.yml";
  testing::write_file(compose, "services: {}\n");
  ASSERT_EQ(::chown(compose.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(compose.c_str(), 0640), 0);
  const auto watch = testing::watch_states(dir.path(), ".docker-compose.yml.tmp-", 022, [&] {
    return replace_compose_file(compose.string(), "services:\n  a:\n    image: x\n").ok();
  });
  if (!watch.cannot_trace.empty()) GTEST_SKIP() << "cannot trace here: " << watch.cannot_trace;
  ASSERT_TRUE(watch.act_succeeded);
  ASSERT_FALSE(watch.states.empty()) << "no temporary copy was seen";
  for (const auto& state : watch.states) {
    if ((state.mode & 077) == 0) continue;
    EXPECT_EQ(state.uid, 65534u) << std::oct << state.mode;
    EXPECT_EQ(state.gid, 65534u) << std::oct << state.mode;
  }
  struct stat st {};
  ASSERT_EQ(::stat(compose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace kelv
