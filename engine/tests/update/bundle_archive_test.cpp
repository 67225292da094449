/*
 * Checks the helpers that vet an update bundle before its files are used: which archive member
 * paths and file names pass, where it is unpacked, and which directory counts as its root. The
 * path and name rules are pure string checks, while the rest runs on real files below a TempDir.
 * The work directory tests steer UpdateWorkDir through TMPDIR, which is state of the whole
 * process, so a scope guard sets it before create() and restores it afterwards. Declaration order
 * matters there: the work directory goes first, then TMPDIR is restored, and the TempDir around
 * both goes last.
 */
#include "update/bundle_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One path and the verdict expected for it; `plain` is true when the path must pass.
struct MemberCase {
  const char* member;
  bool plain;
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << '"' << c.member << '"'; }

class MemberPaths : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberPaths, OnlyPlainRelativePathsPass) {
  EXPECT_EQ(is_plain_member_path(GetParam().member), GetParam().plain);
}

// A "." component is refused only at the start: "a/./b" passes, "./payload" does not. ".." is
// refused as a whole component anywhere, yet "..a" and "b.." are ordinary names. A leading slash
// fails once a name follows, so "//x" fails while "///" passes.
INSTANTIATE_TEST_SUITE_P(Rules, MemberPaths,
                         ::testing::Values(MemberCase{"release/manifest.json", true},
                                           MemberCase{"release/", true},
                                           MemberCase{"payload//usr/./bin/", true},
                                           MemberCase{"a/.", true},
                                           MemberCase{"a/./b", true},
                                           MemberCase{"..a/b..", true},
                                           MemberCase{"", true},
                                           MemberCase{"///", true},
                                           MemberCase{"./", false},
                                           MemberCase{"./payload", false},
                                           MemberCase{".", false},
                                           MemberCase{".//a", false},
                                           MemberCase{"..", false},
                                           MemberCase{"payload/../x", false},
                                           MemberCase{"a/..", false},
                                           MemberCase{"a/../", false},
                                           MemberCase{"/etc/x", false},
                                           MemberCase{"//x", false}));

// One bad line refuses the whole listing, even a last line with no newline after it. Blank lines
// pass, as the empty path does above.
TEST(BundleListing, EveryLineCounts) {
  EXPECT_TRUE(is_plain_listing("r/\r\nr/manifest.json\r\n\n"));
  EXPECT_TRUE(is_plain_listing(""));
  EXPECT_FALSE(is_plain_listing("r/\nr/manifest.json\n../x"));
  EXPECT_FALSE(is_plain_listing("r/\r\n./x\r\n"));
}

TEST(BundleFileName, TarGzOrTgzInAnyLetterCase) {
  // No dot is needed before "tar.gz", so "bundletar.gz" passes, but a bare "tgz" does not.
  for (const char* good : {"BUNDLE.TGZ", "release-1.0.tar.gz", "bundletar.gz", "/srv/u/x.Tar.Gz",
                           "./a.tgz"}) {
    EXPECT_TRUE(is_bundle_file_name(good)) << good;
  }
  // Only the last path component counts, which is why "x.tgz/y.tar" fails. The byte 0xff is never
  // valid UTF-8, and a name holding it is refused despite its ending.
  for (const char* bad : {"bundle.tar", "bundle.tgz.part", "x.tgz/y.tar", "tgz", "x.gz",
                          "r\xff.tgz", ".."}) {
    EXPECT_FALSE(is_bundle_file_name(bad)) << bad;
  }
}

// Sets TMPDIR for one scope, or unsets it when given no value, and puts the earlier state back at
// the end.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at all, which the destructor restores by unsetting it rather
  // than by setting an empty value.
  std::optional<std::string> old_;
};

TEST(UpdateWorkDir, NewPrivateDirectoryRemovedWithEverythingInIt) {
  TempDir dir;
  // Neither level exists yet, so create() has to make the parents too.
  const fs::path base = dir / "missing" / "tmp";
  ScopedTmpdir tmpdir(base.string());
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "keep");
  std::string made;
  {
    // The inner scope ends the life of both work directories, so the checks after it see what
    // their destructors left.
    auto work = UpdateWorkDir::create();
    ASSERT_TRUE(work.ok()) << work.error().message;
    made = work->path();
    const std::string prefix = (base / "kelvmanager-update-bundle-").string() +
                               std::to_string(::getpid()) + "-";
    EXPECT_EQ(made.rfind(prefix, 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    write_file(fs::path(made) / "r" / "payload" / "f", "x");
    // Both links lead out of the work directory, the second to a directory that contains it.
    // Removal must delete the links themselves and never go through them.
    fs::create_symlink(outside, fs::path(made) / "r" / "link");
    fs::create_directory_symlink(dir.path(), fs::path(made) / "r" / "dirlink");
    // Two in the same millisecond still get two directories.
    auto second = UpdateWorkDir::create();
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read_file(outside), "keep");
  // The base directory stays although create() made it; only the two work directories inside are
  // gone.
  EXPECT_TRUE(fs::is_empty(base));
}

TEST(UpdateWorkDir, RelativeTmpdirIsIgnored) {
  ScopedTmpdir tmpdir(std::string("relative/tmp"));
  auto work = UpdateWorkDir::create();
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->path().rfind("/tmp/kelvmanager-update-bundle-", 0), 0u) << work->path();
}

TEST(UpdateWorkDir, HoldsOnlyWhatResolvesInsideEvenThroughALinkedTmpdir) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The work directory's path now runs through a link, so holds() can't compare a resolved path
  // with the unresolved root.
  ScopedTmpdir tmpdir((dir / "linked").string());
  auto work = UpdateWorkDir::create();
  ASSERT_TRUE(work.ok());
  const fs::path root = work->path();
  write_file(root / "r" / "manifest.json", "{}");
  fs::create_directories(root / "r" / "payload" / "usr" / "bin");
  fs::create_directory_symlink("/", root / "r" / "up");
  fs::create_directory_symlink("payload/usr", root / "r" / "sideways");
  EXPECT_TRUE(work->holds(root.string()));
  EXPECT_TRUE(work->holds((root / "r" / "payload" / "usr" / "bin").string()));
  // By its text this is "r", but ".." applies after the link is followed: payload/usr/.. is
  // payload, still inside.
  EXPECT_TRUE(work->holds((root / "r" / "sideways" / "..").string()));
  EXPECT_FALSE(work->holds((root / "r" / "up").string()));
  EXPECT_FALSE(work->holds((root / "r" / "up" / "tmp").string()));
  // A path that does not exist can't be resolved, and counts as not held.
  EXPECT_FALSE(work->holds((root / "r" / "absent").string()));
  EXPECT_FALSE(work->holds((root / "..").string()));
  // A sibling whose path starts with the root's full text; a bare prefix comparison would take it
  // as inside.
  fs::create_directory(root.string() + "x");
  EXPECT_FALSE(work->holds(root.string() + "x"));
  fs::remove(root.string() + "x");
}

TEST(BundleRoot, TopManifestWinsElseTheOneDirectoryHoldingOne) {
  TempDir dir;
  const fs::path top = dir / "top";
  write_file(top / "manifest.json", "{}");
  write_file(top / "sub" / "manifest.json", "{}");
  EXPECT_EQ(*find_bundle_root(top.string()), top.string());

  const fs::path one = dir / "one";
  write_file(one / "release" / "manifest.json", "{}");
  write_file(one / "notes" / "readme", "x");
  // Neither this manifest, two levels down, nor the directory named manifest.json below counts, so
  // "release" is the only candidate.
  write_file(one / "deeper" / "x" / "manifest.json", "{}");
  fs::create_directories(one / "dir-named" / "manifest.json");
  EXPECT_EQ(*find_bundle_root(one.string()), (one / "release").string());

  const fs::path two = dir / "two";
  write_file(two / "a" / "manifest.json", "{}");
  write_file(two / "b" / "manifest.json", "{}");
  const fs::path none = dir / "none";
  fs::create_directories(none / "empty");
  // Two candidates and none at all give the same error.
  for (const auto& d : {two, none}) {
    const auto root = find_bundle_root(d.string());
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().code, "bundle_manifest_missing");
    EXPECT_EQ(root.error().message, "bundle must contain exactly one manifest.json");
  }
  // A directory that can't be read has a code of its own, distinct from a missing manifest.
  const auto missing = find_bundle_root((dir / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "bundle_read_failed");
}

// The second argument is the error code the caller wants on failure; the message carries the
// system's error.
TEST(CreateDirectories, ExistingDirectoryAndLinkToOneAreNoError) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_directories(target.string(), "x_failed").ok());
  EXPECT_TRUE(fs::is_directory(target));
  ASSERT_TRUE(create_directories(target.string(), "x_failed").ok());
  fs::create_directory_symlink(dir / "a", dir / "l");
  EXPECT_TRUE(create_directories((dir / "l" / "b" / "d").string(), "x_failed").ok());
  write_file(dir / "file", "x");
  // Error 17 is EEXIST, which mkdir gives for "file" itself; trying "sub" below it would give
  // ENOTDIR instead.
  const auto blocked = create_directories((dir / "file" / "sub").string(), "x_failed");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, "x_failed");
  EXPECT_EQ(blocked.error().message, "File exists (os error 17)");
}

}  // namespace
}  // namespace kelv
