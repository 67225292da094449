/*
 * Runs the engine's install-deb and rollback commands on small packages built on the spot, then
 * checks the JSON reply, the files dpkg put under a private root and the tool calls the wrappers
 * logged. SetUp must come first: it puts the dpkg and sha256sum wrappers in bin_, which run()
 * places first on PATH, then builds pkg.deb and keeps its digest. A test adds its own packages or
 * replaces a tool, runs the engine in dir_ and reads the logs through tool_calls. The logs grow
 * for the length of a test, so a call count covers all its runs so far.
 */
#include "update/update_packages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <vector>

#include "core/process.hpp"
#include "update/rename_swapper.hpp"
#include "update/rewriting_sha256sum.hpp"
#include "update/update_test_env.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets a private dpkg database: `dpkg` first on PATH runs the real
// one with its own root and log inside the temp dir.
class DebInstall : public testing::UpdateTest {
 protected:
  void SetUp() override {
    // The wrappers below call the programs by these full paths, which also keeps a wrapper that is
    // first on PATH from finding itself. A skip here leaves the test body unrun.
    if (::access("/usr/bin/dpkg", X_OK) != 0 || ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
      GTEST_SKIP() << "dpkg and dpkg-deb are needed";
    }
    // dpkg expects its database directories and status file under a fresh root; an empty status
    // file means that no package is installed yet.
    root_ = dir_ / "root";
    fs::create_directories(root_ / "var/lib/dpkg/updates");
    fs::create_directories(root_ / "var/lib/dpkg/info");
    write_file(root_ / "var/lib/dpkg/status", "");
    // dpkg refuses to install for an ordinary user unless this is given, even into a root of its
    // own.
    const std::string not_root = ::geteuid() == 0 ? "" : " --force-not-root";
    // The options are part of the wrapped command, not of its arguments, so the log shows only the
    // words the engine passed, such as "-i|<path>".
    logging_tool("dpkg", "/usr/bin/dpkg --root=" + root_.string() +
                             " --log=" + (dir_ / "dpkg-history.log").string() + not_root);
    logging_tool("sha256sum", "/usr/bin/sha256sum");
    build_deb("kelv-test-pkg", "1.0", "pkg.deb");
    // Runs in the test process, outside the PATH that run() sets, so this call is not in the
    // sha256sum log and the counts in the tests start from zero.
    digest_ = sha256_of("pkg.deb");
  }

  // A package holding /opt/kelv-test/<name>-<version>.txt.
  void build_deb(const std::string& name, const std::string& version, const std::string& file) {
    // Named after the output file, so that packages built in the same test do not pick up each
    // other's files.
    const fs::path tree = dir_ / ("tree-" + file);
    write_file(tree / "DEBIAN/control",
               "Package: " + name + "\nVersion: " + version +
                   "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                   "Description: engine test package\n");
    // The version is part of the file name, so the file that exists tells which version is
    // installed, and replacing a version makes dpkg remove the old one's file.
    write_file(tree / ("opt/kelv-test/" + name + "-" + version + ".txt"), version + "\n");
    // The option records root as the owner of the files without the build having to run as root.
    auto r = run_capture(Command("dpkg-deb", {"--build", "--root-owner-group", tree.string(),
                                              (dir_ / file).string()}),
                         "spawn_failed");
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_bytes : r.error().message);
  }

  // sha256sum prints 64 hex digits and then the file name, of which only the digits are kept; the
  // result is empty when the program could not be started.
  std::string sha256_of(const std::string& file) {
    auto r = run_capture(Command("sha256sum", {(dir_ / file).string()}), "spawn_failed");
    return r.ok() ? r->stdout_bytes.substr(0, 64) : "";
  }

  // The one dpkg call, on the private copy named like the package in a
  // directory of the engine's own under TMPDIR, which is gone afterwards.
  void expect_dpkg_ran_on_a_copy_of(const std::string& name) {
    const auto calls = tool_calls("dpkg");
    // Counts all dpkg calls of the test so far, so this check has to come before a second install.
    ASSERT_EQ(calls.size(), 1u);
    const std::string prefix = "-i|" + tmp_.string() + "/kelvmanager-update-deb-";
    EXPECT_EQ(calls[0].rfind(prefix, 0), 0u) << calls[0];
    EXPECT_TRUE(ends_with(calls[0], "/" + name)) << calls[0];
    // The first slash after the prefix is the one before the name, so the copy lies directly in
    // the work directory. For "pkg.deb", 7 characters long, that slash is 8 from the end.
    EXPECT_EQ(calls[0].find('/', prefix.size()), calls[0].size() - name.size() - 1) << calls[0];
    EXPECT_TRUE(fs::is_empty(tmp_));
  }

