/*
 * Checks the rules for artifact paths, the storing of bytes below an artifact root and the
 * inspection of what is stored. The earlier tests call the library functions directly, the later
 * ones go through the engine's artifact commands, and the last one hands the write command a
 * descriptor of its own. A write is expected to check the names, walk the job directory without
 * following links, fill a temporary file there and rename it to the final name; the tests break
 * one of these steps at a time. Those that touch the disk work in a temporary directory of their
 * own.
 */
#include "jobs/artifacts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd_write.hpp"
#include "core/unique_fd.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_engine;
using testing::RunSpec;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

// A job id may have several components, a file name just one. Inside a job id "." and empty
// components pass, as in "a/./b" and "a//b", but a leading "." or "/" and a ".." at any place are
// refused.
TEST(ArtifactPaths, NameRules) {
  struct Case {
    const char* job_id;
    const char* file_name;
    const char* code;  // "" passes
    const char* message;
  };
  const Case cases[] = {
      {"a", "x.json", "", ""},
      {"a/b", "x.json", "", ""},
      {"a/./b", "x.json", "", ""},
      {"a//b", "x.json", "", ""},
      {"a/b/", "x.json", "", ""},
      {"batch7/job42", "x.json/", "", ""},
      {"j", "x.json/.", "", ""},
      {"j", ".hidden", "", ""},
      {"", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"/a", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {".", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"./a", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"..", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"../x", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"a/../b", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      {"//", "x", "invalid_job_id", "job-id must be a safe relative path component"},
      // The job id is checked before the file name.
      {"..", "", "invalid_job_id", "job-id must be a safe relative path component"},
      {"j", "", "invalid_filename", "filename must not be empty"},
      {"j", "a/b", "invalid_filename", "filename must be a single safe relative path component"},
      {"j", "..", "invalid_filename", "filename must be a single safe relative path component"},
      {"j", ".", "invalid_filename", "filename must be a single safe relative path component"},
      {"j", "/x", "invalid_filename", "filename must be a single safe relative path component"},
      {"j", "./x", "invalid_filename", "filename must be a single safe relative path component"},
      {"j", "/", "invalid_filename", "filename must be a single safe relative path component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job_id) + " | " + c.file_name);
    auto r = safe_artifact_path("/srv/art", c.job_id, c.file_name);
    // An empty code marks a row that must pass; its message is not looked at.
    if (*c.code == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Job id and file name are valid here, so the empty root alone causes the refusal.
  auto root = safe_artifact_path("", "j", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().code, "invalid_artifact_root");
  EXPECT_EQ(root.error().message, "artifact-root must not be empty");
}

// A slash is added only where the left part does not end in one: "/srv/art/" and "a/./b//" are
// joined as they are, while "rel", "j" and "o" become "rel/j/o". The caller gets back the spelling
// it gave, with "." and double slashes kept.
TEST(ArtifactPaths, JoinedWithoutNormalising) {
  auto a = safe_artifact_path("/srv/art/", "a/./b//", "out.json");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->job_dir, "/srv/art/a/./b//");
  EXPECT_EQ(a->file_path, "/srv/art/a/./b//out.json");
  auto b = safe_artifact_path("rel", "j", "o");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->file_path, "rel/j/o");
}

TEST(ArtifactNames, ContentTypesAndDefaultNames) {
  // The last extension decides, in either case of letters: "a.json.bak" is not JSON. A name that
  // is nothing but an extension counts, but "wav" without a dot does not.
  const std::pair<const char*, const char*> by_name[] = {
      {"a.wav", "audio/wav"},     {"SPEECH.MP3", "audio/mpeg"}, {"x.Ogg", "audio/ogg"},
      {"r.json", "application/json"}, {".json", "application/json"}, {".wav", "audio/wav"},
      {"a.js", "application/octet-stream"}, {"wav", "application/octet-stream"},
      {"a.json.bak", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : by_name) EXPECT_EQ(content_type_for_filename(name), type) << name;

  // Letter case and parameters after ";" do not matter, and a "+json" suffix counts as JSON. Types
  // outside the table's known ones fall back to "output.bin".
  const std::pair<const char*, const char*> by_type[] = {
      {"application/json", "result.json"},
      {"application/json; charset=utf-8", "result.json"},
      {"application/problem+JSON", "result.json"},
      {"audio/wav", "output.wav"},
      {"Audio/X-WAV", "output.wav"},
      {"audio/mpeg", "output.mp3"},
      {"audio/mp3", "output.mp3"},
      {"audio/ogg; codecs=opus", "output.ogg"},
      {"text/plain", "output.bin"},
      {"", "output.bin"},
  };
  for (const auto& [type, name] : by_type) EXPECT_EQ(default_output_filename(type), name) << type;
}

TEST(ArtifactWrite, StoresTheBytesAndDescribesThem) {
  TempDir dir;
  const std::string root = (dir / "art").string();  // created by the write
  // The empty last argument asks for the content type to be derived from the file name.
  auto r = write_artifact_bytes(root, "a/./b//", "out.json", "{\"x\":1}", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The two paths are joined differently: relative_path puts a slash between job id and name in
  // any case, so "a/./b//" gives three slashes, while path adds none and keeps two. The body
  // {"x":1} is 7 bytes long.
  EXPECT_EQ(*r, Json({{"content_type", "application/json"},
                      {"filename", "out.json"},
                      {"job_id", "a/./b//"},
                      {"path", root + "/a/./b//out.json"},
                      {"relative_path", "a/./b///out.json"},
                      {"size_bytes", 7}}));
  // The file system ignores the "." and the extra slashes, so the file lies in plain a/b.
  EXPECT_EQ(read_file(dir / "art" / "a" / "b" / "out.json"), "{\"x\":1}");
  // No temporary file is left after a successful write.
  std::size_t entries = 0;
  // Counts whatever is in the directory, hidden names included, so a leftover temporary file would
  // make it two.
  for (const auto& e : fs::directory_iterator(dir / "art" / "a" / "b")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Writing again replaces it; the given content type is kept as it is.
  auto again = write_artifact_bytes(root, "a/b", "out.json", "", " text/plain ");
  ASSERT_TRUE(again.ok());
  // The spaces around the given type stay: it is neither trimmed nor replaced by the type of
  // ".json".
  EXPECT_EQ((*again)["content_type"], " text/plain ");
  EXPECT_EQ((*again)["size_bytes"], 0);
  // Writing no bytes is valid and must leave an empty file, not the 7 bytes from before.
  EXPECT_EQ(read_file(dir / "art" / "a" / "b" / "out.json"), "");
}

TEST(ArtifactWrite, JobDirectoryThroughALinkIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  fs::create_directories(dir / "art");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "art" / "jobs");
  // With this link a followed "top/tmp" would end in the real /tmp, which is why /tmp/out.bin is
  // checked below.
  fs::create_directory_symlink("/", dir / "art" / "top");
  fs::create_symlink(dir / "nowhere", dir / "art" / "dangling");
  fs::create_directories(dir / "art" / "real");
  fs::create_directory_symlink(dir / "art" / "real", dir / "art" / "alias");
  fs::create_directories(dir / "art2");
  // The target's path begins with the same text as the root's ("art" and "art2"), so a bare
  // comparison of prefixes would take it for a place inside the root.
  fs::create_directory_symlink(dir / "art2", dir / "art" / "sib");
  const std::string root = (dir / "art").string();

  // Every component is opened without following a link, whether the link
  // leaves the root, dangles, or points back inside it; the refusal names the
  // link (one inside the root does not "resolve outside" it).
  const struct {
    // The link is given relative to the root and is the first one met on the way down: "jobs/a/b"
    // is refused at "jobs". A null link marks a job id that the name rules already refuse, here
    // because of its "..".
    const char* job;
    const char* link;
  } cases[] = {{"jobs", "jobs"},         {"jobs/j1", "jobs"},   {"jobs/a/b", "jobs"},
               {"top/tmp", "top"},       {"dangling/j", "dangling"}, {"alias", "alias"},
               {"sib", "sib"},           {"real/alias", "real/alias"}, {"real/../jobs", nullptr}};
  // Points back at its own parent directory. The table above holds only text, so it is enough that
  // the link exists before the loop runs.
  fs::create_directory_symlink(dir / "art" / "real", dir / "art" / "real" / "alias");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto r = write_artifact_bytes(root, c.job, "out.bin", "secret", "");
    ASSERT_FALSE(r.ok());
    if (c.link == nullptr) {
      EXPECT_EQ(r.error().code, "invalid_job_id");
      continue;
    }
    EXPECT_EQ(r.error().code, "unsafe_artifact_path");
    EXPECT_EQ(r.error().message,
              std::string("artifact job directory ") + c.link + " is a symbolic link, which is not followed");
  }
  // Has to go before the checks below, one of which wants this directory empty.
  fs::remove(dir / "art" / "real" / "alias");
  // Nothing was created or written outside the root.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // Would hold an entry if the "sib" link had been followed.
  EXPECT_TRUE(fs::is_empty(dir / "art2"));
  // A followed dangling link could have brought its target into being.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(fs::exists("/tmp/out.bin"));
  EXPECT_TRUE(fs::is_empty(dir / "art" / "real"));

  // Below a link-free prefix the walk goes on as usual.
  auto nested = write_artifact_bytes(root, "real/deeper", "o.bin", "x", "");
  ASSERT_TRUE(nested.ok()) << nested.error().message;
  EXPECT_EQ(read_file(dir / "art" / "real" / "deeper" / "o.bin"), "x");
}

// Links are refused below the root, not at the root itself, so an artifact store may be linked to
// another place. The answer keeps the path as the caller gave it, with the link unresolved.
TEST(ArtifactWrite, TheRootItselfMayBeALink) {
  TempDir dir;
  fs::create_directories(dir / "store");
  fs::create_directory_symlink(dir / "store", dir / "art");
  auto r = write_artifact_bytes((dir / "art").string(), "j/k", "o.bin", "x", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["path"], (dir / "art").string() + "/j/k/o.bin");
  EXPECT_EQ(read_file(dir / "store" / "j" / "k" / "o.bin"), "x");
}

TEST(ArtifactWrite, TemporaryNameIsNeverFollowed) {
  TempDir dir;
  fs::create_directories(dir / "art" / "j");
  write_file(dir / "victim", "keep");
  // The temporary name is a dot, the file name, ".tmp-" and the process id. The write runs in this
  // very process, so the test can work the name out and plant a link there beforehand.
  const std::string temp = ".out.bin.tmp-" + std::to_string(::getpid());
  fs::create_symlink(dir / "victim", dir / "art" / "j" / temp);
  auto r = write_artifact_bytes((dir / "art").string(), "j", "out.bin", "new", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Opening the temporary name through the planted link would have replaced this text with "new".
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(read_file(dir / "art" / "j" / "out.bin"), "new");
  // Had the link itself been renamed into place, the content check above would still pass; this
  // one would not.
  EXPECT_FALSE(fs::is_symlink(dir / "art" / "j" / "out.bin"));
}

TEST(ArtifactWrite, FileSystemFailures) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  // The final name is a directory: the rename fails and takes the temporary
  // file with it.
  fs::create_directories(dir / "art" / "j" / "out.json");
  // The bytes are already in the temporary file when the rename meets the directory, so the
  // clean-up after a late failure is what gets tested.
  auto rename = write_artifact_bytes(root, "j", "out.json", "x", "");
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().code, "artifact_rename_failed");
  EXPECT_FALSE(fs::exists(dir / "art" / "j" / (".out.json.tmp-" + std::to_string(::getpid()))));
  // Reads the first entry found: the directory that was in the way is still there.
  EXPECT_EQ(fs::directory_iterator(dir / "art" / "j")->path().filename(), "out.json");

  // A trailing slash passes the name rules but the temporary path has no directory.
  auto slash = write_artifact_bytes(root, "k", "out.json/", "x", "");
  // By the naming pattern the temporary path becomes ".out.json/.tmp-" and the process id, and no
  // directory ".out.json" exists, hence ENOENT.
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().code, "artifact_write_failed");
  EXPECT_EQ(slash.error().message, "No such file or directory (os error 2)");

  // A job directory that runs into a file.
  write_file(dir / "art" / "plain", "f");
  auto mkdir = write_artifact_bytes(root, "plain/j", "o", "x", "");
  // "plain" is a regular file, so no directory can be made or opened below it.
  ASSERT_FALSE(mkdir.ok());
  EXPECT_EQ(mkdir.error().code, "artifact_mkdir_failed");
}

// In a child with a mount namespace of its own, `dir` becomes a tmpfs of a
// few pages; then more bytes than it holds are written as an artifact. The
// child answers "code\nwhat the job directory holds", or "skip: why".
std::string full_disk_write_outcome(const fs::path& dir) {
  // Carries the answer from the child to the parent; close-on-exec keeps both ends out of programs
  // started elsewhere in the process.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return "skip: no pipe";
  const pid_t child = ::fork();
  // The child does the mount so that the test process keeps its own view of the file system; the
  // tmpfs vanishes with the child's namespace.
  if (child == 0) {
    ::close(channel[0]);
    // Stands until the mount has succeeded, so a host that forbids one of the steps leads to a
    // skip and not to a failure.
    std::string answer = "skip: no private tmpfs here";
    // The order matters: first a namespace of its own, then all mounts made private so that
    // nothing spreads back to the parent's namespace, and only then the tmpfs.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("kelv-full-artifacts", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0) {
      // 256 << 10 is 262144 bytes, sixteen times what the 16k file system can hold, so the write
      // must run out of space part way.
      auto r = write_artifact_bytes(dir.string(), "j", "out.bin", std::string(256u << 10, 'x'), "");
      answer = r.ok() ? "written\n" : r.error().code + "\n";
      // If the job directory is missing, the error code turns the loop into an empty one instead
      // of throwing in the child.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir / "j", ec)) answer += entry.path().filename().string() + " ";
    }
    // Sent before _exit, which ends the child without running the test program's exit handlers or
    // the rest of its tests.
    write_all(channel[1], answer);
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, a read to the end
  // of the pipe would never finish.
  return testing::answer_of_forked_child(UniqueFd(channel[0]), child);
}

TEST(ArtifactWrite, WriteOnAFullDiskLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "art");
  const std::string outcome = full_disk_write_outcome(dir / "art");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome;
  // The job directory is empty: neither the artifact nor its partial copy.
  EXPECT_EQ(outcome, "artifact_write_failed\n");
}

// One thread rewrites a file while another keeps reading it. A reader must get one complete
// version or the other, which holds because a finished file replaces the old one by rename and an
// open descriptor stays on the version it opened.
TEST(ArtifactWrite, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  // 32 << 20 is 33554432 bytes: large enough for a write to take a while, so that reads fall into
  // the middle of it.
  const std::size_t size = 32u << 20;
  const std::string first(size, 'a');
  const std::string second(size, 'b');
  const fs::path final_path = dir / "art" / "j" / "big.bin";

  // The atomics are what both threads change or watch while they run; the strings are filled
  // before the reader starts and not changed afterwards.
  std::atomic<bool> writing{true};
  std::atomic<int> bad{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    // One byte more than the file should have, so that a file that is too long gives size + 1 and
    // is counted as bad instead of looking whole.
    std::string buffer(size + 1, '\0');
    while (writing.load()) {
      const int fd = ::open(final_path.c_str(), O_RDONLY | O_CLOEXEC);
      // Expected until the first write has put the file in place, so it counts neither as seen nor
      // as bad.
      if (fd < 0) {
        std::this_thread::yield();
        continue;
      }
      // A single read may return fewer bytes than asked for, so the parts are added up until the
      // end of the file or an error.
      std::size_t got = 0;
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0) got += static_cast<std::size_t>(n);
      ::close(fd);
      ++seen;
      // The right length is not enough: a mix of both letters has it too, so the content must
      // equal one version completely.
      const bool whole = got == size && (buffer.compare(0, size, first) == 0 ||
                                         buffer.compare(0, size, second) == 0);
      if (!whole) ++bad;
    }
  });
  // Rewrites go on until the reader has read the file a few times, however
  // the two threads get the processor; the time cap only ends a stuck run.
  constexpr int kReads = 4;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int rounds = 0;
  // At least four rewrites are made, so both contents appear twice. After that the loop goes on
  // until four reads are counted or 120 seconds have passed.
  while (rounds < 4 || (seen.load() < kReads && std::chrono::steady_clock::now() < give_up)) {
    auto r = write_artifact_bytes(root, "j", "big.bin", rounds % 2 == 0 ? first : second, "");
    // Not an ASSERT: that would return with the reader still joinable, and destroying such a
    // thread ends the whole program.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message;
      break;
    }
    ++rounds;
  }
  // Must come before the join, since the reader leaves its loop on nothing else.
  writing = false;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(seen.load(), kReads) << "after " << rounds << " rewrites";
}

