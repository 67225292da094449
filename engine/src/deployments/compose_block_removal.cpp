#include "deployments/compose_block_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

constexpr std::string_view kWriteFailed = "compose_write_failed";

// The line without its trailing (Unicode) white space: a non-space first
// character keeps trim_unicode from touching the start.
std::string trim_end(std::string_view line) { return trim_unicode("x" + std::string(line)).substr(1); }

EngineError write_error(int error_number) {
  return EngineError::make(std::string(kWriteFailed), os_error_text(error_number));
}

bool write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string remove_compose_service_block(std::string_view text, std::string_view service) {
  const std::string header = "  " + std::string(service) + ":";
  bool inside_services = false;
  bool skipping = false;
  std::vector<std::string> kept;
  std::vector<std::string> lines = split_lines(text);
  // Only a carriage return before a line feed ends a line; one at the very
  // end of the text belongs to the last line.
  if (!lines.empty() && !text.empty() && text.back() == '\r') lines.back().push_back('\r');
  for (auto& line : lines) {
    const std::string t = trim_end(line);
    const bool top_level_key = !t.empty() && t[0] != ' ' && ends_with(t, ":");
    const bool service_header =
        inside_services && starts_with(t, "  ") && !starts_with(t, "    ") && ends_with(t, ":");
    // Any other entry at column 0 (`version: "3.8"`, `x-common: &c`, "---")
    // is outside the services mapping too; comments are not.
    const bool column_zero_entry = !t.empty() && t[0] != ' ' && t[0] != '\t' && t[0] != '#';
    // An entry at exactly the header's indentation is the next service even
    // when it does not end with ":" (`  svc_b: # note`, `  svc_b: &base`,
    // `  svc_b: {image: y}`): the removed block's own lines are indented
    // deeper. Comments and "- " items are not entries.
    const bool sibling_entry = inside_services && t.size() > 2 && starts_with(t, "  ") && t[2] != ' ' &&
                               t[2] != '\t' && t[2] != '#' &&
                               !(t[2] == '-' && (t.size() == 3 || t[3] == ' ' || t[3] == '\t'));
    if (skipping && !top_level_key && !service_header && !column_zero_entry && !sibling_entry) continue;
    if (t == "services:") {
      kept.push_back(std::move(line));
      inside_services = true;
      skipping = false;
    } else if (inside_services && t == header) {
      skipping = true;
    } else {
      kept.push_back(std::move(line));
      skipping = false;
      if (top_level_key || column_zero_entry) inside_services = false;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

Result<std::optional<std::string>> read_compose_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return EngineError::make("compose_read_failed", os_error_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return EngineError::make("compose_read_failed", os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(bytes)) return EngineError::make("compose_read_failed", "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes));
}

Result<void> replace_compose_file(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Replace the file a symbolic link points at, not the link.
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec) target = fs::path(path);

  struct stat old_stat {};
  bool have_old = ::stat(target.c_str(), &old_stat) == 0;

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return write_error(errno);

  auto fail = [&](int error_number) {
    fd.reset();
    ::unlink(temp.c_str());
    return write_error(error_number);
  };
  if (have_old) {
    if (::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) return fail(errno);
    // Keep the owner when allowed; a plain user cannot and keeps their own.
    if (::fchown(fd.get(), old_stat.st_uid, old_stat.st_gid) != 0) {
      // not fatal
    }
  } else if (::fchmod(fd.get(), 0644) != 0) {
    return fail(errno);
  }
  if (!write_all_bytes(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; the new content is in place either way.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return Ok{};
}

}  // namespace kelv
