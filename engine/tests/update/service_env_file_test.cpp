/*
 * Checks how one version line is set in an environment file, from the text rewrite up to the
 * replacement of the file on disk. The table tests at the top call env_content_with_value and
 * is_platform_version_text on plain strings, with no file involved. The later tests run
 * update_env_value_at on a file in a temporary directory, then look at its bytes, mode and owner
 * and at the ".tmp" path beside it, where the new copy is born before it takes the file's place.
 * Failures are told apart by their error code, and where a failure starts from a regular file, its
 * old bytes must still be there.
 */
#include "update/service_env_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <optional>
#include <ostream>
#include <string>

#include "support/creation_mode.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both texts are whole files, not single lines, and the version set is 2.3.0 in each case.
struct ContentCase {
  const char* name;
  const char* before;
  const char* after;
};

// GoogleTest finds this through the namespace of the argument and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class EnvContent : public ::testing::TestWithParam<ContentCase> {};

// The whole text is compared, so a line that is lost, moved or added by mistake fails as well as a
// wrong value.
TEST_P(EnvContent, SetsTheKeyAndKeepsOtherLines) {
  EXPECT_EQ(env_content_with_value(GetParam().before, "2.3.0"), GetParam().after);
}

// A line matches when, after leading blanks, it begins with the exact key and "=" follows at once.
// So "export", a blank before "=", a "_OLD" suffix or other letter case leave a line as it is.
// Each match is rewritten without its indent; the key line is appended when nothing matched. For
// "A=1" without a final newline, the newline comes first, so that the result is two lines and not
// "A=1kelvManager_...".
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvContent,
    ::testing::Values(
        ContentCase{"empty", "", "kelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"replaced_in_place", "A=1\nkelvManager_PLATFORM_VERSION=1.0\nB=2\n",
                    "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\nB=2\n"},
        ContentCase{"indented_line_loses_its_indent", "  kelvManager_PLATFORM_VERSION=1.0\n",
                    "kelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"tab_indent", "\tkelvManager_PLATFORM_VERSION=1.0\n",
                    "kelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"two_matches_both_replaced_nothing_appended",
                    "kelvManager_PLATFORM_VERSION=1\nX=y\nkelvManager_PLATFORM_VERSION=2\n",
                    "kelvManager_PLATFORM_VERSION=2.3.0\nX=y\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"comment_export_and_spaced_lines_kept_key_appended",
                    "#kelvManager_PLATFORM_VERSION=1\n"
                    "export kelvManager_PLATFORM_VERSION=1\n"
                    "kelvManager_PLATFORM_VERSION = 1\n"
                    "kelvManager_PLATFORM_VERSION_OLD=1\n",
                    "#kelvManager_PLATFORM_VERSION=1\n"
                    "export kelvManager_PLATFORM_VERSION=1\n"
                    "kelvManager_PLATFORM_VERSION = 1\n"
                    "kelvManager_PLATFORM_VERSION_OLD=1\n"
                    "kelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"indented_comment_kept", "  # kelvManager_PLATFORM_VERSION=1\n",
                    "  # kelvManager_PLATFORM_VERSION=1\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"other_letter_case_is_another_key", "KELVMANAGER_PLATFORM_VERSION=1\n",
                    "KELVMANAGER_PLATFORM_VERSION=1\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"crlf_read_lf_written", "A=1\r\nB=2\r\n",
                    "A=1\nB=2\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"no_final_newline_gains_one", "A=1", "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"blank_lines_in_the_middle_stay", "A=1\n\n\nB=2\n",
                    "A=1\n\n\nB=2\nkelvManager_PLATFORM_VERSION=2.3.0\n"},
        ContentCase{"empty_value_line_replaced", "kelvManager_PLATFORM_VERSION=\n",
                    "kelvManager_PLATFORM_VERSION=2.3.0\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The value is written into the file unquoted, so the set of characters is what keeps it to one
// line and one word. A newline would start a second variable, and a backslash at the end would
// join the next line in a systemd environment file. The empty text is refused too, and so are
// letters outside ASCII, such as the two bytes C3 A9.
TEST(PlatformVersionText, CharactersOfAPackageVersionOnly) {
  for (const char* good : {"2.3.0", "1:2.3~rc1+dfsg-1", "A_b.9", "7"}) {
    EXPECT_TRUE(is_platform_version_text(good)) << good;
  }
  for (const char* bad : {"", "1.0\nLD_PRELOAD=/tmp/x.so", "1.0\\", "1 0", "1.0\"", "$(id)",
                          "1.0\r", "1/0", "v\xc3\xa9"}) {
    EXPECT_FALSE(is_platform_version_text(bad)) << bad;
  }
}

// The copy that replaces the file holds the file's secrets: from the moment
// it exists nobody but its owner may open it, whatever the umask, and it
// gets the old file's mode only afterwards.
struct BornModeCase {
  const char* name;
  std::optional<mode_t> old_mode;  // nothing: there is no file yet
  mode_t umask;
  // Permission bits at the moment the ".tmp" copy appears, before the update has had a chance to
  // change them.
  mode_t born;
  mode_t final_mode;
};

void PrintTo(const BornModeCase& c, std::ostream* os) { *os << c.name; }

class EnvCopyBornMode : public ::testing::TestWithParam<BornModeCase> {};

// The mode at birth cannot be seen once the update has returned, because by then the copy has its
// final mode. The update therefore runs under watch_creation, which reports the mode the path had
// when it was created.
TEST_P(EnvCopyBornMode, IsTheOwnersOnlyUntilItHasTheOldMode) {
  const BornModeCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir / "kelvmanager.env";
  // chmod sets the old mode exactly, whereas a mode given at creation would be cut by the test's
  // own umask.
  if (c.old_mode) {
    write_file(file, "SECRET=s3cr3t\n");
    ASSERT_EQ(::chmod(file.c_str(), *c.old_mode), 0);
  }
  const auto watch = testing::watch_creation(dir / "kelvmanager.env.tmp", c.umask, [&] {
    return update_env_value_at(file.string(), "2.3.0").ok();
  });
  // This comes ahead of the other checks: without tracing there is no creation mode to compare.
  if (!watch.cannot_trace.empty()) GTEST_SKIP() << "cannot trace here: " << watch.cannot_trace;
  ASSERT_TRUE(watch.act_succeeded);
  ASSERT_TRUE(watch.mode_at_creation.has_value());
  EXPECT_EQ(*watch.mode_at_creation, c.born) << std::oct << *watch.mode_at_creation;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask 07777 leaves the permission bits with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, c.final_mode) << std::oct << (st.st_mode & 07777);
}

// A umask of 0 takes no bits away, so in those cases 0600 has to come from the creating call
// itself. GroupReadableFile shows both steps: born 0600, then opened to 0640.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvCopyBornMode,
    ::testing::Values(BornModeCase{"PrivateFileUsualUmask", 0600, 022, 0600, 0600},
                      BornModeCase{"PrivateFileOpenUmask", 0600, 0, 0600, 0600},
                      BornModeCase{"GroupReadableFile", 0640, 0, 0600, 0640},
                      // A new file holds nothing but the version line.
                      BornModeCase{"NoFileYet", std::nullopt, 022, 0644, 0644}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class EnvFileTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir has to stay above file, which
  // is built from it. The file itself does not exist until a test writes it.
  TempDir dir;
  fs::path file = dir / "kelvmanager.env";
};

TEST_F(EnvFileTest, NoFileCreatesOneWithTheKeyLine) {
  ASSERT_TRUE(update_env_value_at(file.string(), "2.3.0").ok());
  EXPECT_EQ(read_file(file), "kelvManager_PLATFORM_VERSION=2.3.0\n");
  EXPECT_FALSE(fs::exists(dir / "kelvmanager.env.tmp"));
}

// Giving a file to another owner needs root, so without it only the mode and the content are
// checked. The two ids differ, so that an owner and group passed in the wrong order would show.
TEST_F(EnvFileTest, ModeOwnerAndGroupAreKept) {
  write_file(file, "A=1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Any ids do: the engine carries them over as they are.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(update_env_value_at(file.string(), "2.3.0").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(read_file(file), "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\n");
}

// An empty file still counts as an existing one: it keeps its 0600 and does not get the 0644 of a
// file made anew.
TEST_F(EnvFileTest, EmptyFileKeepsMode0600) {
  write_file(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(update_env_value_at(file.string(), "1.0").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(file), "kelvManager_PLATFORM_VERSION=1.0\n");
}

// Opening the leftover link for writing would overwrite the victim, so the link itself has to go
// before the copy is made.
TEST_F(EnvFileTest, LeftoverTemporaryLinkIsReplacedNotFollowed) {
  write_file(file, "A=1\n");
  const fs::path victim = dir / "victim";
  write_file(victim, "untouched\n");
  fs::create_symlink(victim, dir / "kelvmanager.env.tmp");
  ASSERT_TRUE(update_env_value_at(file.string(), "2.3.0").ok());
  EXPECT_EQ(read_file(victim), "untouched\n");
  EXPECT_EQ(read_file(file), "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\n");
}

// The file is replaced only by a complete copy, so a failure on the temporary path leaves the old
// version line, 1.0, in place.
TEST_F(EnvFileTest, FailedWriteLeavesTheOldFileWhole) {
  write_file(file, "A=1\nkelvManager_PLATFORM_VERSION=1.0\n");
  // A directory where the temporary file must go: it can be neither removed
  // nor replaced.
  write_file(dir / "kelvmanager.env.tmp" / "keep", "x");
  const auto result = update_env_value_at(file.string(), "2.3.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "env_write_failed");
  EXPECT_NE(result.error().message.find("(os error "), std::string::npos);
  EXPECT_EQ(read_file(file), "A=1\nkelvManager_PLATFORM_VERSION=1.0\n");
}

// A missing file is no read error, since the update creates one. The absent directory is therefore
// noticed only when the copy is written, which gives the write code with ENOENT, 2.
TEST_F(EnvFileTest, MissingDirectoryIsAWriteFailure) {
  const auto result = update_env_value_at((dir / "absent" / "kelvmanager.env").string(), "1.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "env_write_failed");
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

// The byte FF occurs nowhere in valid UTF-8. The update stops at the read and the odd bytes stay
// as they were.
TEST_F(EnvFileTest, ContentThatIsNotUtf8IsAReadFailure) {
  write_file(file, "A=\xff\n");
  const auto result = update_env_value_at(file.string(), "1.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "env_read_failed");
  EXPECT_EQ(read_file(file), "A=\xff\n");
}

// A directory is reported with the system's own EISDIR text, while a FIFO gets the message "not a
// regular file".
TEST_F(EnvFileTest, UnreadableEntryIsAReadFailure) {
  fs::create_directory(file);
  const auto result = update_env_value_at(file.string(), "1.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "env_read_failed");
  EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
}

// A FIFO in place of the file (or behind a link there) is refused at once
// instead of blocking the engine for ever, and is left as it is.
TEST_F(EnvFileTest, FifoIsARefusedReadNotAHang) {
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "link to a FIFO" : "FIFO");
    // Clears the entry of the turn before; on the first turn there is nothing to remove, which is
    // not an error.
    fs::remove(file);
    if (through_link) {
      fs::create_symlink(fifo, file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    // Starts as a success, so the check for a failure below can pass only if the update ran and
    // stored its result.
    Result<void> result = Ok{};
    ASSERT_TRUE(testing::returns_despite_fifo(through_link ? fifo : file,
                                              [&] { result = update_env_value_at(file.string(), "1.0"); }))
        << "the read blocked";
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), EngineError::make("env_read_failed", "not a regular file"));
    // symlink_status looks at the entry itself and does not follow it, so a link replaced by a
    // regular file would be noticed.
    EXPECT_EQ(fs::symlink_status(file).type(), through_link ? fs::file_type::symlink : fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
  }
}

// The value is checked before the file is touched: the first would add an LD_PRELOAD line, the
// second would swallow the line break after it. The bytes and the absent ".tmp" show that no write
// was begun.
TEST_F(EnvFileTest, ValueThatCouldAddALineIsRefusedAndNothingIsWritten) {
  write_file(file, "A=1\n");
  for (const char* value : {"1.0\nLD_PRELOAD=/tmp/x.so", "1.0\\"}) {
    const auto result = update_env_value_at(file.string(), value);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "bundle_version_invalid");
    EXPECT_EQ(result.error().message,
              "bundle version may hold only letters, digits and . _ + ~ : -");
  }
  EXPECT_EQ(read_file(file), "A=1\n");
  EXPECT_FALSE(fs::exists(dir / "kelvmanager.env.tmp"));
}

// Content and mode are read through the link, but the rename acts on the link's own name. The
// result is a regular file with the target's 0604, and real.env keeps its old text. 0604 is
// neither the 0600 of a private copy nor the 0644 of a new file, so it can only have come from the
// target.
TEST_F(EnvFileTest, FileReachedThroughALinkIsReplacedByARegularFile) {
  const fs::path real = dir / "real.env";
  write_file(real, "A=1\n");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  fs::create_symlink(real, file);
  ASSERT_TRUE(update_env_value_at(file.string(), "2.3.0").ok());
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0604));
  EXPECT_EQ(read_file(real), "A=1\n");
}

}  // namespace
}  // namespace kelv