TEST(ArtifactCommands, WriteThroughTheEngine) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  // The explicit length 7 keeps the zero byte, at which a plain C string would end. With the
  // 100000 letters the input has 100007 bytes, and a write that treats it as text would show.
  std::string bytes = std::string("RIFF\0\x01\xff", 7) + std::string(100000, 'z');
  RunSpec spec;
  spec.stdin_data = bytes;
  // Mixes "--name value" with "--name=value"; both spellings must be understood in one command.
  auto run = run_engine({"artifact", "write", "--artifact-root", root, "--job-id", "j1",
                         "--filename=speech.MP3", "--stdin-binary"},
                        spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.data(), Json({{"content_type", "audio/mpeg"},
                              {"filename", "speech.MP3"},
                              {"job_id", "j1"},
                              {"path", root + "/j1/speech.MP3"},
                              {"relative_path", "j1/speech.MP3"},
                              {"size_bytes", bytes.size()}}));
  EXPECT_EQ(read_file(dir / "art" / "j1" / "speech.MP3"), bytes);

  // Empty input is a valid artifact, not a missing one. The given type also wins over the one
  // ".wav" would lead to.
  spec.stdin_data = "";
  auto empty = run_engine({"artifact", "write", "--stdin-binary", "--content-type", "text/plain",
                           "--artifact-root", root, "--job-id", "j2", "--filename", "e.wav"},
                          spec);
  ASSERT_TRUE(empty.ok()) << empty.out;
  EXPECT_EQ(empty.data()["size_bytes"], 0);
  EXPECT_EQ(empty.data()["content_type"], "text/plain");
}