  // What dpkg takes for "/": its database and the installed files are below it.
  fs::path root_;
  std::string digest_;
};

TEST_F(DebInstall, InstallsThePackageWithTheRealDpkg) {
  auto run = this->run({"update", "install-deb", "--path", "pkg.deb", "--sha256", digest_});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const auto& d = run.data();
  EXPECT_EQ(d["action"], "install-deb");
  EXPECT_EQ(d["dry_run"], false);
  EXPECT_EQ(d["installed"], true);
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_EQ(d["path"], "pkg.deb");
  EXPECT_EQ(d["sha256_actual"], digest_);
  EXPECT_EQ(d["sha256_expected"], digest_);
  EXPECT_EQ(d["size_bytes"], fs::file_size(dir_ / "pkg.deb"));
  const std::string out = d["stdout"];
  EXPECT_NE(out.find("Setting up kelv-test-pkg (1.0)"), std::string::npos) << out;
  // Trimming changes nothing, so the engine has already cut the newline that dpkg ends its output
  // with.
  EXPECT_EQ(out, trim_unicode(out));
  EXPECT_TRUE(d["stderr"].is_string());
  EXPECT_EQ(read_file(root_ / "opt/kelv-test/kelv-test-pkg-1.0.txt"), "1.0\n");
  EXPECT_NE(read_file(dir_ / "dpkg-history.log").find("installed kelv-test-pkg:all 1.0"),
            std::string::npos);
  expect_dpkg_ran_on_a_copy_of("pkg.deb");
  // Keys in byte order.
  EXPECT_EQ(
      run.out.find(R"({"ok":true,"version":"0.1.0","data":{"action":"install-deb","dry_run":false,)"
                   R"("exit_code":0,"installed":true,"path":"pkg.deb","sha256_actual":)"),
      0u)
      << run.out;
}

