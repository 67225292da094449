/*
 * Checks an update file through one open descriptor and shapes the outcome as JSON.
 * verify_update_package opens the file, lets the hold replace the descriptor with a private copy,
 * rewinds it through package_input, runs sha256sum on it and leaves the judgement to
 * record_digest. The descriptor's offset is shared with child processes and moves as they read, so
 * package_input has to come before each child that reads the file from its start.
 */
#include "update/package_verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "core/fd_write.hpp"
#include "core/file_paths.hpp"
#include "core/text.hpp"
#include "update/bundle_archive.hpp"

namespace kelv {

namespace {

// The first word of a text, white space around it dropped.
std::string first_word(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\v\f\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_first_of(" \t\n\v\f\r", begin);
  return std::string(text.substr(begin, end - begin));  // npos - begin: to the end
}

EngineError not_a_file() {
  return EngineError::make("update_package_not_file", "update package path must be a file");
}

}  // namespace

Result<std::string> normalize_sha256(std::string_view text) {
  std::string digest = to_lower_ascii(trim_unicode(text));
  // The length is counted in bytes after trimming, so empty text fails here, and 64 bytes with a
  // single "g" among them fail in the loop.
  bool hex = digest.size() == 64;
  for (char c : digest) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!hex) return EngineError::make("invalid_sha256", "sha256 must be a 64-character hex string");
  return digest;
}

Result<int> package_input(const VerifiedPackage& package, std::string_view error_code) {
  // The returned number is borrowed: the package still owns the descriptor and must outlive the
  // child that reads from it.
  if (::lseek(package.file.get(), 0, SEEK_SET) != 0) {
    return EngineError::make(std::string(error_code), os_error_text(errno));
  }
  return package.file.get();
}

namespace {

// Copies every byte `from` yields, from its start, to the end of `to`.
Result<std::uint64_t> copy_bytes(int from, int to) {
  auto failed = [](int error_number) {
    return EngineError::make("update_package_copy_failed", os_error_text(error_number));
  };
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    // pread works from its own offset and leaves that of `from` alone. A short read only advances
    // by what came: 100000 bytes may arrive as 65536, then 34464, then 0, which ends the loop with
    // 100000 as the size.
    const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return failed(errno);
    }
    offset += n;
  }
  return static_cast<std::uint64_t>(offset);
}

// A new file in `dir` open for reading and writing: nameless where the file
// system allows it, else made under a name of its own and unlinked at once.
Result<UniqueFd> open_copy(const std::string& dir, const std::string& name) {
  auto failed = [](int error_number) {
    return EngineError::make("update_package_copy_failed", os_error_text(error_number));
  };
  if (name.empty()) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // These three errors are how a kernel or file system without O_TMPFILE answers, so only they
    // lead to the named fallback; others, such as a full disk, are reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
    const std::string spare = join_path(dir, ".package");
    // O_EXCL refuses a name that already exists, even a link, so the descriptor is sure to belong
    // to a new file. It keeps that file alive after the unlink.
    fd.reset(::open(spare.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return failed(errno);
    ::unlink(spare.c_str());
    return fd;
  }
  UniqueFd fd(::open(join_path(dir, name).c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failed(errno);
  return fd;
}

}  // namespace

PackageHold private_copy_in(std::string dir, std::string name) {
  return [dir = std::move(dir), name = std::move(name)](VerifiedPackage& package) -> Result<void> {
    KELV_TRY(UniqueFd copy, open_copy(dir, name));
    // The size becomes the number of bytes really copied, since the source may have changed after
    // fstat. The package keeps its original file until the copy has succeeded. Writing leaves the
    // copy's offset at its end, hence the rewind in package_input.
    KELV_TRY(package.size_bytes, copy_bytes(package.file.get(), copy.get()));
    package.file = std::move(copy);
    if (!name.empty()) package.copy_path = join_path(dir, name);
    return Ok{};
  };
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> file_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", "name." gives an empty but present extension, and ".profile" gives
  // none. ".." needs its own test because its last dot is at position 1, not 0.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

Result<VerifiedPackage> verify_update_package(const std::string& path,
                                              const std::optional<std::string>& expected,
                                              const PackageHold& hold) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return EngineError::make("update_package_unreadable", os_error_text(errno));
  }
  // Judging the type before the open means that a device or FIFO is turned away without being
  // opened.
  if (!S_ISREG(info.st_mode)) return not_a_file();
  // Opened once; what the path names from here on does not matter. Without
  // blocking, in case a FIFO has been put in its place meanwhile.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file || ::fstat(file.get(), &info) != 0) {
    return EngineError::make("update_package_unreadable", os_error_text(errno));
  }
  // The second look is at the opened file itself, which may differ from what stat saw; the size
  // recorded below comes from it too.
  if (!S_ISREG(info.st_mode)) return not_a_file();
  // O_NONBLOCK stays: a regular file whose reads would wait (a kernel log,
  // say) fails them instead of holding the engine and its children.
  VerifiedPackage package;
  package.path = path;
  package.size_bytes = static_cast<std::uint64_t>(info.st_size);
  package.file = std::move(file);
  const bool digest = expected && !is_blank(*expected);
  std::string wanted;
  if (digest) {
    // A malformed expected digest ends the check here, before the hold spends time on a copy.
    KELV_TRY(wanted, normalize_sha256(*expected));
  }
  if (hold) KELV_CHECK(hold(package));
  if (!digest) return package;

  RunOptions digest_input;
  // Taken only after the hold, which may have replaced the descriptor; one fetched earlier could
  // belong to the file just closed.
  KELV_TRY(digest_input.stdin_fd, package_input(package, "sha256sum_failed"));
  KELV_TRY(auto run,
           run_capture(Command("sha256sum", {"-"}), "sha256sum_unavailable", digest_input));
  KELV_CHECK(record_digest(package, run, wanted));
  return package;
}

Result<void> record_digest(VerifiedPackage& package, const ProcessOutput& sha256sum,
                           const std::string& wanted) {
  if (!sha256sum.success())
    return EngineError::make("sha256sum_failed", command_output_text(sha256sum.stderr_bytes));
  // sha256sum prints the digest followed by the input's name, "-" here, so only the first word
  // counts.
  std::string word = first_word(utf8_lossy(sha256sum.stdout_bytes));
  if (word.empty()) return EngineError::make("sha256sum_failed", "sha256sum returned empty output");
  KELV_TRY(std::string actual, normalize_sha256(word));
  // A plain comparison is enough because both sides are lower-case hex; a `wanted` that was not
  // normalised could fail to match on case alone. The package is changed only after this test, so
  // a failure leaves its digests unset.
  if (actual != wanted)
    return EngineError::make("sha256_mismatch", "update package SHA256 does not match");
  package.sha256_actual = std::move(actual);
  package.sha256_expected = wanted;
  return Ok{};
}

void add_package_fields(nlohmann::json& object, const VerifiedPackage& package) {
  auto optional_text = [](const std::optional<std::string>& value) {
    // Both branches are built as json because the conditional needs one common type, and an absent
    // digest has to appear as null rather than be left out.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  object["path"] = package.path;
  object["sha256_actual"] = optional_text(package.sha256_actual);
  object["sha256_expected"] = optional_text(package.sha256_expected);
  object["size_bytes"] = package.size_bytes;
}

nlohmann::json update_result(std::string_view action, bool dry_run,
                             const VerifiedPackage& package) {
  nlohmann::json result = nlohmann::json::object();
  result["action"] = action;
  result["dry_run"] = dry_run;
  add_package_fields(result, package);
  return result;
}

void add_program_outputs(nlohmann::json& result, const ProcessOutput& output) {
  result["exit_code"] = 0;
  result["stdout"] = command_output_text(output.stdout_bytes);
  result["stderr"] = command_output_text(output.stderr_bytes);
}

}  // namespace kelv
