/*
 * Checks a bundle's file name and member listing as plain text, then does the file system side:
 * making a private work directory and finding the manifest's directory in what was unpacked there.
 * UpdateWorkDir::create makes the base directory, sweeps leftovers, makes a fresh directory and
 * keeps both its given and its resolved path. The given path is used for access and removal, the
 * resolved one for the containment test in holds. The installer runs the listing check before it
 * unpacks, and find_bundle_root after.
 */
#include "update/bundle_archive.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/exit_cleanup.hpp"
#include "core/file_paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "update/private_tree.hpp"

namespace kelv {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// An empty result means failure. Nothing is freed in that case, so errno is still the one realpath
// set when create reads it.
std::string resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Every kind of update work directory, for the sweep of those a killed run
// left.
constexpr std::string_view kWorkDirPrefixes[] = {kBundleWorkDirPrefix, kDebWorkDirPrefix};

}  // namespace

bool is_bundle_file_name(std::string_view path) {
  // Trailing slashes go first, or the last component would be empty: "/tmp/Kit.TGZ/" is judged as
  // "kit.tgz".
  std::string_view name = without_trailing_slashes(path);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == ".." || !is_valid_utf8(name)) return false;
  const std::string lower = to_lower_ascii(name);
  return ends_with(lower, "tar.gz") || ends_with(lower, ".tgz");
}

bool is_plain_member_path(std::string_view member) {
  const std::string_view path = without_trailing_slashes(member);
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  // Whole components are compared, so "a/..b" passes while "a/../b" is refused.
  const auto pieces = split(path, '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // "./a" names the archived directory itself; "a/./b" is just a/b.
    if (piece == "." && i == 0) return false;
    if (piece == "..") return false;
  }
  return true;
}

bool is_plain_listing(std::string_view listing) {
  for (const auto& line : split_lines(listing)) {
    if (!is_plain_member_path(line)) return false;
  }
  return true;
}

// Grows the prefix one component at a time: "/a//b" tries "/a", then "/a/b". Directories made
// before a failure stay.
Result<void> create_directories(const std::string& path, std::string_view error_code) {
  std::string prefix = starts_with(path, "/") ? "/" : "";
  for (const auto& piece : split(path, '/')) {
    if (piece.empty()) continue;
    if (!prefix.empty() && !ends_with(prefix, "/")) prefix.push_back('/');
    prefix += piece;
    // Making it first and judging the error after leaves no gap: a directory that another process
    // makes meanwhile just ends as EEXIST.
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    // EEXIST is also reported for a plain file of that name, which is still an error.
    if (err == EEXIST && is_directory(prefix)) continue;
    return os_error(error_code, err);
  }
  return Ok{};
}

namespace {

std::string work_dir_base() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && env[0] == '/' ? env : "/tmp";
}

}  // namespace

void remove_work_dirs_left_by_killed_runs() {
  // Both prefixes are swept, whichever kind of directory is about to be made.
  remove_directories_left_by_killed_runs(
      work_dir_base(),
      std::vector<std::string_view>(std::begin(kWorkDirPrefixes), std::end(kWorkDirPrefixes)));
}

Result<UpdateWorkDir> UpdateWorkDir::create(std::string_view prefix, std::string_view error_code) {
  const std::string base = work_dir_base();
  KELV_CHECK(create_directories(base, error_code));
  remove_work_dirs_left_by_killed_runs();
  // A fresh directory of our own (exclusive creation, 0700): nobody can have
  // prepared what gets unpacked and copied from it. Its name says whose it is.
  std::string name = join_path(base, std::string(prefix) + exit_cleanup_owner_tag() + "XXXXXX");
  // mkdtemp writes the chosen characters over the six X's, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return os_error(error_code, errno);
  std::string path(buffer.data());
  std::string canonical = resolved_path(path);
  if (canonical.empty()) {
    // Saved before rmdir, which may overwrite errno.
    const int err = errno;
    ::rmdir(path.c_str());
    return os_error(error_code, err);
  }
  return UpdateWorkDir(std::move(path), std::move(canonical));
}

UpdateWorkDir::UpdateWorkDir(std::string path, std::string canonical)
    : path_(std::move(path)), canonical_(std::move(canonical)), on_signal_(path_) {}

UpdateWorkDir::UpdateWorkDir(UpdateWorkDir&& other) noexcept
    : path_(std::move(other.path_)),
      canonical_(std::move(other.canonical_)),
      on_signal_(std::move(other.on_signal_)) {
  // A moved-from string need not be empty; clearing it keeps the source's destructor from removing
  // the directory the new owner holds.
  other.path_.clear();
}

UpdateWorkDir::~UpdateWorkDir() {
  if (path_.empty()) return;
  // Links inside are removed, not followed; failures are ignored. A signal
  // meanwhile removes what is left.
  remove_tree(path_);
}

bool UpdateWorkDir::holds(const std::string& path) const {
  const std::string resolved = resolved_path(path);
  if (resolved.empty()) return false;
  // The added slash keeps siblings out: with "/tmp/w1" as the directory, "/tmp/w12/x" is not
  // inside.
  return resolved == canonical_ || starts_with(resolved, canonical_ + "/");
}

Result<std::string> find_bundle_root(const std::string& dir) {
  if (is_regular_file(join_path(dir, "manifest.json"))) return dir;
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return os_error("bundle_read_failed", errno);
  std::vector<std::string> roots;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return os_error("bundle_read_failed", errno);
      break;
    }
    const std::string name = entry->d_name;
    // ".." would make the parent of the unpacked directory a candidate.
    if (name == "." || name == "..") continue;
    const std::string candidate = join_path(dir, name);
    if (is_directory(candidate) && is_regular_file(join_path(candidate, "manifest.json"))) {
      roots.push_back(candidate);
    }
  }
  // None and several fail alike, so the result never depends on the order readdir gives.
  if (roots.size() != 1) {
    return EngineError::make("bundle_manifest_missing",
                             "bundle must contain exactly one manifest.json");
  }
  return roots.front();
}

}  // namespace kelv