TEST_F(DebInstall, PackageSwappedByRenameIsNeverTheOneInstalled) {
  build_deb("kelv-evil-pkg", "6.6", "evil.deb");
  testing::RenameSwapper swapper(dir_ / "swapped.deb", dir_ / "pkg.deb", dir_ / "evil.deb");
  ASSERT_TRUE(swapper.started());
  const fs::path evil = root_ / "opt/kelv-test/kelv-evil-pkg-6.6.txt";
  const fs::path good = root_ / "opt/kelv-test/kelv-test-pkg-1.0.txt";
  for (int round = 0; round < 12; ++round) {
    auto run = this->run({"update", "install-deb", "--path", "swapped.deb", "--sha256", digest_});
    // Either outcome is right, depending on which package the engine got hold of: a success must
    // report and install the good one, a refusal must be a digest mismatch.
    if (run.ok()) {
      EXPECT_EQ(run.data()["sha256_actual"], digest_);
      EXPECT_TRUE(fs::exists(good)) << "round " << round;
    } else {
      EXPECT_EQ(run.error_code(), "sha256_mismatch") << "round " << round << ": " << run.out;
    }
    EXPECT_FALSE(fs::exists(evil)) << "round " << round;
    // Removed so that the next round's check sees that round's install and not this one's. After a
    // refusal there may be nothing to remove, which is no error.
    fs::remove(good);
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(DebInstall, PackageRewrittenInPlaceAfterItsDigestInstallsTheVerifiedBytes) {
  build_deb("kelv-evil-pkg", "6.6", "evil.deb");
  fs::copy_file(dir_ / "pkg.deb", dir_ / "rewritten.deb");
  // Takes the place of the logging wrapper in bin_, so this test has no sha256sum log to count.
  testing::write_rewriting_sha256sum(bin_, dir_ / "rewritten.deb", dir_ / "evil.deb");
  auto run = this->run({"update", "install-deb", "--path", "rewritten.deb", "--sha256", digest_});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["sha256_actual"], digest_);
  // The size is also that of the verified bytes, not of the file now at the path.
  EXPECT_EQ(run.data()["size_bytes"], fs::file_size(dir_ / "pkg.deb"));
  EXPECT_EQ(read_file(root_ / "opt/kelv-test/kelv-test-pkg-1.0.txt"), "1.0\n");
  EXPECT_FALSE(fs::exists(root_ / "opt/kelv-test/kelv-evil-pkg-6.6.txt"));
  // Shows that the rewrite did take place; without this the checks above would also pass on a file
  // that never changed.
  EXPECT_EQ(read_file(dir_ / "rewritten.deb.rewrites"), "rewritten\n");
  EXPECT_EQ(read_file(dir_ / "rewritten.deb"), read_file(dir_ / "evil.deb"));
  expect_dpkg_ran_on_a_copy_of("rewritten.deb");
}

TEST_F(DebInstall, RollbackInstallsTheNamedOlderPackage) {
  build_deb("kelv-test-pkg", "2.0", "new.deb");
  // Gives dpkg a newer version to go back from; its call is in the log too, so the check for a
  // single dpkg call does not fit this test.
  ASSERT_TRUE(this->run({"update", "install-deb", "--path", "new.deb"}).ok());
  ASSERT_TRUE(fs::exists(root_ / "opt/kelv-test/kelv-test-pkg-2.0.txt"));

  auto run = this->run({"update", "rollback", "--deb-path", "pkg.deb", "--sha256", digest_});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const auto& d = run.data();
  EXPECT_EQ(d["action"], "rollback");
  EXPECT_EQ(d["rollback"], true);
  EXPECT_EQ(d["installed"], true);
  EXPECT_EQ(d["dry_run"], false);
  EXPECT_EQ(d["sha256_actual"], digest_);
  // dpkg says "over (2.0)" only when it replaces an installed version, so this was a downgrade and
  // not a first install.
  EXPECT_NE(d["stdout"].get<std::string>().find("over (2.0)"), std::string::npos) << d["stdout"];
  EXPECT_TRUE(fs::exists(root_ / "opt/kelv-test/kelv-test-pkg-1.0.txt"));
  EXPECT_FALSE(fs::exists(root_ / "opt/kelv-test/kelv-test-pkg-2.0.txt"));
  EXPECT_EQ(run.out.find(R"({"ok":true,"version":"0.1.0","data":{"action":"rollback",)"), 0u);
  EXPECT_NE(run.out.find(R"("path":"pkg.deb","rollback":true,"sha256_actual")"), std::string::npos)
      << run.out;
}

TEST_F(DebInstall, DryRunsRunNothingButTheDigest) {
  auto run =
      this->run({"update", "install-deb", "--dry-run", "--path", "pkg.deb", "--sha256", digest_});
  ASSERT_TRUE(run.ok()) << run.out;
  // The whole object is compared, so a dry run must also leave out exit_code, stdout and stderr.
  EXPECT_EQ(run.data(), nlohmann::json({{"action", "install-deb"},
                                        {"dry_run", true},
                                        {"installed", false},
                                        {"path", "pkg.deb"},
                                        {"sha256_actual", digest_},
                                        {"sha256_expected", digest_},
                                        {"size_bytes", fs::file_size(dir_ / "pkg.deb")}}));

  run = this->run({"update", "rollback", "--deb-path=pkg.deb", "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out;
  // "rollback" tells whether one was done, so it is false here and true after a real one. With no
  // digest given none is computed, and both digest fields are null.
  EXPECT_EQ(run.data(), nlohmann::json({{"action", "rollback"},
                                        {"dry_run", true},
                                        {"installed", false},
                                        {"rollback", false},
                                        {"path", "pkg.deb"},
                                        {"sha256_actual", nullptr},
                                        {"sha256_expected", nullptr},
                                        {"size_bytes", fs::file_size(dir_ / "pkg.deb")}}));
  // One call for both runs together: the first had a digest to check, the second had none.
  EXPECT_EQ(tool_calls("sha256sum").size(), 1u);
  EXPECT_TRUE(tool_calls("dpkg").empty());
  EXPECT_FALSE(fs::exists(root_ / "opt"));
}

TEST_F(DebInstall, EmptyDigestMeansNoDigest) {
  // A blank digest counts as not given instead of as a malformed one, which is refused with
  // invalid_sha256.
  for (const std::string& digest : {std::string(), std::string(" ")}) {
    auto run =
        this->run({"update", "install-deb", "--path", "pkg.deb", "--sha256", digest, "--dry-run"});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_TRUE(run.data()["sha256_actual"].is_null());
    EXPECT_TRUE(run.data()["sha256_expected"].is_null());
  }
  EXPECT_TRUE(tool_calls("sha256sum").empty());
}

TEST_F(DebInstall, OptionLikePathReachesNoProgramAsAWord) {
  fs::copy_file(dir_ / "pkg.deb", dir_ / "-pkg.deb");
  auto run = this->run({"update", "install-deb", "--path", "-pkg.deb", "--sha256", digest_});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["path"], "-pkg.deb");
  // The lone "-" makes sha256sum read its standard input, so the file's name is not among its
  // arguments. dpkg gets the copy's absolute path, which begins with a slash and cannot be taken
  // for an option.
  EXPECT_EQ(tool_calls("sha256sum"), std::vector<std::string>{"-"});
  expect_dpkg_ran_on_a_copy_of("-pkg.deb");
  EXPECT_TRUE(fs::exists(root_ / "opt/kelv-test/kelv-test-pkg-1.0.txt"));
}

TEST_F(DebInstall, CorruptPackageGivesDpkgsOwnError) {
  // The first line is the magic of an ar archive, the format of a .deb; what follows is no valid
  // member, so the refusal comes from dpkg and not from the engine's check of the name.
  write_file(dir_ / "broken.deb", "!<arch>\nnot really a package\n");
  auto run = this->run({"update", "install-deb", "--path", "broken.deb"});
  EXPECT_EQ(run.error_code(), "deb_install_failed") << run.out;
  const std::string message = run.error_message();
  EXPECT_NE(message.find("dpkg"), std::string::npos) << message;
  EXPECT_EQ(message, trim_unicode(message));
  expect_dpkg_ran_on_a_copy_of("broken.deb");
  // dpkg's words name the file the caller gave, not the private copy that
  // is gone by now.
  EXPECT_NE(message.find("processing archive broken.deb (--install)"), std::string::npos)
      << message;
  // dpkg ends with a list of the archives it failed on, one to a line; the newline after the last
  // is trimmed.
  EXPECT_TRUE(ends_with(message, "\n broken.deb")) << message;
  EXPECT_EQ(message.find("kelvmanager-update-deb-"), std::string::npos) << message;
  EXPECT_EQ(message.find(tmp_.string()), std::string::npos) << message;
  // A rollback passes the same failure on unchanged.
  auto rollback = this->run({"update", "rollback", "--deb-path", "broken.deb"});
  EXPECT_EQ(rollback.error_code(), "deb_install_failed");
  EXPECT_EQ(rollback.error_message(), message);
}

// One refused command line and the reply it must get. The word "DIGEST" stands for the digest of
// pkg.deb, which is not known until SetUp has built the package, after the table is made.
struct PackageRefusalCase {
  const char* name;
  std::vector<std::string> words;
  const char* code;
  const char* message;
  // How often the digest was computed before the refusal, which pins the order of the engine's
  // checks.
  std::size_t sha256sum_runs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const PackageRefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class DebRefusal : public DebInstall, public ::testing::WithParamInterface<PackageRefusalCase> {};

TEST_P(DebRefusal, RefusedBeforeDpkgRuns) {
  const auto& c = GetParam();
  // Copies of a good package, so only the name can be the reason for a refusal.
  for (const char* name : {"bundle.tgz", ".deb", "pkg.deb.", "pkg"})
    fs::copy_file(dir_ / "pkg.deb", dir_ / name);
  std::vector<std::string> words;
  for (const auto& w : c.words) words.push_back(w == "DIGEST" ? digest_ : w);
  auto run = this->run(words);
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  EXPECT_EQ(run.error_message(), c.message);
  EXPECT_EQ(tool_calls("sha256sum").size(), c.sha256sum_runs);
  EXPECT_TRUE(tool_calls("dpkg").empty());
}

constexpr const char* kNotDeb = "platform updates must be .deb packages";

// The counts show the order of the checks. bundle.tgz with a digest is hashed once before its
// extension is refused, while "abc" is refused for its form with nothing hashed. A wrong digest is
// refused in a dry run too. A name that is nothing but ".deb", or that ends in a dot, does not
// count as a .deb, and rollback does not take --path for --deb-path. The directory "root" is the
// one SetUp made.
INSTANTIATE_TEST_SUITE_P(
    Table, DebRefusal,
    ::testing::Values(
        PackageRefusalCase{"missing_path",
                    {"update", "install-deb", "--sha256", "DIGEST"},
                    "missing_path",
                    "--path is required",
                    0},
        PackageRefusalCase{"rollback_missing_deb_path",
                    {"update", "rollback", "--path", "pkg.deb"},
                    "missing_deb_path",
                    "--deb-path is required",
                    0},
        PackageRefusalCase{"tgz_after_digest",
                    {"update", "install-deb", "--path", "bundle.tgz", "--sha256", "DIGEST"},
                    "unsupported_update_package",
                    kNotDeb,
                    1},
        PackageRefusalCase{"only_dot_deb",
                    {"update", "install-deb", "--path", ".deb"},
                    "unsupported_update_package",
                    kNotDeb,
                    0},
        PackageRefusalCase{"trailing_dot",
                    {"update", "rollback", "--deb-path", "pkg.deb."},
                    "unsupported_update_package",
                    kNotDeb,
                    0},
        PackageRefusalCase{"no_extension",
                    {"update", "install-deb", "--path", "pkg", "--dry-run"},
                    "unsupported_update_package",
                    kNotDeb,
                    0},
        PackageRefusalCase{"mismatch_in_dry_run",
                    {"update", "install-deb", "--path", "pkg.deb", "--dry-run", "--sha256",
                     std::string(64, 'a')},
                    "sha256_mismatch",
                    "update package SHA256 does not match",
                    1},
        PackageRefusalCase{"rollback_bad_digest",
                    {"update", "rollback", "--deb-path", "pkg.deb", "--sha256", "abc"},
                    "invalid_sha256",
                    "sha256 must be a 64-character hex string",
                    0},
        PackageRefusalCase{"rollback_directory",
                    {"update", "rollback", "--deb-path", "root"},
                    "update_package_not_file",
                    "update package path must be a file",
                    0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The check of the extension ignores case.
TEST_F(DebInstall, UpperCaseExtensionIsAPackage) {
  fs::copy_file(dir_ / "pkg.deb", dir_ / "PKG.DEB");
  auto run = this->run({"update", "install-deb", "--path", "PKG.DEB"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["installed"], true);
}

TEST_F(DebInstall, FailingDpkgWithoutOutputGivesAnEmptyMessage) {
  // Replaces the logging wrapper. Its only output goes to stdout, and the message stays empty, so
  // a failure's message is not taken from there.
  tool("dpkg", "echo 'half done'\nexit 2\n");
  auto run = this->run({"update", "install-deb", "--path", "pkg.deb"});
  EXPECT_EQ(run.error_code(), "deb_install_failed") << run.out;
  EXPECT_EQ(run.error_message(), "");

  // The script's shell ends itself by a signal, so there is no exit code to report; the error code
  // is still the same.
  tool("dpkg", "kill -TERM $$\n");
  run = this->run({"update", "install-deb", "--path", "pkg.deb"});
  EXPECT_EQ(run.error_code(), "deb_install_failed") << run.out;
}

TEST_F(DebInstall, DpkgMissingFromThePath) {
  // With the wrapper gone and the rest of PATH cut down to a link to sha256sum, the host's own
  // dpkg is not found either. The digest can still be checked, so the failure comes from starting
  // dpkg.
  fs::remove(bin_ / "dpkg");
  auto run = this->run({"update", "rollback", "--deb-path", "pkg.deb", "--sha256", digest_},
                       path_with_only({"sha256sum"}));
  EXPECT_EQ(run.error_code(), "dpkg_unavailable") << run.out;
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelv
