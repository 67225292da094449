/*
 * Tests the SHA256 check of an update package at two levels: the helper functions are called
 * directly, and the command is run through the engine so that its JSON answer and exit code can be
 * compared. The fixture lays down a six-byte package and a sha256sum whose calls are logged, which
 * lets a test tell a refusal made before hashing from one made after it. The failure table reuses
 * that fixture and puts a small shell script in place of sha256sum where the tool itself has to
 * misbehave. One test swaps the path between a package and a FIFO while the command runs.
 */
#include "update/package_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <vector>

#include "update/rename_swapper.hpp"
#include "update/update_test_env.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// sha256 of "hello\n".
constexpr const char* kHelloDigest =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

struct DigestCase {
  const char* name;
  std::string input;
  std::optional<std::string> normalised;  // absent: refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// DigestCase. A failing case is then shown by its name.
void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeSha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(NormalizeSha256, AcceptsOnlySixtyFourHexCharacters) {
  const auto& c = GetParam();
  auto r = normalize_sha256(c.input);
  // The streamed operands below are evaluated only when the assertion fails, so error() is read
  // only on a failed result and *r only on a successful one.
  if (c.normalised) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, *c.normalised);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(),
              EngineError::make("invalid_sha256", "sha256 must be a 64-character hex string"));
  }
}

// A std::string, so that the table can build its variants with substr and +.
const std::string k64 = kHelloDigest;