// The refusal has to come before the walk makes "sub", otherwise a directory would appear outside
// the root although no bytes were written.
TEST(ArtifactCommands, WriteThroughALinkOutOfTheRootCreatesNothingThere) {
  TempDir dir;
  fs::create_directories(dir / "R");
  fs::create_directories(dir / "OUT");
  fs::create_directory_symlink(dir / "OUT", dir / "R" / "esc");
  RunSpec spec;
  spec.stdin_data = "payload";
  auto run = run_engine({"artifact", "write", "--artifact-root", (dir / "R").string(), "--job-id", "esc/sub",
                         "--filename", "b", "--stdin-binary"},
                        spec);
  EXPECT_EQ(run.exit_code, 1);
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  EXPECT_EQ(run.error_code(), "unsafe_artifact_path") << run.out;
  EXPECT_FALSE(fs::exists(dir / "OUT" / "sub"));
  EXPECT_TRUE(fs::is_empty(dir / "OUT"));
}

TEST(ArtifactCommands, WriteOptionErrors) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  struct Case {
    // The words that follow "artifact write" on the command line.
    std::vector<std::string> words;
    const char* code;
    const char* message;
  };
  // The first four rows leave out one required option each, the others give a value that is
  // refused. "--filename=" is present but empty, so it is reported as invalid and not as missing.
  const Case cases[] = {
      {{"--job-id", "j", "--filename", "f", "--stdin-binary"}, "missing_artifact_root",
       "--artifact-root is required"},
      {{"--artifact-root", root, "--filename", "f", "--stdin-binary"}, "missing_job_id",
       "--job-id is required"},
      {{"--artifact-root", root, "--job-id", "j", "--stdin-binary"}, "missing_filename",
       "--filename is required"},
      {{"--artifact-root", root, "--job-id", "j", "--filename", "f"}, "missing_stdin_binary",
       "--stdin-binary is required"},
      {{"--artifact-root", root, "--job-id", "../j", "--filename", "f", "--stdin-binary"},
       "invalid_job_id", "job-id must be a safe relative path component"},
      {{"--artifact-root", root, "--job-id", root, "--filename", "f", "--stdin-binary"},
       "invalid_job_id", "job-id must be a safe relative path component"},
      {{"--artifact-root", root, "--job-id", "j", "--filename", "a/b", "--stdin-binary"},
       "invalid_filename", "filename must be a single safe relative path component"},
      {{"--artifact-root", root, "--job-id", "j", "--filename=", "--stdin-binary"}, "invalid_filename",
       "filename must not be empty"},
      {{"--artifact-root=", "--job-id", "j", "--filename", "f", "--stdin-binary"},
       "invalid_artifact_root", "artifact-root must not be empty"},
  };
  RunSpec spec;
  spec.stdin_data = "data";
  for (const auto& c : cases) {
    std::vector<std::string> words = {"artifact", "write"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto run = run_engine(words, spec);
    EXPECT_EQ(run.exit_code, 1) << c.code;
    EXPECT_EQ(run.error_code(), c.code);
    EXPECT_EQ(run.error_message(), c.message);
  }
  // None of the rows may have left the file that a valid command with "j" and "f" would write.
  EXPECT_FALSE(fs::exists(dir / "art" / "j" / "f"));
}

TEST(ArtifactCommands, Inspect) {
  TempDir dir;
  const std::string root = (dir / "art").string();
  write_file(dir / "art" / "j" / "out.wav", std::string(1234, 'w'));
  fs::create_directories(dir / "art" / "j" / "sub.json");
  // The target does not exist, and its length of 34 characters is what the inspection must report
  // as the size.
  fs::create_symlink("/nonexistent/target/of/some/length", dir / "art" / "j" / "link.bin");
  write_file(dir / "art" / "plain", "f");

  auto inspect = [&](const std::string& job, const std::string& name) {
    return run_engine({"artifact", "inspect", "--artifact-root", root, "--job-id", job, "--filename", name});
  };

  auto file = inspect("j", "out.wav");
  ASSERT_TRUE(file.ok()) << file.out;
  const Json& d = file.data();
  EXPECT_EQ(d["content_type"], "audio/wav");
  EXPECT_EQ(d["exists"], true);
  EXPECT_EQ(d["path"], root + "/j/out.wav");
  EXPECT_EQ(d["relative_path"], "j/out.wav");
  EXPECT_EQ(d["size_bytes"], 1234);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "art" / "j" / "out.wav").c_str(), &st), 0);
  // Seconds times 1000 plus whole milliseconds, rounded down: 5 s and 1999999 ns give 5001.
  EXPECT_EQ(d["modified_unix_ms"], static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);

  // The link itself is described, not its target: a dangling one exists, and its size is the
  // length of the target's path.
  auto link = inspect("j", "link.bin");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link.data()["exists"], true);
  EXPECT_EQ(link.data()["size_bytes"], std::string("/nonexistent/target/of/some/length").size());

  auto directory = inspect("j", "sub.json");
  ASSERT_TRUE(directory.ok());
  EXPECT_EQ(directory.data()["exists"], true);
  // The type comes from the name alone, even for a directory.
  EXPECT_EQ(directory.data()["content_type"], "application/json");

  // A missing file and a missing job directory are both valid answers with "exists" false, not
  // errors. The whole object is compared, so the path and content_type keys must be absent as
  // well.
  for (const auto& [job, name] : std::vector<std::pair<std::string, std::string>>{
           {"j", "missing.json"}, {"nojob", "x"}}) {
    auto missing = inspect(job, name);
    ASSERT_TRUE(missing.ok()) << missing.out;
    EXPECT_EQ(missing.data(), Json({{"exists", false},
                                    {"filename", name},
                                    {"job_id", job},
                                    {"modified_unix_ms", nullptr},
                                    {"relative_path", job + "/" + name},
                                    {"size_bytes", nullptr}}));
  }
  auto missing_root = run_engine({"artifact", "inspect", "--artifact-root", (dir / "none").string(),
                                  "--job-id", "j", "--filename", "x"});
  ASSERT_TRUE(missing_root.ok());
  EXPECT_EQ(missing_root.data()["exists"], false);

  // "plain" is a file, so the lookup fails with ENOTDIR. Unlike an absent entry, that is an error
  // and not "exists": false.
  auto through_file = inspect("plain", "x");
  EXPECT_EQ(through_file.error_code(), "artifact_inspect_failed");
  EXPECT_EQ(through_file.error_message(), "Not a directory (os error 20)");

  auto bad = inspect("..", "x");
  EXPECT_EQ(bad.error_code(), "invalid_job_id");
  auto none = run_engine({"artifact", "inspect", "--artifact-root", root, "--job-id", "j"});
  EXPECT_EQ(none.error_code(), "missing_filename");
}

}  // namespace
}  // namespace kelv

namespace kelv {
namespace {

TEST(ArtifactCommands, StandardInputIsReadOnlyAfterTheOptions) {
  testing::TempDir dir;
  // A directory can be opened for reading, but read() on it fails with EISDIR. As standard input
  // it therefore shows whether a read was tried.
  const int unreadable = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(unreadable, 0);
  const Options base = {"--artifact-root", (dir / "art").string(), "--job-id", "j", "--filename", "f"};
  // The missing flag is reported and not a read failure, so the input was not touched before the
  // options had been checked.
  auto no_flag = artifact_write_from(base, unreadable);
  ASSERT_FALSE(no_flag.ok());
  EXPECT_EQ(no_flag.error().code, "missing_stdin_binary");

  Options with_flag = base;
  with_flag.push_back("--stdin-binary");
  // The same descriptor with the flag added: now the options pass, the read is tried and its
  // failure is returned.
  auto read = artifact_write_from(with_flag, unreadable);
  ::close(unreadable);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, "stdin_read_failed");
  EXPECT_EQ(read.error().message, "Is a directory (os error 21)");
  // Input is read before anything is made on disk, so a failed read leaves not even the root
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "art"));
}

}  // namespace
}  // namespace kelv
