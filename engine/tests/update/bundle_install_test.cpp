// update install-bundle end to end: bundles made with the real tar, copied by
// the real rsync onto the host's fixed places, which are private overlays in
// a mount namespace of the engine's own (see support/private_host.hpp).
#include "update/bundle_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "support/private_host.hpp"
#include "support/test_support.hpp"
#include "update/private_tree.hpp"
#include "update/rename_swapper.hpp"
#include "update/rewriting_sha256sum.hpp"
#include "update/systemd_double.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::EngineRun;
using testing::fakes_dir;
using testing::PrivateHost;
using testing::read_file;
using testing::RunSpec;
using testing::SystemdDouble;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

constexpr const char* kEnvFile = "/etc/kelvmanager/kelvmanager.env";
constexpr const char* kManifest = R"({"package_kind":"platform-bundle","version":"2.3.0"})";
constexpr const char* kNoVersion = R"({"package_kind":"platform-bundle"})";

// Runs the engine in the private host, or skips the test where the namespace
// cannot be made.
#define INSTALL_OR_SKIP(run, ...)                                               \
  const auto run##_maybe = install(__VA_ARGS__);                                \
  if (!run##_maybe) GTEST_SKIP() << "no private mount namespace with overlays"; \
  const EngineRun& run = *run##_maybe

class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp); }

  // tar -czf <archive> -C <dir>/src <members...> (extra words before the members).
  std::string pack(const std::string& archive, const std::vector<std::string>& members,
                   const std::vector<std::string>& extra = {}) {
    const std::string out = (dir / archive).string();
    Command tar("tar", {"-czf", out});
    tar.args.insert(tar.args.end(), extra.begin(), extra.end());
    tar.args.push_back("-C");
    tar.args.push_back(src.string());
    tar.args.insert(tar.args.end(), members.begin(), members.end());
    const auto r = run_capture(tar, "tar_failed");
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_bytes : r.error().message);
    return out;
  }

  // A bundle "release" holding a manifest and the given payload files.
  std::string release(const std::string& archive, const std::string& manifest,
                      const std::vector<std::string>& payload_files) {
    write_file(src / "release" / "manifest.json", manifest);
    for (const auto& f : payload_files) write_file(src / "release" / "payload" / f, f + "\n");
    return pack(archive, {"release"});
  }

  // Two bundles installing /usr/bin/kelvm: "good" and "evil" (paths).
  std::pair<std::string, std::string> good_and_evil_bundles() {
    write_file(src / "release/manifest.json", kNoVersion);
    write_file(src / "release/payload/usr/bin/kelvm", "good\n");
    std::string good = pack("good.tgz", {"release"});
    write_file(src / "release/payload/usr/bin/kelvm", "evil\n");
    return {std::move(good), pack("evil.tgz", {"release"})};
  }

  std::optional<EngineRun> install(std::vector<std::string> options) {
    std::vector<std::string> words = {"update", "install-bundle"};
    words.insert(words.end(), options.begin(), options.end());
    RunSpec spec = systemd.spec();
    spec.env.emplace_back("TMPDIR", tmp.string());
    spec.cwd = cwd;
    spec.path_prepend.insert(spec.path_prepend.begin(), path_prepend.begin(), path_prepend.end());
    return host.run_engine(words, spec);
  }

  // Where the engine runs, and directories put first on its PATH.
  std::optional<std::string> cwd;
  std::vector<std::string> path_prepend;

  // Nothing written to any of the host's places, no unit reload, no
  // directory left in TMPDIR.
  void expect_host_untouched() const {
    for (const char* place : {"/opt", "/etc", "/usr/bin", "/usr/share", "/lib/systemd/system"}) {
      const fs::path layer = host.upper(place);
      EXPECT_TRUE(!fs::exists(layer) || fs::is_empty(layer)) << place;
    }
    EXPECT_TRUE(systemd.calls().empty());
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // A wrapper first on PATH that logs each call's words, one line each
  // joined by "|", to <dir>/<name>.log and then runs the real program.
  void log_calls_of(const std::string& name, const std::string& real) {
    const fs::path bin = dir / "bin";
    write_file(bin / name, "#!/bin/sh\n(IFS='|'; echo \"$*\") >>" +
                               (dir / (name + ".log")).string() + "\nexec " + real + " \"$@\"\n");
    fs::permissions(bin / name, fs::perms::owner_all);
    path_prepend.push_back(bin.string());
  }

  // A wrapper first on PATH that makes the shell words `move` once, the
  // moment rsync is first started (after every check of the engine), and
  // then runs the real rsync with `extra` words before the engine's own.
  // Returns the file that then holds the exit status of the move.
  std::string move_as_rsync_starts(const std::string& move, const std::string& extra = "") {
    const fs::path bin = dir / "bin";
    const std::string moved = (dir / "moved").string();
    write_file(bin / "rsync", "#!/bin/sh\n[ -e " + moved + " ] || { " + move + "; echo $? >" +
                                  moved + "; }\nexec /usr/bin/rsync " + extra + " \"$@\"\n");
    fs::permissions(bin / "rsync", fs::perms::owner_all);
    path_prepend.push_back(bin.string());
    return moved;
  }

  TempDir dir;
  PrivateHost host{dir.path()};
  fs::path src = dir / "src";
  fs::path tmp = dir / "tmp";
  SystemdDouble systemd{dir.path()};
};

std::string sha256_of(const std::string& path) {
  const auto r = run_capture(Command("sha256sum", {path}), "x");
  return r.ok() ? split(r->stdout_bytes, ' ').front() : "";
}

TEST_F(BundleInstall, CopiesPayloadReloadsUnitsAndRecordsTheVersion) {
  write_file(src / "release" / "manifest.json",
             R"({"package_kind":"platform-bundle","version":"  2.3.0 ","notes":{"b":1,"a":2.5}})");
  write_file(src / "release" / "payload" / "opt/kelvmanager/app/main.py", "print(1)\n");
  write_file(src / "release" / "payload" / "opt/kelvmanager/app/pkg/mod.py", "x = 1\n");
  fs::create_symlink("main.py", src / "release" / "payload" / "opt/kelvmanager/app/entry.py");
  write_file(src / "release" / "payload" / "usr/bin/kelvm", "#!/bin/sh\n");
  write_file(src / "release" / "payload" / "lib/systemd/system/kelvmanager.service", "[Unit]\n");
  const std::string bundle = pack("release.tar.gz", {"release"});
  // What the host had before: a stale application file and the env file.
  write_file(host.upper("/opt/kelvmanager/app/stale.py"), "old\n");
  write_file(host.upper("/opt/kelvmanager/app/old/pkg/stale.py"), "old\n");
  write_file(host.upper(kEnvFile), "A=1\nkelvManager_PLATFORM_VERSION=1.0\n# keep\nB=2\n");
  ASSERT_EQ(::chmod(host.upper(kEnvFile).c_str(), 0640), 0);
  ASSERT_EQ(::chown(host.upper(kEnvFile).c_str(), 0, 4242), 0);

  const std::string digest = sha256_of(bundle);
  INSTALL_OR_SKIP(run, {"--path", bundle, "--sha256", digest});
  ASSERT_TRUE(run.ok()) << run.out << run.err;

  const Json& data = run.data();
  EXPECT_EQ(data["action"], "install-bundle");
  EXPECT_EQ(data["dry_run"], false);
  EXPECT_EQ(data["installed"], true);
  EXPECT_EQ(data["path"], bundle);
  EXPECT_EQ(data["sha256_actual"], digest);
  EXPECT_EQ(data["sha256_expected"], digest);
  EXPECT_EQ(data["size_bytes"], fs::file_size(bundle));
  EXPECT_EQ(data["manifest"]["version"], "  2.3.0 ");
  // The manifest comes back whole, its keys sorted like every object.
  EXPECT_NE(run.out.find(R"("notes":{"a":2.5,"b":1})"), std::string::npos) << run.out;

  const Json& ops = data["operations"];
  ASSERT_EQ(ops.size(), 4u) << ops.dump();
  const struct {
    const char* row;
    bool remove_extra;
  } rows[] = {{"opt/kelvmanager/app", true}, {"usr/bin", false}, {"lib/systemd/system", false}};
  const std::string work = ops[0]["source"].get<std::string>().substr(
      0, ops[0]["source"].get<std::string>().find("/release/payload/"));
  EXPECT_EQ(work.rfind(tmp.string() + "/kelvmanager-update-bundle-", 0), 0u) << work;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i]["action"], "rsync");
    EXPECT_EQ(ops[i]["delete"], rows[i].remove_extra);
    EXPECT_EQ(ops[i]["exit_code"], 0);
    EXPECT_EQ(ops[i]["source"], work + "/release/payload/" + rows[i].row);
    EXPECT_EQ(ops[i]["target"], std::string("/") + rows[i].row);
    EXPECT_EQ(ops[i]["stderr"], "");
  }
  EXPECT_EQ(ops[3],
            Json({{"action", "daemon-reload"}, {"exit_code", 0}, {"stderr", ""}, {"stdout", ""}}));

  // The files really arrived, contents into the targets, links as links, the
  // stale file removed (--delete on the application row).
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/app/main.py")), "print(1)\n");
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/app/pkg/mod.py")), "x = 1\n");
  EXPECT_EQ(fs::read_symlink(host.upper("/opt/kelvmanager/app/entry.py")), "main.py");
  EXPECT_FALSE(fs::exists(host.upper("/opt/kelvmanager/app/stale.py")));
  EXPECT_FALSE(fs::exists(host.upper("/opt/kelvmanager/app/old")));
  EXPECT_FALSE(fs::exists(host.upper("/opt/kelvmanager/app/app")));
  EXPECT_EQ(read_file(host.upper("/usr/bin/kelvm")), "#!/bin/sh\n");
  EXPECT_EQ(read_file(host.upper("/lib/systemd/system/kelvmanager.service")), "[Unit]\n");

  // One reload, after the unit file was in place.
  const auto calls = systemd.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json({"daemon-reload"}));
  const Json state = systemd.kept();
  const Json& seen = state["reloads"][0]["unit_files"];
  EXPECT_NE(std::find(seen.begin(), seen.end(), "kelvmanager.service"), seen.end());

  // The version, trimmed, in place of the old line; mode and group kept.
  EXPECT_EQ(read_file(host.upper(kEnvFile)),
            "A=1\nkelvManager_PLATFORM_VERSION=2.3.0\n# keep\nB=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.upper(kEnvFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_FALSE(fs::exists(host.upper(std::string(kEnvFile) + ".tmp")));
  EXPECT_TRUE(fs::is_empty(tmp));
}

struct EscapeCase {
  const char* name;
  // Sets up dir/src/release (manifest and payload included) with the link.
  void (*make)(const fs::path& src, const fs::path& outside);
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

void payload_with(const fs::path& src) {
  write_file(src / "release" / "manifest.json", kManifest);
  write_file(src / "release" / "payload" / "opt/kelvmanager/bin/tool", "t\n");
}

class LinkEscape : public BundleInstall, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LinkEscape, RefusedBeforeAnythingIsCopied) {
  const fs::path outside = dir / "outside";
  write_file(outside / "manifest.json", kManifest);
  write_file(outside / "usr/bin/evil", "e\n");
  write_file(outside / "payload/usr/bin/evil", "e\n");
  GetParam().make(src, outside);
  const std::string bundle = pack("release.tgz", {"release"});
  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), "unsafe_bundle_path") << run.out;
  EXPECT_EQ(run.error_message(), "bundle contains unsafe archive paths");
  expect_host_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkEscape,
    ::testing::Values(
        // Small directories outside the bundle: without the check their
        // files would land on the host and the test would see them.
        EscapeCase{"payload_usr_bin_outside",
                   [](const fs::path& s, const fs::path& o) {
                     payload_with(s);
                     fs::create_directories(s / "release/payload/usr");
                     fs::create_directory_symlink(o / "usr/bin", s / "release/payload/usr/bin");
                   }},
        EscapeCase{"payload_usr_outside",
                   [](const fs::path& s, const fs::path& o) {
                     payload_with(s);
                     fs::create_directory_symlink(o / "usr", s / "release/payload/usr");
                   }},
        EscapeCase{"payload_directory_outside",
                   [](const fs::path& s, const fs::path& o) {
                     write_file(s / "release" / "manifest.json", kManifest);
                     fs::create_directory_symlink(o / "payload", s / "release/payload");
                   }},
        EscapeCase{"manifest_outside",
                   [](const fs::path& s, const fs::path& o) {
                     fs::create_directories(s / "release/payload/usr/bin");
                     write_file(s / "release/payload/usr/bin/x", "x\n");
                     fs::create_symlink(o / "manifest.json", s / "release/manifest.json");
                   }},
        EscapeCase{"bundle_root_outside",
                   [](const fs::path& s, const fs::path& o) {
                     fs::create_directories(s);
                     fs::create_directory_symlink(o, s / "release");
                   }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(BundleInstall, VersionThatWouldAddALineIsRefusedBeforeAnyCopy) {
  const std::string bundle =
      release("release.tar.gz",
              R"({"package_kind":"platform-bundle","version":"1.0\nLD_PRELOAD=/tmp/x.so"})",
              {"usr/bin/kelvm"});
  for (const bool dry : {true, false}) {
    std::vector<std::string> words = {"--path", bundle};
    if (dry) words.push_back("--dry-run");
    INSTALL_OR_SKIP(run, words);
    EXPECT_EQ(run.error_code(), "bundle_version_invalid");
    EXPECT_EQ(run.error_message(), "bundle version may hold only letters, digits and . _ + ~ : -");
  }
  expect_host_untouched();
}

TEST_F(BundleInstall, FailedThirdRowKeepsTheFirstTwo) {
  write_file(src / "release" / "manifest.json", kManifest);
  write_file(src / "release/payload/opt/kelvmanager/app/a.py", "a\n");
  write_file(src / "release/payload/opt/kelvmanager/python/p.py", "p\n");
  write_file(src / "release/payload/opt/kelvmanager/bin/tool", "t\n");
  write_file(src / "release/payload/usr/bin/kelvm", "k\n");
  const std::string bundle = pack("release.tar.gz", {"release"});
  // A non-empty directory where the third row brings a file: rsync (without
  // --delete) cannot make way for it.
  write_file(host.upper("/opt/kelvmanager/bin/tool/inner/file"), "old\n");
  write_file(host.upper(kEnvFile), "A=1\n");
  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), "bundle_copy_failed") << run.out;
  EXPECT_NE(run.error_message().find("tool"), std::string::npos) << run.error_message();
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/app/a.py")), "a\n");
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/python/p.py")), "p\n");
  EXPECT_FALSE(fs::exists(host.upper("/usr/bin/kelvm")));
  EXPECT_EQ(read_file(host.upper(kEnvFile)), "A=1\n");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(BundleInstall, DryRunPlansAndChangesNothing) {
  const std::string bundle =
      release("BUNDLE.TGZ", kManifest,
              {"opt/kelvmanager/python/p.py", "usr/share/applications/kelvm.desktop",
               "usr/share/icons/hicolor/k.png", "opt/kelvmanager/app/a.py"});
  INSTALL_OR_SKIP(run, {"--path", bundle, "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["dry_run"], true);
  EXPECT_EQ(run.data()["installed"], false);
  EXPECT_EQ(run.data()["sha256_actual"], nullptr);
  EXPECT_EQ(run.data()["sha256_expected"], nullptr);
  const Json& ops = run.data()["operations"];
  ASSERT_EQ(ops.size(), 4u);
  const char* targets[] = {"/opt/kelvmanager/app", "/opt/kelvmanager/python",
                           "/usr/share/applications", "/usr/share/icons"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ops[i].size(), 3u);
    EXPECT_EQ(ops[i]["target"], targets[i]);
    EXPECT_EQ(ops[i]["delete"], i < 2);
    EXPECT_TRUE(ends_with(ops[i]["source"].get<std::string>(),
                          std::string("/release/payload") + targets[i]));
  }
  expect_host_untouched();
}

TEST_F(BundleInstall, OnlyUnitFilesCopiesThemAndReloads) {
  const std::string bundle =
      release("r.tgz", R"({"kind":"platform-bundle"})", {"lib/systemd/system/kelvm.service"});
  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  const Json& ops = run.data()["operations"];
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["target"], "/lib/systemd/system");
  EXPECT_EQ(ops[1]["action"], "daemon-reload");
  EXPECT_TRUE(fs::exists(host.upper("/lib/systemd/system/kelvm.service")));
  // No version: the environment file is not written.
  EXPECT_FALSE(fs::exists(host.upper(kEnvFile)));
}

TEST_F(BundleInstall, OnlyTheApplicationNoReloadAndNoVersionForANumber) {
  write_file(src / "release/manifest.json", R"({"package_kind":"platform-bundle","version":7})");
  write_file(src / "release/payload/opt/kelvmanager/app/a.py", "a\n");
  write_file(src / "release/payload/usr/bin", "a file, not a directory\n");
  const std::string bundle = pack("r.tgz", {"release"});
  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  const Json& ops = run.data()["operations"];
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["target"], "/opt/kelvmanager/app");
  EXPECT_EQ(ops[0]["delete"], true);
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/app/a.py")), "a\n");
  EXPECT_TRUE(systemd.calls().empty());
  EXPECT_FALSE(fs::exists(host.upper(kEnvFile)));
  const fs::path bin = host.upper("/usr/bin");
  EXPECT_TRUE(!fs::exists(bin) || fs::is_empty(bin));
}

TEST_F(BundleInstall, BlankVersionWritesNothing) {
  const std::string bundle =
      release("r.tgz", R"({"package_kind":"platform-bundle","version":"  "})", {"usr/bin/k"});
  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(host.upper("/usr/bin/k")), "usr/bin/k\n");
  EXPECT_FALSE(fs::exists(host.upper(kEnvFile)));
}

TEST_F(BundleInstall, FailedUnitReloadLeavesTheCopiesAndTheEnvFileAlone) {
  systemd.scenario(R"({"systemctl": {"daemon-reload": {"exit": 1, "stderr": "Access denied\n"}}})");
  const std::string bundle = release("r.tgz", kManifest, {"lib/systemd/system/kelvm.service"});
  write_file(host.upper(kEnvFile), "A=1\n");
  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), "systemd_daemon_reload_failed");
  EXPECT_EQ(run.error_message(), "Access denied");
  EXPECT_TRUE(fs::exists(host.upper("/lib/systemd/system/kelvm.service")));
  EXPECT_EQ(read_file(host.upper(kEnvFile)), "A=1\n");
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Bundles refused before any copy, each built by a small recipe.
class BundleRefusal;

struct RefusalCase {
  const char* name;
  std::string (*make)(BundleRefusal& b);
  const char* code;
  const char* message;  // nullptr: not compared
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class BundleRefusal : public BundleInstall, public ::testing::WithParamInterface<RefusalCase> {
 public:
  using BundleInstall::pack;
  using BundleInstall::release;
  fs::path src_dir() const { return src; }
  fs::path test_dir() const { return dir.path(); }
};

TEST_P(BundleRefusal, FailsWithItsCodeAndTouchesNothing) {
  const std::string bundle = GetParam().make(*this);
  if (bundle.empty()) GTEST_SKIP() << "cannot make a device node here";
  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), GetParam().code) << run.out;
  if (GetParam().message != nullptr) {
    EXPECT_EQ(run.error_message(), GetParam().message);
  }
  expect_host_untouched();
  EXPECT_FALSE(fs::exists(dir / "victim" / "x"));
}

constexpr const char* kUnsafe = "bundle contains unsafe archive paths";

// A bundle whose payload also holds the node `node` made by mknod (mode
// including its type); empty when it cannot be made here.
std::string with_node(BundleRefusal& b, const std::string& node, mode_t mode, dev_t device = 0) {
  write_file(b.src_dir() / "release/manifest.json", kManifest);
  write_file(b.src_dir() / "release/payload/usr/bin/k", "k\n");
  write_file(b.src_dir() / "release/payload/opt/kelvmanager/app/a.py", "a\n");
  const fs::path at = b.src_dir() / "release" / node;
  fs::create_directories(at.parent_path());
  if (::mknod(at.c_str(), mode, device) != 0) return "";
  return b.pack("nodes.tgz", {"release"});
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleRefusal,
    ::testing::Values(
        RefusalCase{"archived_as_dot",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "manifest.json", kManifest);
                      write_file(b.src_dir() / "payload/usr/bin/k", "k\n");
                      return b.pack("dot.tgz", {"."});
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{"parent_member",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "manifest.json", kManifest);
                      write_file(b.src_dir() / "x", "x\n");
                      fs::create_directories(b.src_dir() / "payload");
                      return b.pack("p.tgz", {"manifest.json", "payload/../x"}, {"-P"});
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{"absolute_member",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "manifest.json", kManifest);
                      return b.pack("a.tgz",
                                    {"manifest.json", (b.src_dir() / "manifest.json").string()},
                                    {"-P"});
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{"member_through_an_archived_link",
                    [](BundleRefusal& b) {
                      // "a" links out of the directory and "a/x" would be
                      // written through it: tar itself refuses.
                      write_file(b.test_dir() / "victim" / "keep", "k\n");
                      const std::string out = (b.test_dir() / "l.tgz").string();
                      const auto r = run_capture(
                          Command("sh", {"-c",
                                         "set -e; cd \"$0\"; mkdir -p src src2/a; "
                                         "ln -s \"$0/victim\" src/a; echo x > src2/a/x; "
                                         "tar -cf l.tar -C src a; tar -rf l.tar -C src2 a/x; "
                                         "gzip -c l.tar > \"$1\"",
                                         b.test_dir().string(), out}),
                          "x");
                      EXPECT_TRUE(r.ok() && r->success());
                      return out;
                    },
                    "bundle_extract_failed", nullptr},
        RefusalCase{"device_node_in_a_row",
                    [](BundleRefusal& b) {
                      return with_node(b, "payload/usr/bin/mem", S_IFCHR | 0666, makedev(1, 1));
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{"fifo_in_a_row",
                    [](BundleRefusal& b) {
                      return with_node(b, "payload/opt/kelvmanager/app/sub/pipe", S_IFIFO | 0644);
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{
            "fifo_elsewhere_in_the_payload",
            [](BundleRefusal& b) { return with_node(b, "payload/var/pipe", S_IFIFO | 0644); },
            "unsafe_bundle_path", kUnsafe},
        RefusalCase{"fifo_behind_a_row_linked_inside_the_bundle",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "release/manifest.json", kManifest);
                      write_file(b.src_dir() / "release/icons/k.png", "png\n");
                      if (::mkfifo((b.src_dir() / "release/icons/pipe").c_str(), 0644) != 0) {
                        return std::string();
                      }
                      fs::create_directories(b.src_dir() / "release/payload/usr/share");
                      fs::create_directory_symlink("../../../icons",
                                                   b.src_dir() / "release/payload/usr/share/icons");
                      return b.pack("linked.tgz", {"release"});
                    },
                    "unsafe_bundle_path", kUnsafe},
        RefusalCase{"not_gzip",
                    [](BundleRefusal& b) {
                      write_file(b.test_dir() / "plain.tgz", "not an archive\n");
                      return (b.test_dir() / "plain.tgz").string();
                    },
                    "bundle_list_failed", nullptr},
        RefusalCase{
            "wrong_name",
            [](BundleRefusal& b) { return b.release("bundle.tgz.part", kManifest, {"usr/bin/k"}); },
            "unsupported_update_bundle", "platform bundle updates must be tar.gz or .tgz packages"},
        RefusalCase{"two_sub_directory_manifests",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "a/manifest.json", kManifest);
                      write_file(b.src_dir() / "b/manifest.json", kManifest);
                      write_file(b.src_dir() / "a/payload/usr/bin/k", "k\n");
                      return b.pack("two.tgz", {"a", "b"});
                    },
                    "bundle_manifest_missing", "bundle must contain exactly one manifest.json"},
        RefusalCase{"manifest_not_json",
                    [](BundleRefusal& b) {
                      return b.release("r.tgz", R"({"package_kind":"platform-bundle"} x)",
                                       {"usr/bin/k"});
                    },
                    "bundle_manifest_invalid", nullptr},
        RefusalCase{"package_kind_wins_over_kind",
                    [](BundleRefusal& b) {
                      return b.release("r.tgz",
                                       R"({"package_kind":"other","kind":"platform-bundle"})",
                                       {"usr/bin/k"});
                    },
                    "bundle_kind_invalid", "bundle package_kind must be platform-bundle"},
        RefusalCase{"manifest_not_an_object",
                    [](BundleRefusal& b) {
                      return b.release("r.tgz", R"(["platform-bundle"])", {"usr/bin/k"});
                    },
                    "bundle_kind_invalid", nullptr},
        RefusalCase{"no_payload",
                    [](BundleRefusal& b) {
                      write_file(b.src_dir() / "release/manifest.json", kManifest);
                      return b.pack("r.tgz", {"release"});
                    },
                    "bundle_payload_missing", "bundle payload directory is required"},
        RefusalCase{"payload_without_rows",
                    [](BundleRefusal& b) {
                      return b.release("r.tgz", kManifest, {"etc/passwd", "opt/other/x"});
                    },
                    "bundle_payload_empty",
                    "bundle does not contain installable payload directories"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(BundleInstall, HostDirectoriesKeepTheirModeAndOwnerEntriesTakeTheBundles) {
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/bin/kelvm", "k\n");
  write_file(src / "release/payload/opt/kelvmanager/bin/sub/tool", "t\n");
  ASSERT_EQ(::chmod((src / "release/payload/usr/bin").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((src / "release/payload/opt/kelvmanager/bin").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((src / "release/payload/opt/kelvmanager/bin/sub").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((src / "release/payload/opt/kelvmanager/bin/sub/tool").c_str(), 0700), 0);
  const std::string bundle = pack("r.tgz", {"release"});
  // The host's directories as they were: /usr/bin 0755 root, and an
  // application directory of root's and another group, 0750 (one of another
  // owner is refused: see PlantedHostLink).
  ASSERT_EQ(::chmod(host.upper("/usr/bin").c_str(), 0755), 0);
  const fs::path app_bin = host.upper("/opt/kelvmanager/bin");
  fs::create_directories(app_bin);
  ASSERT_EQ(::chown(app_bin.c_str(), 0, 4322), 0);
  ASSERT_EQ(::chmod(app_bin.c_str(), 0750), 0);
  struct stat before {};
  ASSERT_EQ(::stat(host.upper("/usr/bin").c_str(), &before), 0);

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(host.upper("/usr/bin/kelvm")), "k\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.upper("/usr/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  ASSERT_EQ(::stat(app_bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4322u);
  // Below the target, the bundle's modes.
  ASSERT_EQ(::stat((app_bin / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat((app_bin / "sub/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(BundleInstall, ExistingHostDirectoriesKeepTheirModeAndOwnerAtEveryDepth) {
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/share/icons/kelvm-theme/apps/new/kelvm.png", "png\n");
  // Built with a loose umask: every directory of the bundle is 0777.
  for (const char* dir_in_bundle :
       {"usr/share/icons", "usr/share/icons/kelvm-theme", "usr/share/icons/kelvm-theme/apps"}) {
    ASSERT_EQ(::chmod((src / "release/payload" / dir_in_bundle).c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod((src / "release/payload/usr/share/icons/kelvm-theme/apps/new").c_str(), 0711),
            0);
  const std::string bundle = pack("r.tgz", {"release"});
  // The host has the theme and its apps directory, each its own way.
  const fs::path theme = host.upper("/usr/share/icons") / "kelvm-theme";
  fs::create_directories(theme / "apps");
  ASSERT_EQ(::chown(theme.c_str(), 0, 4322), 0);
  ASSERT_EQ(::chmod(theme.c_str(), 0755), 0);
  ASSERT_EQ(::chown((theme / "apps").c_str(), 0, 4324), 0);
  ASSERT_EQ(::chmod((theme / "apps").c_str(), 0750), 0);

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(theme / "apps/new/kelvm.png"), "png\n");
  struct Expected {
    fs::path path;
    unsigned mode;
    uid_t uid;
    gid_t gid;
  };
  for (const auto& e :
       {Expected{theme, 0755, 0, 4322}, Expected{theme / "apps", 0750, 0, 4324},
        // New on the host: the bundle's mode.
        Expected{theme / "apps/new", 0711, ::geteuid(), ::getegid()}}) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
  }
}

struct LinkedHostCase {
  const char* name;
  const char* bundle_dir;  // under payload/, the same path on the host
  const char* link;        // on the host: a link to `link_to`
  const char* link_to;
  const char* chained;     // when set, `link_to` is itself a link to this
  const char* real;        // the real directory the host path leads to
  const char* file;        // where the bundle's apps/kelvm.png lands
};

void PrintTo(const LinkedHostCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkedHostDirectory : public BundleInstall,
                            public ::testing::WithParamInterface<LinkedHostCase> {};

// A host directory reached through a symbolic link stays so: the bundle's
// files land in the link's target, which keeps its mode, owner and group,
// wherever the link lies on the way, and what the host keeps there, which
// the bundle does not bring, stays (even in a row that removes extra files:
// the link's target is not the row target's own).
TEST_P(LinkedHostDirectory, KeepsTheLinkAndTheTargetsModeAndOwner) {
  const LinkedHostCase& c = GetParam();
  const fs::path in_bundle = src / "release/payload" / c.bundle_dir;
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(in_bundle / "apps/kelvm.png", "png\n");
  // Built with a loose umask: every directory of the bundle is 0777.
  for (fs::path d = in_bundle / "apps"; d != src / "release/payload"; d = d.parent_path()) {
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0) << d;
  }
  const std::string bundle = pack("r.tgz", {"release"});
  const fs::path real = host.upper(c.real);
  fs::create_directories(real);
  ASSERT_EQ(::chown(real.c_str(), 0, 4322), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0750), 0);
  write_file(real / "precious.db", "host's\n");
  write_file(real / "apps/precious.db", "host's\n");
  fs::create_directories(host.upper(c.link).parent_path());
  fs::create_directory_symlink(c.link_to, host.upper(c.link));
  if (c.chained != nullptr) {
    fs::create_directories(host.upper(c.link_to).parent_path());
    fs::create_directory_symlink(c.chained, host.upper(c.link_to));
  }

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  ASSERT_TRUE(fs::is_symlink(host.upper(c.link))) << "replaced by a directory";
  EXPECT_EQ(fs::read_symlink(host.upper(c.link)), c.link_to);
  EXPECT_EQ(read_file(host.upper(c.file)), "png\n");
  EXPECT_EQ(read_file(real / "precious.db"), "host's\n");
  EXPECT_EQ(read_file(real / "apps/precious.db"), "host's\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedHostDirectory,
    ::testing::Values(
        LinkedHostCase{"inside_a_target", "usr/share/icons/kelvm-theme",
                       "/usr/share/icons/kelvm-theme", "/opt/themes/kelvm", nullptr,
                       "/opt/themes/kelvm", "/opt/themes/kelvm/apps/kelvm.png"},
        LinkedHostCase{"a_link_to_a_link", "usr/share/icons/kelvm-theme",
                       "/usr/share/icons/kelvm-theme", "/opt/themes/current", "/opt/themes/kelvm",
                       "/opt/themes/kelvm", "/opt/themes/kelvm/apps/kelvm.png"},
        LinkedHostCase{"relative_and_deeper", "usr/share/icons/kelvm-theme/apps",
                       "/usr/share/icons/kelvm-theme/apps", "../../../../opt/theme-apps", nullptr,
                       "/opt/theme-apps", "/opt/theme-apps/apps/kelvm.png"},
        LinkedHostCase{"in_a_row_that_deletes", "opt/kelvmanager/app/static",
                       "/opt/kelvmanager/app/static", "/opt/static", nullptr, "/opt/static",
                       "/opt/static/apps/kelvm.png"},
        LinkedHostCase{"deeper_in_a_row_that_deletes", "opt/kelvmanager/app/web/static",
                       "/opt/kelvmanager/app/web/static", "/opt/data", nullptr, "/opt/data",
                       "/opt/data/apps/kelvm.png"},
        LinkedHostCase{"a_link_to_a_link_in_a_row_that_deletes", "opt/kelvmanager/python/data",
                       "/opt/kelvmanager/python/data", "/opt/data-current", "/opt/data",
                       "/opt/data", "/opt/data/apps/kelvm.png"},
        LinkedHostCase{"the_target_itself", "opt/kelvmanager/bin", "/opt/kelvmanager/bin",
                       "/opt/bin-real", nullptr, "/opt/bin-real", "/opt/bin-real/apps/kelvm.png"},
        LinkedHostCase{"above_the_target", "opt/kelvmanager/bin", "/opt/kelvmanager", "/opt/km",
                       nullptr, "/opt/km/bin", "/opt/km/bin/apps/kelvm.png"},
        LinkedHostCase{"a_name_with_wildcards", "usr/share/icons/kelvm[*]?\\theme",
                       "/usr/share/icons/kelvm[*]?\\theme", "/opt/themes/kelvm", nullptr,
                       "/opt/themes/kelvm", "/opt/themes/kelvm/apps/kelvm.png"},
        LinkedHostCase{"a_name_with_a_backslash", "usr/share/icons/kelvm\\theme",
                       "/usr/share/icons/kelvm\\theme", "/opt/themes/kelvm", nullptr,
                       "/opt/themes/kelvm", "/opt/themes/kelvm/apps/kelvm.png"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct UntrustedLinkCase {
  const char* name;
  uid_t link_owner;     // of /usr/share/icons/kelvm-theme -> /opt/themes/kelvm
  unsigned links_dir;   // the mode of the directory holding that link
  uid_t chained_owner;  // when not 0: the link leads on through /opt/themes/current, its owner's
  const char* named;    // the path the message names
};

void PrintTo(const UntrustedLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class UntrustedHostLink : public BundleInstall,
                          public ::testing::WithParamInterface<UntrustedLinkCase> {};

// A link that another user could have made or could change is not followed:
// the copy fails before rsync runs, and nothing lands where it leads.
TEST_P(UntrustedHostLink, IsNotFollowed) {
  const UntrustedLinkCase& c = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/share/icons/kelvm-theme/apps/kelvm.png", "png\n");
  const std::string bundle = pack("r.tgz", {"release"});
  const fs::path icons = host.upper("/usr/share/icons");
  fs::create_directories(icons);
  fs::create_directories(host.upper("/opt/themes/kelvm"));
  const fs::path link = icons / "kelvm-theme";
  fs::create_directory_symlink(c.chained_owner != 0 ? "/opt/themes/current" : "/opt/themes/kelvm",
                               link);
  ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  if (c.chained_owner != 0) {
    const fs::path chained = host.upper("/opt/themes/current");
    fs::create_directory_symlink("/opt/themes/kelvm", chained);
    ASSERT_EQ(::lchown(chained.c_str(), c.chained_owner, c.chained_owner), 0);
  }
  ASSERT_EQ(::chmod(icons.c_str(), c.links_dir), 0);

  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), "bundle_copy_failed") << run.out;
  EXPECT_NE(run.error_message().find(c.named), std::string::npos)
      << run.error_message();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_empty(host.upper("/opt/themes/kelvm")));
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(
    Links, UntrustedHostLink,
    ::testing::Values(
        UntrustedLinkCase{"another_users_link", 4321, 0755, 0, "/usr/share/icons/kelvm-theme"},
        // The target itself: anyone could put a link there.
        UntrustedLinkCase{"in_a_directory_anyone_may_change", 0, 0777, 0,
                          "/usr/share/icons could be changed by another user"},
        UntrustedLinkCase{"leading_on_through_another_users_link", 0, 0755, 4321,
                          "/usr/share/icons/kelvm-theme is reached through a symbolic link that "
                          "another user could change (/opt/themes/current, owned by user 4321)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Host layouts, each with a move made the moment rsync starts a copy (after
// every check of the engine): a link put or swapped in somewhere on the way.
// Every case runs with the real rsync and with one that follows every link
// it meets (-K --insecure-links, as rsync did before it refused them
// itself): the engine's own checks keep the copy where it was checked
// whichever rsync runs. /etc/victim (root's, 0700, holding keep.conf) is
// where each planted link leads; it is never written, its mode never
// changed, nothing in it deleted.
struct PlantedLinkCase {
  const char* name;
  std::vector<const char*> payload;  // files under payload/, each holding "new\n"
  // Sets up the host (paths as the engine sees them; made through upper()).
  void (*layout)(const PrivateHost& host);
  const char* move;      // shell words run once, right before rsync runs
  const char* code;      // null: the run succeeds
  const char* named;     // with a code: a path the message names
  const char* landed;    // without a code: where payload[0] lands
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) {
  *os << c.name;
}

struct RsyncKind {
  const char* name;
  const char* extra;  // words before the engine's own
};

void PrintTo(const RsyncKind& k, std::ostream* os) {
  *os << k.name;
}

class PlantedHostLink
    : public BundleInstall,
      public ::testing::WithParamInterface<std::tuple<PlantedLinkCase, RsyncKind>> {};

// A directory the engine makes for a case, with its owner and mode.
void make_host_dir(const PrivateHost& host, const std::string& path, uid_t owner, mode_t mode) {
  const fs::path real = host.upper(path);
  fs::create_directories(real);
  ASSERT_EQ(::chown(real.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(real.c_str(), mode), 0) << path;
}

void make_host_link(const PrivateHost& host, const std::string& path, const std::string& to,
                    uid_t owner) {
  const fs::path at = host.upper(path);
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(to, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << path;
}

constexpr uid_t kOther = 4321;

TEST_P(PlantedHostLink, NothingLandsWhereTheLinkLeads) {
  const auto& [c, rsync] = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  for (const char* file : c.payload) write_file(src / "release/payload" / file, "new\n");
  const std::string bundle = pack("r.tgz", {"release"});
  write_file(host.upper("/etc/victim/keep.conf"), "keep\n");
  ASSERT_EQ(::chmod(host.upper("/etc/victim").c_str(), 0700), 0);
  c.layout(host);
  const std::string moved = move_as_rsync_starts(c.move, rsync.extra);

  INSTALL_OR_SKIP(run, {"--path", bundle});
  if (fs::exists(moved)) {
    EXPECT_EQ(read_file(moved), "0\n") << "the move failed";
  }
  std::vector<std::string> victim;
  for (const auto& entry : fs::directory_iterator(host.upper("/etc/victim"))) {
    victim.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(victim, std::vector<std::string>{"keep.conf"}) << run.out;
  EXPECT_EQ(read_file(host.upper("/etc/victim/keep.conf")), "keep\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.upper("/etc/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  if (c.code != nullptr) {
    EXPECT_EQ(run.error_code(), c.code) << run.out;
    EXPECT_NE(run.error_message().find(c.named), std::string::npos) << run.error_message();
  } else {
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(read_file(host.upper(c.landed)), "new\n") << run.out;
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedHostLink,
    ::testing::Combine(
        ::testing::Values(
            // The service user's directory, reached through root's link in
            // the application directory (a row that deletes).
            PlantedLinkCase{"in_another_users_linked_directory",
                            {"opt/kelvmanager/app/static/apps/kelvm.png",
                             "opt/kelvmanager/app/main.py"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/static", kOther, 0755);
                              make_host_link(h, "/opt/kelvmanager/app/static", "/opt/static", 0);
                            },
                            "ln -s /etc/victim /opt/static/apps && "
                            "chown -h 4321:4321 /opt/static/apps",
                            "bundle_copy_failed", "/opt/static", nullptr},
            // The row target itself is another user's link: nothing is
            // copied there, nothing deleted.
            PlantedLinkCase{"the_target_is_another_users_link",
                            {"opt/kelvmanager/app/main.py"},
                            [](const PrivateHost& h) {
                              make_host_link(h, "/opt/kelvmanager/app", "/etc/victim", kOther);
                            },
                            ":", "bundle_copy_failed", "/opt/kelvmanager/app", nullptr},
            PlantedLinkCase{"in_a_target_of_another_user",
                            {"opt/kelvmanager/bin/sub/tool"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/kelvmanager/bin", kOther, 0755);
                            },
                            "ln -s /etc/victim /opt/kelvmanager/bin/sub && "
                            "chown -h 4321:4321 /opt/kelvmanager/bin/sub",
                            "bundle_copy_failed", "/opt/kelvmanager/bin", nullptr},
            // The target swapped for a link in a parent another user owns.
            PlantedLinkCase{"the_target_in_a_parent_of_another_user",
                            {"opt/kelvmanager/bin/tool"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/kelvmanager", kOther, 0755);
                              make_host_dir(h, "/opt/kelvmanager/bin", 0, 0755);
                            },
                            "mv /opt/kelvmanager/bin /opt/kelvmanager/old && "
                            "ln -s /etc/victim /opt/kelvmanager/bin && "
                            "chown -h 4321:4321 /opt/kelvmanager/bin",
                            "bundle_copy_failed", "/opt/kelvmanager", nullptr},
            // A sticky directory anyone may add to: a name the bundle brings
            // is taken first.
            PlantedLinkCase{"a_new_name_in_a_target_anyone_may_add_to",
                            {"usr/share/icons/kelvm-theme/k.png"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/usr/share/icons", 0, 01777);
                            },
                            "ln -s /etc/victim /usr/share/icons/kelvm-theme && "
                            "chown -h 4321:4321 /usr/share/icons/kelvm-theme",
                            "bundle_copy_failed", "/usr/share/icons", nullptr},
            // A directory below the target, swapped for a link.
            PlantedLinkCase{"a_directory_swapped_for_a_link",
                            {"usr/share/icons/kelvm-theme/apps/k.png"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/usr/share/icons/kelvm-theme/apps", 0, 0755);
                              make_host_dir(h, "/usr/share/icons/kelvm-theme", 0, 0777);
                            },
                            "cd /usr/share/icons/kelvm-theme && mv apps apps.old && "
                            "ln -s /etc/victim apps && chown -h 4321:4321 apps",
                            "bundle_copy_failed", "/usr/share/icons/kelvm-theme", nullptr},
            // A directory rsync would remove (--delete), with all in it,
            // walking it by name.
            PlantedLinkCase{"in_a_directory_of_another_user_to_remove",
                            {"opt/kelvmanager/app/main.py"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/kelvmanager/app/var/cache", kOther, 0755);
                              make_host_dir(h, "/opt/kelvmanager/app/var", kOther, 0755);
                            },
                            "cd /opt/kelvmanager/app/var && mv cache cache.old && "
                            "ln -s /etc/victim cache && chown -h 4321:4321 cache",
                            "bundle_copy_failed", "/opt/kelvmanager/app/var", nullptr},
            // Root's own moves after the check: rsync writes into the
            // directory that was checked, wherever it now is.
            PlantedLinkCase{"the_target_swapped_for_a_link",
                            {"opt/kelvmanager/bin/tool"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/kelvmanager/bin", 0, 0755);
                            },
                            "mv /opt/kelvmanager/bin /opt/kelvmanager/checked && "
                            "ln -s /etc/victim /opt/kelvmanager/bin",
                            nullptr, nullptr, "/opt/kelvmanager/checked/tool"},
            PlantedLinkCase{"a_parent_swapped_for_a_link",
                            {"opt/kelvmanager/bin/tool"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/kelvmanager/bin", 0, 0755);
                            },
                            "mv /opt/kelvmanager /opt/checked && ln -s /etc/victim /opt/kelvmanager",
                            nullptr, nullptr, "/opt/checked/bin/tool"},
            PlantedLinkCase{"a_linked_target_swapped_for_another_link",
                            {"usr/share/icons/kelvm-theme/apps/k.png"},
                            [](const PrivateHost& h) {
                              make_host_dir(h, "/opt/themes/kelvm", 0, 0755);
                              make_host_link(h, "/usr/share/icons/kelvm-theme",
                                             "/opt/themes/kelvm", 0);
                            },
                            "mv /opt/themes/kelvm /opt/themes/checked && "
                            "ln -s /etc/victim /opt/themes/kelvm",
                            nullptr, nullptr, "/opt/themes/checked/apps/k.png"}),
        ::testing::Values(RsyncKind{"real_rsync", ""},
                          RsyncKind{"rsync_that_follows_links", "-K --insecure-links"})),
    [](const auto& case_info) {
      return std::string(std::get<0>(case_info.param).name) + "_" +
             std::get<1>(case_info.param).name;
    });

// Host layouts whose lookup stops before any rsync runs: the message says
// why, and nothing is made on the way.
struct StoppedLookupCase {
  const char* name;
  const char* payload;  // a file under payload/
  void (*layout)(const PrivateHost& host);
  const char* named;    // in the message
  const char* not_made;
};

void PrintTo(const StoppedLookupCase& c, std::ostream* os) {
  *os << c.name;
}

class StoppedHostLookup : public BundleInstall,
                          public ::testing::WithParamInterface<StoppedLookupCase> {};

TEST_P(StoppedHostLookup, SaysWhyAndMakesNothing) {
  const StoppedLookupCase& c = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload" / c.payload, "new\n");
  const std::string bundle = pack("r.tgz", {"release"});
  c.layout(host);

  INSTALL_OR_SKIP(run, {"--path", bundle});
  EXPECT_EQ(run.error_code(), "bundle_copy_failed") << run.out;
  EXPECT_NE(run.error_message().find(c.named), std::string::npos) << run.error_message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host.upper(c.not_made)))) << c.not_made;
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(
    Links, StoppedHostLookup,
    ::testing::Values(
        // Root's own links, leading round to each other.
        StoppedLookupCase{"a_loop_of_links",
                          "usr/share/icons/kelvm-theme/k.png",
                          [](const PrivateHost& h) {
                            make_host_link(h, "/usr/share/icons/kelvm-theme",
                                           "/usr/share/icons/kelvm-loop", 0);
                            make_host_link(h, "/usr/share/icons/kelvm-loop",
                                           "/usr/share/icons/kelvm-theme", 0);
                          },
                          "Too many levels of symbolic links", "/usr/share/icons/kelvm-theme/k.png"},
        // The target is missing in a directory another user owns: it is not
        // made there (they could move it away and put a link in its place).
        StoppedLookupCase{"a_target_to_make_in_another_users_directory",
                          "opt/kelvmanager/bin/tool",
                          [](const PrivateHost& h) {
                            make_host_dir(h, "/opt/kelvmanager", kOther, 0755);
                          },
                          "/opt/kelvmanager", "/opt/kelvmanager/bin"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Host directories open to a group, or to everyone, each where the copy
// writes into it, passes through it, or removes it (--delete). Group write
// is no other user's when the group is root's (0) or the engine's own; any
// other group, or everyone without the sticky bit, is refused and the
// message says which. A bundle built under umask 002 brings 0775
// directories: what one run makes of them the next run accepts.
struct WriteAccessCase {
  const char* name = nullptr;
  const char* payload = nullptr;   // a file under payload/
  const char* host_dir = nullptr;  // made on the host first with uid, gid and mode; or null
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  const char* acl = nullptr;       // then given to host_dir (setfacl -m); or null
  unsigned bundle_mode = 0775;     // of every directory of the bundle
  gid_t engine_gid = 0;            // the engine's effective group
  const char* message = nullptr;   // null: installs, and installs again with the same result
  // When it installs: a host directory and the mode and group it has after
  // each run; null: host_dir is gone (--delete).
  const char* after = nullptr;
  unsigned after_mode = 0;
  gid_t after_gid = 0;
};

void PrintTo(const WriteAccessCase& c, std::ostream* os) {
  *os << c.name;
}

class HostWriteAccess : public BundleInstall,
                        public ::testing::WithParamInterface<WriteAccessCase> {};

// The test's group for its scope, which the engine inherits: real and
// effective alike (a shell started with them apart, as on the way to the
// engine, drops the effective one).
class EngineGroupScope {
 public:
  explicit EngineGroupScope(gid_t gid) : real_(::getgid()), effective_(::getegid()) {
    switched_ = (gid == real_ && gid == effective_) || ::setregid(gid, gid) == 0;
  }
  ~EngineGroupScope() { (void)::setregid(real_, effective_); }
  EngineGroupScope(const EngineGroupScope&) = delete;
  EngineGroupScope& operator=(const EngineGroupScope&) = delete;
  bool switched() const { return switched_; }

 private:
  gid_t real_;
  gid_t effective_;
  bool switched_ = false;
};

// A result with each copy's source cut to its path in the bundle (the work
// directory differs from run to run).
Json without_work_dir(Json data) {
  for (Json& op : data["operations"]) {
    if (!op.contains("source")) continue;
    const std::string source = op["source"];
    op["source"] = source.substr(source.find("/release/payload/"));
  }
  return data;
}

TEST_P(HostWriteAccess, OnlyRootsAndTheEnginesGroupMayWrite) {
  const WriteAccessCase& c = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload" / c.payload, "new\n");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_directory()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), c.bundle_mode), 0) << entry.path();
    }
  }
  const std::string bundle = pack("r.tgz", {"release"});
  if (c.host_dir != nullptr) {
    const fs::path real = host.upper(c.host_dir);
    fs::create_directories(real);
    ASSERT_EQ(::chown(real.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.acl != nullptr) {
      const auto set = run_capture(Command("setfacl", {"-m", c.acl, real.string()}), "setfacl");
      if (!set.ok()) GTEST_SKIP() << "no setfacl: " << set.error().message;
      if (!set->success()) GTEST_SKIP() << "no ACLs here: " << set->stderr_bytes;
    }
  }
  const fs::path landed = host.upper("/" + std::string(c.payload));

  std::optional<Json> first;
  for (int round = 0; round < (c.message != nullptr ? 1 : 2); ++round) {
    std::optional<EngineRun> maybe;
    {
      const EngineGroupScope group(c.engine_gid);
      if (!group.switched()) {
        GTEST_SKIP() << "cannot run as group " << c.engine_gid;
      }
      maybe = install({"--path", bundle});
    }
    if (!maybe) GTEST_SKIP() << "no private mount namespace with overlays";
    const EngineRun& run = *maybe;
    EXPECT_TRUE(fs::is_empty(tmp));
    if (c.message != nullptr) {
      EXPECT_EQ(run.error_code(), "bundle_copy_failed") << run.out;
      EXPECT_EQ(run.error_message(), c.message);
      EXPECT_FALSE(fs::exists(landed));
      continue;
    }
    ASSERT_TRUE(run.ok()) << "round " << round << ": " << run.out;
    EXPECT_EQ(read_file(landed), "new\n");
    if (c.after != nullptr) {
      struct stat st {};
      ASSERT_EQ(::stat(host.upper(c.after).c_str(), &st), 0) << c.after;
      EXPECT_EQ(st.st_mode & 07777, c.after_mode) << "round " << round;
      EXPECT_EQ(st.st_gid, c.after_gid) << "round " << round;
      EXPECT_EQ(st.st_uid, 0u) << "round " << round;
    } else {
      EXPECT_FALSE(fs::exists(host.upper(c.host_dir))) << "round " << round;
    }
    if (!first) {
      first = without_work_dir(run.data());
    } else {
      EXPECT_EQ(without_work_dir(run.data()), *first);
    }
  }
}

constexpr gid_t kEngineGroup = 4330;
constexpr const char* kIcon = "usr/share/icons/kelvm-theme/apps/k.png";
constexpr const char* kTheme = "/usr/share/icons/kelvm-theme";

INSTANTIATE_TEST_SUITE_P(
    Modes, HostWriteAccess,
    ::testing::Values(
        // Nothing on the host: the first run makes the theme root's, of the
        // engine's group, 0775 as the bundle has it.
        WriteAccessCase{.name = "made_by_an_earlier_run",
                        .payload = kIcon,
                        .after = kTheme,
                        .after_mode = 0775},
        WriteAccessCase{.name = "made_by_an_earlier_run_of_the_engines_group",
                        .payload = kIcon,
                        .engine_gid = kEngineGroup,
                        .after = kTheme,
                        .after_mode = 0775,
                        .after_gid = kEngineGroup},
        // Written into: root's group is trusted, whatever the engine's.
        WriteAccessCase{.name = "written_into_by_roots_group",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0775,
                        .engine_gid = kEngineGroup,
                        .after = kTheme,
                        .after_mode = 0775},
        WriteAccessCase{.name = "written_into_by_another_group",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .gid = 1000,
                        .mode = 0775,
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (writable by group 1000)"},
        WriteAccessCase{.name = "written_into_by_everyone",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0777,
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (writable by everyone)"},
        // What an earlier run made of a bundle open to everyone (built
        // under umask 000, or a sticky tmp), the next one accepts: the
        // directory is closed to others while rsync writes there.
        WriteAccessCase{.name = "made_open_to_everyone_by_an_earlier_run",
                        .payload = kIcon,
                        .bundle_mode = 0777,
                        .after = kTheme,
                        .after_mode = 0777},
        WriteAccessCase{.name = "made_sticky_by_an_earlier_run",
                        .payload = "opt/kelvmanager/app/tmp/.keep",
                        .bundle_mode = 01777,
                        .after = "/opt/kelvmanager/app/tmp",
                        .after_mode = 01777},
        WriteAccessCase{.name = "written_into_by_everyone_as_the_bundle_brings_it",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0777,
                        .bundle_mode = 0777,
                        .after = kTheme,
                        .after_mode = 0777},
        WriteAccessCase{.name = "owned_by_another_user_open_to_everyone_as_the_bundle_brings_it",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .uid = 4242,
                        .mode = 0777,
                        .bundle_mode = 0777,
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (owned by user 4242)"},
        // Write through a named entry of an ACL is another user's, under
        // a mask that lets it write; root's and root's group's are not.
        WriteAccessCase{.name = "written_into_by_a_user_through_an_acl",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "u:4242:rwx",
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (writable by user 4242 through its ACL)"},
        WriteAccessCase{.name = "written_into_by_a_group_through_an_acl",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "g:4243:rwx",
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (writable by group 4243 through its ACL)"},
        WriteAccessCase{.name = "passed_through_by_a_user_through_an_acl",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .mode = 0755,
                        .acl = "u:4242:rwx",
                        .message = "host directory /opt/kelvmanager/bin is reached through a "
                                   "directory that another user could change (/opt/kelvmanager, "
                                   "writable by user 4242 through its ACL)"},
        WriteAccessCase{.name = "removed_by_a_user_through_an_acl",
                        .payload = "opt/kelvmanager/app/main.py",
                        .host_dir = "/opt/kelvmanager/app/var",
                        .mode = 0755,
                        .acl = "u:4242:rwx",
                        .message = "host directory /opt/kelvmanager/app/var could be changed by "
                                   "another user (writable by user 4242 through its ACL)"},
        WriteAccessCase{.name = "an_acl_entry_under_a_mask_without_write",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "u:4242:rwx,m:rx",
                        .after = kTheme,
                        .after_mode = 0755},
        // A directory the copy makes starts from the default ACL of the
        // one it is made in: a named entry there writes in it once its mode
        // lets its group write (as the next run would find). Refused before
        // anything is copied; one its group may not write is no other's.
        WriteAccessCase{.name = "made_below_a_default_acl_that_lets_a_user_write",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "d:u:4242:rwx",
                        .message = "host directory /usr/share/icons/kelvm-theme/apps could be "
                                   "changed by another user (writable by user 4242 through the "
                                   "default ACL of /usr/share/icons/kelvm-theme)"},
        WriteAccessCase{.name = "made_deeper_below_a_default_acl_that_lets_a_group_write",
                        .payload = "usr/share/icons/kelvm-theme/apps/48/k.png",
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "d:g:4243:rwx,d:m:rx",
                        .message = "host directory /usr/share/icons/kelvm-theme/apps could be "
                                   "changed by another user (writable by group 4243 through the "
                                   "default ACL of /usr/share/icons/kelvm-theme)"},
        WriteAccessCase{.name = "made_below_a_default_acl_closed_to_its_group",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "d:u:4242:rwx",
                        .bundle_mode = 0755,
                        .after = "/usr/share/icons/kelvm-theme/apps",
                        .after_mode = 0755},
        // The copy takes the mask's write away while it copies, and gives
        // it back.
        WriteAccessCase{.name = "written_into_by_roots_group_through_an_acl",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 0755,
                        .acl = "u:0:rwx,g:0:rwx",
                        .after = kTheme,
                        .after_mode = 0775},
        // Anyone may add a name where the copy adds its own.
        WriteAccessCase{.name = "written_into_sticky_by_everyone",
                        .payload = kIcon,
                        .host_dir = kTheme,
                        .mode = 01777,
                        .message = "host directory /usr/share/icons/kelvm-theme could be changed "
                                   "by another user (writable by everyone)"},
        // Passed through on the way to the target.
        WriteAccessCase{.name = "passed_through_by_roots_group",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .mode = 0775,
                        .engine_gid = kEngineGroup,
                        .after = "/opt/kelvmanager",
                        .after_mode = 0775},
        WriteAccessCase{.name = "passed_through_by_another_group",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .gid = 1000,
                        .mode = 0775,
                        .message = "host directory /opt/kelvmanager/bin is reached through a "
                                   "directory that another user could change (/opt/kelvmanager, "
                                   "writable by group 1000)"},
        WriteAccessCase{.name = "passed_through_by_everyone",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .mode = 0777,
                        .message = "host directory /opt/kelvmanager/bin is reached through a "
                                   "directory that another user could change (/opt/kelvmanager, "
                                   "writable by everyone)"},
        // Sticky: nobody else may move the engine's own entry.
        WriteAccessCase{.name = "passed_through_sticky_by_everyone",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .mode = 01777,
                        .after = "/opt/kelvmanager",
                        .after_mode = 01777},
        WriteAccessCase{.name = "passed_through_sticky_by_another_group",
                        .payload = "opt/kelvmanager/bin/tool",
                        .host_dir = "/opt/kelvmanager",
                        .gid = 1000,
                        .mode = 01775,
                        .after = "/opt/kelvmanager",
                        .after_mode = 01775,
                        .after_gid = 1000},
        // A tree rsync removes, walking it by name.
        WriteAccessCase{.name = "removed_by_roots_group",
                        .payload = "opt/kelvmanager/app/main.py",
                        .host_dir = "/opt/kelvmanager/app/var",
                        .mode = 0775,
                        .engine_gid = kEngineGroup},
        WriteAccessCase{.name = "removed_by_another_group",
                        .payload = "opt/kelvmanager/app/main.py",
                        .host_dir = "/opt/kelvmanager/app/var",
                        .gid = 1000,
                        .mode = 0775,
                        .message = "host directory /opt/kelvmanager/app/var could be changed by "
                                   "another user (writable by group 1000)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct CopyEndCase {
  const char* name;
  const char* after_rsync;  // shell words the rsync wrapper runs once the real one is done
  bool signalled;           // the engine is ended by the signal; else the row fails
};

void PrintTo(const CopyEndCase& c, std::ostream* os) {
  *os << c.name;
}

class CopyThatStops : public BundleInstall, public ::testing::WithParamInterface<CopyEndCase> {};

// rsync takes group's write away from the host's own directories while it
// copies (Dgo-w); however the copy ends, they get it back, an ACL's mask too.
TEST_P(CopyThatStops, GivesTheHostsDirectoriesTheirModesBack) {
  const CopyEndCase& c = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/share/icons/hicolor/48x48/apps/kelvm.png", "png\n");
  const std::string bundle = pack("r.tgz", {"release"});
  const fs::path hicolor = host.upper("/usr/share/icons") / "hicolor";
  fs::create_directories(hicolor / "48x48");
  ASSERT_EQ(::chmod(hicolor.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((hicolor / "48x48").c_str(), 0775), 0);
  const auto set =
      run_capture(Command("setfacl", {"-m", "u:0:rwx", (hicolor / "48x48").string()}), "setfacl");
  if (!set.ok() || !set->success()) GTEST_SKIP() << "no setfacl, or no ACLs here";
  const fs::path bin = dir / "bin";
  write_file(bin / "rsync",
             std::string("#!/bin/sh\n/usr/bin/rsync \"$@\" || exit $?\n") + c.after_rsync + "\n");
  fs::permissions(bin / "rsync", fs::perms::owner_all);
  path_prepend.push_back(bin.string());

  INSTALL_OR_SKIP(run, {"--path", bundle});
  if (c.signalled) {
    EXPECT_TRUE(run.envelope.is_null()) << run.out;
    EXPECT_NE(run.exit_code, 0);
  } else {
    EXPECT_EQ(run.error_code(), "bundle_copy_failed") << run.out;
  }
  EXPECT_EQ(read_file(hicolor / "48x48/apps/kelvm.png"), "png\n");
  for (const fs::path& d : {hicolor, hicolor / "48x48"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << d;
  }
  const auto acl = run_capture(Command("getfacl", {"-cp", (hicolor / "48x48").string()}), "getfacl");
  ASSERT_TRUE(acl.ok() && acl->success());
  EXPECT_NE(acl->stdout_bytes.find("mask::rwx"), std::string::npos) << acl->stdout_bytes;
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CopyThatStops,
    ::testing::Values(CopyEndCase{"rsync_fails", "echo 'No space left on device' >&2; exit 11",
                                  false},
                      // The engine's parent-death watch ends the sleep with it.
                      CopyEndCase{"term_during_the_copy", "kill -TERM $PPID; exec sleep 600",
                                  true},
                      CopyEndCase{"hangup_during_the_copy", "kill -HUP $PPID; exec sleep 600",
                                  true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A bundle built with a loose umask brings directories anyone may write.
// rsync makes them closed to others (else anyone could put a link into one
// while rsync goes on into it); they get the bundle's mode once rsync is
// done with them.
TEST_F(BundleInstall, DirectoriesOpenToOthersOpenOnlyOnceCopied) {
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/share/icons/kelvm-theme/apps/k.png", "png\n");
  for (const char* d : {"usr/share/icons/kelvm-theme", "usr/share/icons/kelvm-theme/apps"}) {
    ASSERT_EQ(::chmod((src / "release/payload" / d).c_str(), 0777), 0) << d;
  }
  ASSERT_EQ(::chmod((src / "release/payload/usr/share/icons/kelvm-theme/apps").c_str(), 01773),
            0);
  const std::string bundle = pack("r.tgz", {"release"});
  // rsync, and then the modes it left.
  const fs::path bin = dir / "bin";
  write_file(bin / "rsync", "#!/bin/sh\n/usr/bin/rsync \"$@\"; rc=$?\nstat -c %a "
                            "/usr/share/icons/kelvm-theme /usr/share/icons/kelvm-theme/apps >>" +
                                (dir / "modes").string() + "\nexit $rc\n");
  fs::permissions(bin / "rsync", fs::perms::owner_all);
  path_prepend.push_back(bin.string());

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(dir / "modes"), "755\n1751\n");
  const fs::path theme = host.upper("/usr/share/icons/kelvm-theme");
  EXPECT_EQ(read_file(theme / "apps/k.png"), "png\n");
  struct stat st {};
  ASSERT_EQ(::stat(theme.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat((theme / "apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01773u);
}

// A link put below the target after the check, even root's own, is not
// followed by the copy: rsync replaces it by the bundle's directory (only a
// link met when the engine looked has a run of its own).
TEST_F(BundleInstall, ALinkPutBelowTheTargetAfterTheCheckIsReplacedNotFollowed) {
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/usr/share/icons/kelvm-theme/apps/k.png", "png\n");
  const std::string bundle = pack("r.tgz", {"release"});
  make_host_dir(host, "/usr/share/icons/kelvm-theme/apps", 0, 0755);
  make_host_dir(host, "/etc/victim", 0, 0700);
  const std::string moved = move_as_rsync_starts(
      "cd /usr/share/icons/kelvm-theme && mv apps apps.old && ln -s /etc/victim apps");

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(moved), "0\n") << "the move failed";
  EXPECT_TRUE(fs::is_empty(host.upper("/etc/victim")));
  const fs::path apps = host.upper("/usr/share/icons/kelvm-theme/apps");
  EXPECT_FALSE(fs::is_symlink(apps));
  EXPECT_EQ(read_file(apps / "k.png"), "png\n");
}

// The mode is given to the directory rsync made, wherever the target went
// after the check (root's own move, as rsync starts), never to one of the
// same name where the target's path leads now.
TEST_F(BundleInstall, DirectoriesOpenToOthersGetTheirModeWhereRsyncMadeThem) {
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/opt/kelvmanager/bin/shared/tool", "tool\n");
  ASSERT_EQ(::chmod((src / "release/payload/opt/kelvmanager/bin/shared").c_str(), 0777), 0);
  const std::string bundle = pack("r.tgz", {"release"});
  make_host_dir(host, "/opt/kelvmanager/bin", 0, 0755);
  make_host_dir(host, "/etc/victim/shared", 0, 0700);
  const std::string moved = move_as_rsync_starts(
      "mv /opt/kelvmanager/bin /opt/kelvmanager/checked && "
      "ln -s /etc/victim /opt/kelvmanager/bin");

  INSTALL_OR_SKIP(run, {"--path", bundle});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(moved), "0\n") << "the move failed";
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/checked/shared/tool")), "tool\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.upper("/etc/victim/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(host.upper("/opt/kelvmanager/checked/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}


struct UmaskCase {
  const char* name;
  mode_t umask;
  unsigned made;  // the mode of each directory the engine makes on the way
};

void PrintTo(const UmaskCase& c, std::ostream* os) {
  *os << c.name;
}

class TargetUnderUmask : public BundleInstall, public ::testing::WithParamInterface<UmaskCase> {};

// The directories a row's target needs are made by the engine itself; made
// open to group or others by a loose umask they would be ones the copy must
// refuse (anyone of them could put a link where rsync goes), so they are
// never made so. A tighter umask still holds.
TEST_P(TargetUnderUmask, MadeDirectoriesAreClosedToOthersAndTheCopyGoesOn) {
  const UmaskCase& c = GetParam();
  write_file(src / "release/manifest.json", kNoVersion);
  write_file(src / "release/payload/opt/kelvmanager/bin/tool", "tool\n");
  const std::string bundle = pack("r.tgz", {"release"});
  ASSERT_FALSE(fs::exists(host.upper("/opt/kelvmanager")));

  const mode_t before = ::umask(c.umask);
  const auto maybe = install({"--path", bundle});
  ::umask(before);
  if (!maybe) GTEST_SKIP() << "no private mount namespace with overlays";
  const EngineRun& run = *maybe;
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(read_file(host.upper("/opt/kelvmanager/bin/tool")), "tool\n");
  for (const char* made : {"/opt/kelvmanager", "/opt/kelvmanager/bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat(host.upper(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, c.made) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Umask, TargetUnderUmask,
                         ::testing::Values(UmaskCase{"usual", 022, 0755},
                                           UmaskCase{"group_writes", 002, 0755},
                                           UmaskCase{"none", 0, 0755},
                                           UmaskCase{"owner_only", 077, 0700}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });
struct DeepCase {
  const char* name;
  const char* payload_row;  // where the deep tree lies under payload/
  const char* code;         // null: the dry run passes
};

void PrintTo(const DeepCase& c, std::ostream* os) {
  *os << c.name;
}

class DeepBundle : public BundleInstall, public ::testing::WithParamInterface<DeepCase> {};

// A bundle nested far deeper than the engine may open files (a service's
// usual limit of 1,024): it is checked and removed all the same, and the work
// directory goes on every path. (Such a tree is beyond what rsync copies, so
// the run that passes is a dry run: it unpacks and checks everything.)
// <base>/d/d/.../d/f, `depth` directories deep, made one level at a time.
void make_deep_file(const fs::path& base, int depth, const std::string& content) {
  fs::create_directories(base);
  UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && current.valid(); ++i) {
    ASSERT_EQ(::mkdirat(current.get(), "d", 0755), 0);
    current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(current.valid());
  UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
}

// A bundle nested far deeper than the engine may open files (a service's
// usual limit of 1,024): it is checked and removed all the same, and the work
// directory goes on every path. (Such a tree is beyond what rsync copies, so
// the run that passes is a dry run: it unpacks and checks everything.)
TEST_P(DeepBundle, NeedsNoDescriptorPerLevelAndLeavesNothingBehind) {
  constexpr int kDepth = 1100;
  write_file(src / "release/manifest.json", kNoVersion);
  make_deep_file(src / "release/payload" / GetParam().payload_row, kDepth, "deep\n");
  if (GetParam().code == nullptr) write_file(src / "release/payload/usr/bin/kelvm", "k\n");
  const std::string bundle = pack("deep.tgz", {"release"});
  remove_tree(src.string());

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit service = before;
  service.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
  const auto run_maybe = install({"--path", bundle, "--dry-run"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  if (!run_maybe) GTEST_SKIP() << "no private mount namespace with overlays";
  const EngineRun& run = *run_maybe;

  if (GetParam().code == nullptr) {
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["operations"].size(), 2u);
  } else {
    EXPECT_EQ(run.error_code(), GetParam().code) << run.out;
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  if (!fs::is_empty(tmp)) remove_tree(tmp.string());
}

INSTANTIATE_TEST_SUITE_P(Depth, DeepBundle,
                         ::testing::Values(DeepCase{"checked", "opt/kelvmanager/app", nullptr},
                                           DeepCase{"refused_after_unpacking", "etc/kelvm",
                                                    "bundle_payload_empty"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(BundleInstall, PathWithAColonIsALocalFile) {
  const std::string bundle = release("1.tgz", kNoVersion, {"usr/bin/kelvm"});
  fs::rename(bundle, dir / "rel:1.tgz");
  log_calls_of("tar", "/usr/bin/tar");
  cwd = dir.str();
  INSTALL_OR_SKIP(run, {"--path", "rel:1.tgz"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["path"], "rel:1.tgz");
  EXPECT_EQ(read_file(host.upper("/usr/bin/kelvm")), "usr/bin/kelvm\n");
  // Every tar call reads the opened file and is told it is local.
  const auto calls = split_lines(read_file(dir / "tar.log"));
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.rfind("--force-local|", 0), 0u) << call;
}

TEST_F(BundleInstall, BundleSwappedByRenameIsNeverTheOneInstalled) {
  const auto [good, evil] = good_and_evil_bundles();
  const std::string digest = sha256_of(good);
  const fs::path bundle = dir / "bundle.tgz";
  testing::RenameSwapper swapper(bundle, good, evil);
  ASSERT_TRUE(swapper.started());
  const fs::path installed = host.upper("/usr/bin/kelvm");
  for (int round = 0; round < 50; ++round) {
    INSTALL_OR_SKIP(run, {"--path", bundle.string(), "--sha256", digest});
    if (run.ok()) {
      EXPECT_EQ(run.data()["sha256_actual"], digest);
      EXPECT_EQ(read_file(installed), "good\n") << "round " << round;
    } else {
      EXPECT_EQ(run.error_code(), "sha256_mismatch") << "round " << round << ": " << run.out;
      EXPECT_FALSE(fs::exists(installed)) << "round " << round;
    }
    fs::remove(installed);
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(BundleInstall, BundleRewrittenInPlaceAfterItsDigestInstallsTheVerifiedBytes) {
  const auto [good, evil] = good_and_evil_bundles();
  const std::string digest = sha256_of(good);
  const fs::path bundle = dir / "bundle.tgz";
  fs::copy_file(good, bundle);
  testing::write_rewriting_sha256sum(dir / "rewriter", bundle, evil);
  path_prepend.push_back((dir / "rewriter").string());
  INSTALL_OR_SKIP(run, {"--path", bundle.string(), "--sha256", digest});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["sha256_actual"], digest);
  EXPECT_EQ(run.data()["size_bytes"], fs::file_size(good));
  EXPECT_EQ(read_file(host.upper("/usr/bin/kelvm")), "good\n");
  // The file was rewritten once the digest was out, and none of it was used.
  EXPECT_EQ(read_file(bundle.string() + ".rewrites"), "rewritten\n");
  EXPECT_EQ(read_file(bundle), read_file(evil));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(BundleInstall, DigestIsCheckedBeforeTheName) {
  const std::string bundle = release("bundle.tar", kManifest, {"usr/bin/k"});
  INSTALL_OR_SKIP(run, {"--path", bundle, "--sha256", std::string(64, 'a')});
  EXPECT_EQ(run.error_code(), "sha256_mismatch");
  INSTALL_OR_SKIP(named, {"--path", bundle, "--sha256", " " + sha256_of(bundle) + " "});
  EXPECT_EQ(named.error_code(), "unsupported_update_bundle");
  INSTALL_OR_SKIP(missing, {"--sha256", "x"});
  EXPECT_EQ(missing.error_code(), "missing_path");
  EXPECT_EQ(missing.error_message(), "--path is required");
  expect_host_untouched();
}

TEST_F(BundleInstall, TopManifestWinsAndSlashedMembersPass) {
  write_file(src / "manifest.json", R"({"package_kind":"platform-bundle"})");
  write_file(src / "sub/manifest.json", R"({"package_kind":"other"})");
  write_file(src / "payload/usr/bin/k", "k\n");
  // A member spelled payload//usr/./bin/ is plain.
  const std::string bundle =
      pack("release-1.0.tar.gz", {"manifest.json", "sub", "payload//usr/./bin/"}, {"-P"});
  INSTALL_OR_SKIP(run, {"--path", bundle, "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["manifest"], Json({{"package_kind", "platform-bundle"}}));
  ASSERT_EQ(run.data()["operations"].size(), 1u);
  EXPECT_EQ(run.data()["operations"][0]["target"], "/usr/bin");
  expect_host_untouched();
}

}  // namespace
}  // namespace kelv