// Most refused inputs break one rule at a time. "letter_g" is 1 + 63 = 64 characters and
// "inner_space" is 32 + 1 + 31 = 64, so their length is right and only the character is wrong.
// Blanks are dropped at the ends only, and neither a "sha256:" prefix nor a leading backslash is
// stripped.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeSha256,
    ::testing::Values(
        DigestCase{"lower", k64, k64},
        DigestCase{"upper_with_blanks",
                   " \t5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03\n", k64},
        DigestCase{"mixed_case_padded",
                   "  5891b5B522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03  ", k64},
        DigestCase{"sixty_three", k64.substr(1), std::nullopt},
        DigestCase{"sixty_five", k64 + "0", std::nullopt},
        DigestCase{"letter_g", "g" + k64.substr(1), std::nullopt},
        DigestCase{"inner_space", k64.substr(0, 32) + " " + k64.substr(33), std::nullopt},
        DigestCase{"empty", "", std::nullopt},
        DigestCase{"prefixed", "sha256:" + k64, std::nullopt},
        DigestCase{"backslash_marked", "\\" + k64, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A dot that starts the name does not begin an extension, so ".deb" has none, while in "..deb" the
// last dot is the second character and "deb" counts. Dots in a directory name are ignored.
TEST(FileExtension, LastComponentAfterTheLastDot) {
  struct Case {
    const char* path;
    // Absent and empty differ: "pkg" has no extension, "pkg.deb." has an empty one.
    std::optional<std::string> extension;
  } cases[] = {
      {"pkg.deb", "deb"},         {"dir.x/pkg.DEB", "DEB"}, {".deb", std::nullopt},
      {"dir/.deb", std::nullopt}, {"pkg.deb.", ""},         {"pkg", std::nullopt},
      {"a.b/pkg", std::nullopt},  {"..deb", "deb"},         {"images.tar.zst", "zst"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

class VerifyPackage : public testing::UpdateTest {
 protected:
  VerifyPackage() {
    // These six bytes are what kHelloDigest is the digest of; changing them breaks the matching
    // cases and the size_bytes checks.
    write_file(dir_ / "pkg.deb", "hello\n");
    logging_tool("sha256sum", "/usr/bin/sha256sum");
  }
};

TEST_F(VerifyPackage, UpperCaseDigestWithBlanksIsReportedLowerCased) {
  // The local variable hides the member function of the same name even in its own initialiser, so
  // this-> is needed.
  auto run = this->run({"update", "verify-package", "--path", "pkg.deb", "--sha256",
                        "  5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03 \n"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  // The whole output is compared as text, which also fixes the order of the fields, the spacing
  // and the final newline.
  EXPECT_EQ(run.out, std::string("{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"path\":\"pkg."
                                 "deb\",\"sha256_actual\":\"") +
                         kHelloDigest + "\",\"sha256_expected\":\"" + kHelloDigest +
                         "\",\"size_bytes\":6,\"verified\":true}}\n");
  // sha256sum reads the file the check opened, never the path.
  EXPECT_EQ(tool_calls("sha256sum"), std::vector<std::string>{"-"});
}

TEST_F(VerifyPackage, SymbolicLinkReportsTheTargetSizeAndTheLinkPath) {
  write_file(dir_ / "real" / "big.deb", std::string(10000, 'x'));
  fs::create_symlink("real/big.deb", dir_ / "link.deb");
  auto run =
      this->run({"update", "verify-package", "--path", "link.deb", "--sha256", kHelloDigest});
  EXPECT_EQ(run.error_code(), "sha256_mismatch");
  EXPECT_EQ(run.error_message(), "update package SHA256 does not match");

  // create_symlink fails on a name that already exists, so the old link has to go first.
  fs::remove(dir_ / "link.deb");
  fs::create_symlink("pkg.deb", dir_ / "link.deb");
  run = this->run({"update", "verify-package", "--path", "link.deb", "--sha256", kHelloDigest});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["path"], "link.deb");
  // The size of the target: the link's own text, "pkg.deb", would give 7.
  EXPECT_EQ(run.data()["size_bytes"], 6);

  // Without an expected digest the call still succeeds and gives the size, but leaves
  // sha256_actual unset.
  auto direct = verify_update_package((dir_ / "real" / "big.deb").string(), std::nullopt);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->size_bytes, 10000u);
  EXPECT_FALSE(direct->sha256_actual);
}

// An empty value still counts as given: the code is invalid_sha256, not the missing_sha256 that
// leaving the option out produces.
TEST_F(VerifyPackage, BlankOrEmptyDigestIsRefusedByTheCheckCommand) {
  for (const std::string& digest : {std::string(), std::string("  \t")}) {
    auto run = this->run({"update", "verify-package", "--path", "pkg.deb", "--sha256", digest});
    EXPECT_EQ(run.error_code(), "invalid_sha256") << run.out;
    EXPECT_EQ(run.error_message(), "sha256 must be a 64-character hex string");
  }
  EXPECT_TRUE(tool_calls("sha256sum").empty());
}

// Given a file name with a backslash or newline in it, sha256sum starts its output line with a
// backslash, which normalize_sha256 would refuse. Reading from standard input keeps the name out
// of that line.
TEST_F(VerifyPackage, NamesThatSha256sumEscapesStillVerify) {
  for (const std::string name : {"back\\slash.deb", "new\nline.deb"}) {
    write_file(dir_ / name, "hello\n");
    auto run = this->run({"update", "verify-package", "--path", name, "--sha256", kHelloDigest});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["sha256_actual"], kHelloDigest);
    EXPECT_EQ(run.data()["path"], name);
  }
}

TEST_F(VerifyPackage, OptionLikePathNeverReachesSha256sum) {
  write_file(dir_ / "-pkg.deb", "hello\n");
  auto run =
      this->run({"update", "verify-package", "--path", "-pkg.deb", "--sha256", kHelloDigest});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["path"], "-pkg.deb");
  // As an argument, "-pkg.deb" would be parsed by sha256sum as options; the lone "-" shows that
  // the name was not passed on.
  EXPECT_EQ(tool_calls("sha256sum"), std::vector<std::string>{"-"});
}

TEST_F(VerifyPackage, PathTurningIntoAFifoNeverHoldsTheCheck) {
  // The path names the package and a FIFO in turn. Whichever the check finds
  // when it opens the path, it neither waits for a writer nor hands the FIFO
  // to sha256sum: the answer is the package's digest or "not a file".
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::remove(bin_ / "sha256sum");  // the real one, at full speed
  testing::RenameSwapper swapper(dir_ / "swapped.deb", dir_ / "pkg.deb", dir_ / "fifo");
  ASSERT_TRUE(swapper.started());
  testing::RunSpec spec;
  spec.cwd = dir_.str();
  spec.env = {{"TMPDIR", tmp_.string()}};
  // Only bounds a wrong outcome: a check that blocks would wait forever.
  spec.time_limit = std::chrono::seconds(60);
  // Recorded but not asserted, because timing decides which of the two files a round finds.
  int found_file = 0;
  for (int round = 0; round < 150; ++round) {
    auto run = testing::run_engine(
        {"update", "verify-package", "--path", "swapped.deb", "--sha256", kHelloDigest}, spec);
    // Asserted rather than expected, so that the first blocked round ends the test; otherwise 150
    // rounds of 60 seconds could take two and a half hours.
    ASSERT_NE(run.exit_code, -1) << "round " << round << ": the check blocked";
    if (run.ok()) {
      EXPECT_EQ(run.data()["sha256_actual"], kHelloDigest);
      ++found_file;
    } else {
      ASSERT_EQ(run.error_code(), "update_package_not_file")
          << "round " << round << ": " << run.out;
    }
  }
  RecordProperty("rounds_that_found_the_package", found_file);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> words;
  const char* sha256sum;  // stand-in body; empty: the logging real one
  const char* code;
  const char* message;  // null: not compared
  // Whether the log must hold a call: false where the command has to fail before it hashes
  // anything.
  bool sha256sum_runs;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes WithParamInterface rather than TestWithParam, since the fixture already derives from
// ::testing::Test and a second such base would be ambiguous.
class VerifyFailure : public VerifyPackage, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VerifyFailure, EndsTheCommandWithItsCode) {
  const auto& c = GetParam();
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  fs::create_directories(dir_ / "pkgdir");
  // The script logs its arguments before running the case's body, so the call is recorded even
  // when the body kills the shell. The field must be an empty string, not null, to keep the
  // fixture's tool.
  if (*c.sha256sum != '\0')
    tool("sha256sum",
         std::string("echo \"$@\" >>") + (dir_ / "sha256sum.log").string() + "\n" + c.sha256sum);
  std::vector<std::string> words = {"update", "verify-package"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  auto run = this->run(words);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  // Null skips the comparison, whereas "" demands an empty message, as in "sha256sum_killed",
  // where the tool writes nothing before it dies.
  if (c.message != nullptr) {
    EXPECT_EQ(run.error_message(), c.message);
  }
  EXPECT_EQ(!tool_calls("sha256sum").empty(), c.sha256sum_runs);
}

// The first character changes from 5 to 0, which leaves 64 hex characters: the value passes the
// format check and fails only in the comparison.
const std::string kBad = std::string(kHelloDigest).replace(0, 1, "0");

// The rows that end before hashing cover the options, the kind of file and the digest's form. In
// the later ones, the tool's error text is reported without its surrounding blanks, an output of
// blanks alone counts as empty, and "oops" in the digest's place gives the same error as a
// malformed --sha256.
INSTANTIATE_TEST_SUITE_P(
    Table, VerifyFailure,
    ::testing::Values(
        FailureCase{"missing_path",
                    {"--sha256", kHelloDigest},
                    "",
                    "missing_path",
                    "--path is required",
                    false},
        FailureCase{"missing_sha256",
                    {"--path", "pkg.deb"},
                    "",
                    "missing_sha256",
                    "--sha256 is required",
                    false},
        FailureCase{"path_as_last_word",
                    {"--sha256", kHelloDigest, "--path"},
                    "",
                    "missing_path",
                    nullptr,
                    false},
        FailureCase{"absent_file",
                    {"--path", "nope.deb", "--sha256", kHelloDigest},
                    "",
                    "update_package_unreadable",
                    "No such file or directory (os error 2)",
                    false},
        FailureCase{"directory",
                    {"--path", "pkgdir", "--sha256", kHelloDigest},
                    "",
                    "update_package_not_file",
                    "update package path must be a file",
                    false},
        FailureCase{"fifo",
                    {"--path", "fifo", "--sha256", kHelloDigest},
                    "",
                    "update_package_not_file",
                    nullptr,
                    false},
        FailureCase{"device",
                    {"--path", "/dev/null", "--sha256", kHelloDigest},
                    "",
                    "update_package_not_file",
                    nullptr,
                    false},
        FailureCase{"short_digest",
                    {"--path", "pkg.deb", "--sha256", std::string(kHelloDigest).substr(1)},
                    "",
                    "invalid_sha256",
                    "sha256 must be a 64-character hex string",
                    false},
        FailureCase{"long_digest",
                    {"--path", "pkg.deb", "--sha256", std::string(kHelloDigest) + "a"},
                    "",
                    "invalid_sha256",
                    nullptr,
                    false},
        FailureCase{
            "g_digest",
            {"--path", "pkg.deb", "--sha256=" + std::string(kHelloDigest).replace(5, 1, "g")},
            "",
            "invalid_sha256",
            nullptr,
            false},
        FailureCase{"mismatch",
                    {"--path", "pkg.deb", "--sha256", kBad},
                    "",
                    "sha256_mismatch",
                    "update package SHA256 does not match",
                    true},
        FailureCase{"sha256sum_fails",
                    {"--path", "pkg.deb", "--sha256", kHelloDigest},
                    "echo '  read error: Input/output error  ' >&2\nexit 1\n",
                    "sha256sum_failed",
                    "read error: Input/output error",
                    true},
        FailureCase{"sha256sum_killed",
                    {"--path", "pkg.deb", "--sha256", kHelloDigest},
                    "kill -9 $$\n",
                    "sha256sum_failed",
                    "",
                    true},
        FailureCase{"sha256sum_silent",
                    {"--path", "pkg.deb", "--sha256", kHelloDigest},
                    "echo ' '\n",
                    "sha256sum_failed",
                    "sha256sum returned empty output",
                    true},
        FailureCase{"sha256sum_not_hex",
                    {"--path", "pkg.deb", "--sha256", kHelloDigest},
                    "echo 'oops  pkg.deb'\n",
                    "invalid_sha256",
                    "sha256 must be a 64-character hex string",
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VerifyPackage, Sha256sumMissingFromThePath) {
  // Both steps are needed: the fixture's own tool is removed, and the narrowed PATH keeps the
  // system's sha256sum from being found instead.
  fs::remove(bin_ / "sha256sum");
  auto run = this->run({"update", "verify-package", "--path", "pkg.deb", "--sha256", kHelloDigest},
                       path_with_only({}));
  // The message is the same as for an absent package, so only the code tells a missing tool from a
  // missing file.
  EXPECT_EQ(run.error_code(), "sha256sum_unavailable") << run.out;
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelv
