#include "update/service_env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd_write.hpp"
#include "core/process.hpp"
#include "core/temp_file_guard.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

bool is_version_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '.' || c == '_' || c == '+' || c == '~' || c == ':' || c == '-';
}

// An assignment of the key: after leading white space, not a comment, the key
// and "=" at once (an "export " line or "KEY =" is someone else's business).
bool assigns_key(std::string_view line) {
  const std::string rest = trim_unicode(line);
  if (starts_with(rest, "#")) return false;
  return starts_with(rest, std::string(kPlatformVersionKey) + "=");
}

std::string parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool is_platform_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_version_char(c)) return false;
  }
  return true;
}

EngineError platform_version_invalid() {
  return EngineError::make("bundle_version_invalid",
                           "bundle version may hold only letters, digits and . _ + ~ : -");
}

std::string env_content_with_value(std::string_view old_content, std::string_view value) {
  const std::string key_line = std::string(kPlatformVersionKey) + "=" + std::string(value);
  std::vector<std::string> lines = split_lines(old_content);
  bool matched = false;
  for (auto& line : lines) {
    if (assigns_key(line)) {
      line = key_line;
      matched = true;
    }
  }
  if (!matched) lines.push_back(key_line);
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content.push_back('\n');
  }
  return content;
}

Result<void> update_env_value_at(const std::string& path, std::string_view value) {
  if (!is_platform_version_text(value)) return platform_version_invalid();

  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  std::string old_content;
  if (existed) {
    // Opened without blocking and refused unless a regular file: a FIFO put
    // in its place would otherwise hold the engine after the copies.
    KELV_TRY(old_content, read_text_file(path, "env_read_failed"));
  }
  const std::string content = env_content_with_value(old_content, value);

  // The new file takes the old one's owner, group and mode before it holds a
  // byte, and reaches the disk before it replaces the old one. A copy of an
  // existing file is born readable by its owner only and is given the old
  // mode once it is the old owner's: until then another user who opened it
  // would keep a descriptor that reads every secret written to it later.
  const std::string temp = path + ".tmp";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error("env_write_failed", errno);
  const mode_t born = existed ? S_IRUSR | S_IWUSR : 0666;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, born));
  if (!fd) return os_error("env_write_failed", errno);
  TempFileGuard guard(temp);
  if (existed) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return os_error("env_chmod_failed", errno);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return os_error("env_chmod_failed", errno);
  }
  if (!write_all(fd.get(), content)) return os_error("env_write_failed", errno);
  if (::fsync(fd.get()) != 0) return os_error("env_write_failed", errno);
  if (::close(fd.release()) != 0) return os_error("env_write_failed", errno);

  if (::rename(temp.c_str(), path.c_str()) != 0) return os_error("env_replace_failed", errno);
  guard.disarm();
  UniqueFd dir(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return os_error("env_replace_failed", errno);
  return Ok{};
}

Result<void> update_env_value(std::string_view value) {
  return update_env_value_at(std::string(kServiceEnvFile), value);
}

}  // namespace kelv
