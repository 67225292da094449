#include "jobs/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_paths.hpp"
#include "core/json_text.hpp"
#include "core/temp_file_guard.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

enum class Component { Root, Current, Parent, Normal };

// Splits a relative POSIX path the way the name rules read it: a leading "/"
// is a root component, empty pieces are skipped, "." is skipped except as the
// very first piece of a relative path.
std::vector<Component> path_components(std::string_view text) {
  std::vector<Component> out;
  const bool absolute = starts_with(text, "/");
  if (absolute) out.push_back(Component::Root);
  const auto pieces = split(text, '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.empty()) continue;
    if (piece == ".") {
      if (i == 0 && !absolute) out.push_back(Component::Current);
      continue;
    }
    out.push_back(piece == ".." ? Component::Parent : Component::Normal);
  }
  return out;
}

Result<void> make_directories(const std::string& path) {
  // Every missing directory from the top down, mode 0777 less the umask.
  std::string prefix;
  const bool absolute = starts_with(path, "/");
  if (absolute) prefix = "/";
  const auto pieces = split(path, '/');
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!prefix.empty() && !ends_with(prefix, "/")) prefix.push_back('/');
    prefix += piece;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return os_error("artifact_mkdir_failed", err);
  }
  return Ok{};
}

Result<void> write_artifact_bytes(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("artifact_write_failed", errno);
    }
    if (n == 0) return EngineError::make("artifact_write_failed", "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

// Opens (creating where missing) each directory of the job id below the
// root's descriptor, one component at a time and never through a symbolic
// link, so that nothing is created or opened outside the root and the file
// is later written relative to the directory that was checked.
Result<UniqueFd> open_job_directory(std::string_view artifact_root, std::string_view job_id) {
  UniqueFd dir(::open(std::string(artifact_root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error("artifact_root_invalid", errno);
  std::string walked;  // the job id's directories opened so far, each followed by "/"
  for (const std::string& piece : split(job_id, '/')) {
    if (piece.empty() || piece == ".") continue;
    int made = 0;
    if (::mkdirat(dir.get(), piece.c_str(), 0777) != 0) made = errno;
    if (made != 0 && made != EEXIST) return os_error("artifact_mkdir_failed", made);
    UniqueFd next(::openat(dir.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          // Refused wherever it points, inside the root too: a link is
          // never followed below the root.
          return EngineError::make("unsafe_artifact_path", "artifact job directory " + walked + piece +
                                                               " is a symbolic link, which is not followed");
        }
        // Something else than a directory is in the way.
        if (!S_ISDIR(st.st_mode)) return os_error("artifact_mkdir_failed", made != 0 ? made : err);
      }
      return os_error("artifact_job_dir_invalid", err);
    }
    dir = std::move(next);
    walked += piece + "/";
  }
  return dir;
}

std::string relative_path(std::string_view job_id, std::string_view file_name) {
  std::string out(job_id);
  out.push_back('/');
  out += file_name;
  return out;
}

Result<std::string> read_all(int fd) {
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("stdin_read_failed", errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

struct ArtifactNames {
  std::string root;
  std::string job_id;
  std::string file_name;
};

Result<ArtifactNames> required_names(const Options& options) {
  ArtifactNames names;
  KELV_TRY(names.root, require_arg(options, "--artifact-root"));
  KELV_TRY(names.job_id, require_arg(options, "--job-id"));
  KELV_TRY(names.file_name, require_arg(options, "--filename"));
  return names;
}

}  // namespace

Result<ArtifactPaths> safe_artifact_path(std::string_view artifact_root, std::string_view job_id,
                                         std::string_view file_name) {
  if (artifact_root.empty()) {
    return EngineError::make("invalid_artifact_root", "artifact-root must not be empty");
  }
  const auto job_parts = path_components(job_id);
  bool job_ok = !job_id.empty() && !job_parts.empty();
  for (const auto part : job_parts) job_ok = job_ok && part == Component::Normal;
  if (!job_ok) {
    return EngineError::make("invalid_job_id", "job-id must be a safe relative path component");
  }
  if (file_name.empty()) return EngineError::make("invalid_filename", "filename must not be empty");
  const auto file_parts = path_components(file_name);
  if (file_parts.size() != 1 || file_parts.front() != Component::Normal) {
    return EngineError::make("invalid_filename",
                             "filename must be a single safe relative path component");
  }
  ArtifactPaths paths;
  paths.job_dir = join_path(artifact_root, job_id);
  paths.file_path = join_path(paths.job_dir, file_name);
  return paths;
}

Result<nlohmann::json> write_artifact_bytes(std::string_view artifact_root, std::string_view job_id,
                                            std::string_view file_name, std::string_view bytes,
                                            std::string_view content_type) {
  KELV_TRY(const ArtifactPaths paths, safe_artifact_path(artifact_root, job_id, file_name));
  // The root itself is the caller's choice and may be (or pass through) a link.
  KELV_CHECK(make_directories(std::string(artifact_root)));
  // The temporary file, the rename and the directory sync all go through one
  // handle on the job directory.
  KELV_TRY(const UniqueFd dir, open_job_directory(artifact_root, job_id));
  const std::string temp_name =
      "." + std::string(file_name) + ".tmp-" + std::to_string(static_cast<long>(::getpid()));
  // A left-over temporary file of an earlier run under the same process id is
  // replaced; whatever sits at that name (a symbolic link included) is never
  // followed or written through.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return os_error("artifact_write_failed", errno);
  }
  UniqueFd file(::openat(dir.get(), temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return os_error("artifact_write_failed", errno);
  // A write that fails (a full disk) takes its partial file with it: left,
  // it would keep the space, and every retry under another process id would
  // add one more.
  TempFileGuard temp(dir.get(), temp_name);
  KELV_CHECK(write_artifact_bytes(file.get(), bytes));
  if (::fsync(file.get()) != 0) return os_error("artifact_sync_failed", errno);
  if (::close(file.release()) != 0 && errno != EINTR) return os_error("artifact_write_failed", errno);
  const std::string final_name(file_name);
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    return os_error("artifact_rename_failed", errno);
  }
  temp.disarm();
  // The rename itself reaches the disk only with the directory.
  if (::fsync(dir.get()) != 0) return os_error("artifact_sync_failed", errno);

  nlohmann::json record = nlohmann::json::object();
  record["content_type"] =
      content_type.empty() ? content_type_for_filename(file_name) : std::string(content_type);
  record["filename"] = std::string(file_name);
  record["job_id"] = std::string(job_id);
  record["path"] = utf8_lossy(paths.file_path);
  record["relative_path"] = relative_path(job_id, file_name);
  record["size_bytes"] = static_cast<std::uint64_t>(bytes.size());
  return record;
}

std::string content_type_for_filename(std::string_view file_name) {
  const std::string name = to_lower_ascii(file_name);
  if (ends_with(name, ".wav")) return "audio/wav";
  if (ends_with(name, ".mp3")) return "audio/mpeg";
  if (ends_with(name, ".ogg")) return "audio/ogg";
  if (ends_with(name, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string default_output_filename(std::string_view content_type) {
  const std::string type = to_lower_ascii(content_type);
  if (contains(type, "json")) return "result.json";
  if (contains(type, "audio/wav") || contains(type, "audio/x-wav")) return "output.wav";
  if (contains(type, "audio/mpeg") || contains(type, "audio/mp3")) return "output.mp3";
  if (contains(type, "audio/ogg")) return "output.ogg";
  return "output.bin";
}

Result<std::string> artifact_write(const Options& options) { return artifact_write_from(options, 0); }

Result<std::string> artifact_write_from(const Options& options, int input_fd) {
  KELV_TRY(const ArtifactNames names, required_names(options));
  if (!arg_flag(options, "--stdin-binary")) return missing_option("--stdin-binary");
  const std::string content_type = arg_value(options, "--content-type").value_or("");
  KELV_TRY(const std::string bytes, read_all(input_fd));
  KELV_TRY(const nlohmann::json record,
           write_artifact_bytes(names.root, names.job_id, names.file_name, bytes, content_type));
  return json_to_string(record);
}

Result<std::string> artifact_inspect(const Options& options) {
  KELV_TRY(const ArtifactNames names, required_names(options));
  KELV_TRY(const ArtifactPaths paths, safe_artifact_path(names.root, names.job_id, names.file_name));
  nlohmann::json out = nlohmann::json::object();
  out["filename"] = names.file_name;
  out["job_id"] = names.job_id;
  out["relative_path"] = relative_path(names.job_id, names.file_name);
  struct stat st {};
  if (::lstat(paths.file_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error("artifact_inspect_failed", errno);
    out["exists"] = false;
    out["modified_unix_ms"] = nullptr;
    out["size_bytes"] = nullptr;
    return json_to_string(out);
  }
  out["content_type"] = content_type_for_filename(names.file_name);
  out["exists"] = true;
  out["path"] = utf8_lossy(paths.file_path);
  out["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) {
    out["modified_unix_ms"] = nullptr;
  } else {
    out["modified_unix_ms"] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  }
  return json_to_string(out);
}

}  // namespace kelv
