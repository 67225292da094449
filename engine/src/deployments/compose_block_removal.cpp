#include "deployments/compose_block_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "deployments/compose_line_scanner.hpp"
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
  // A byte-order mark is not part of the first line; it stays in the output.
  const std::string_view body = without_byte_order_mark(text);
  const std::string_view bom = text.substr(0, text.size() - body.size());
  text = body;

  const std::string header = "  " + std::string(service) + ":";
  bool inside_services = false;
  bool skipping = false;
  ComposeLineScanner scanner;
  std::vector<std::string> kept;
  std::vector<std::string> lines = split_lines(text);
  // Only a carriage return before a line feed ends a line; one at the very
  // end of the text belongs to the last line.
  if (!lines.empty() && !text.empty() && text.back() == '\r') lines.back().push_back('\r');
  for (auto& line : lines) {
    // A line inside a value begun earlier (a flow list, a quoted string or a
    // block scalar over several lines) never starts or ends a block, however
    // it is indented.
    const bool continuation = scanner.continues_value(line);
    scanner.feed(line);
    const std::string t = trim_end(line);
    bool top_level_entry = false;
    bool next_service = false;
    if (!continuation) {
      const std::size_t indent = indent_of(t);
      // A key at column 0 (`version: "3.8"`, `x-common: &c`, `networks:`) or
      // a document marker leaves the services mapping.
      top_level_entry = indent == 0 && (is_mapping_key_line(t) || t == "---" || t == "..." ||
                                        starts_with(t, "--- ") || starts_with(t, "---\t"));
      // A key at the header's indentation is the next service, also with a
      // comment, an anchor or an inline value (`  svc_b: {image: y}`).
      next_service = inside_services && indent == 2 && is_mapping_key_line(t);
    }
    if (skipping && !top_level_entry && !next_service) continue;
    if (!continuation && t == "services:") {
      kept.push_back(std::move(line));
      inside_services = true;
      skipping = false;
    } else if (!continuation && inside_services && t == header) {
      skipping = true;
    } else {
      kept.push_back(std::move(line));
      skipping = false;
      if (top_level_entry) inside_services = false;
    }
  }
  std::string out(bom);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  if (out.size() == bom.size() || out.back() != '\n') out.push_back('\n');
  return out;
}

Result<std::optional<std::string>> read_compose_text(const std::string& path) {
  return read_text_file_if_present(path, "compose_read_failed");
}

namespace {

Result<std::string> read_from_start(int fd) {
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

bool write_from_start(int fd, std::string_view bytes) {
  off_t at = 0;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return ::ftruncate(fd, at) == 0 && ::fsync(fd) == 0;
}

// Writes the same file over from its first byte: the inode, and with it its
// hard links, owner, group, mode and any bind mount of it, stays. When the
// write fails the old bytes are put back.
Result<void> rewrite_in_place(const std::string& target, std::string_view content) {
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return write_error(errno);
  KELV_TRY(const std::string old_bytes, read_from_start(fd.get()));
  if (write_from_start(fd.get(), content)) return Ok{};
  const int error_number = errno;
  (void)write_from_start(fd.get(), old_bytes);
  return write_error(error_number);
}

// Errors of the temporary-file way that only say it is not possible here
// (a folder we may not write, a file mounted on its own).
bool rename_way_impossible(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EROFS ||
         error_number == EBUSY || error_number == EXDEV;
}

}  // namespace

Result<void> replace_compose_file(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Replace the file a symbolic link points at, not the link.
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec) target = fs::path(path);

  struct stat old_stat {};
  const bool have_old = ::stat(target.c_str(), &old_stat) == 0;
  // A second name of the same file would keep the old content after a
  // rename; so would a file that is not a plain one.
  if (have_old && (old_stat.st_nlink > 1 || !S_ISREG(old_stat.st_mode))) {
    return rewrite_in_place(target.string(), content);
  }

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) {
    const int error_number = errno;
    if (have_old && rename_way_impossible(error_number)) return rewrite_in_place(target.string(), content);
    return write_error(error_number);
  }

  auto discard = [&] {
    fd.reset();
    ::unlink(temp.c_str());
  };
  auto fail = [&](int error_number) {
    discard();
    return write_error(error_number);
  };
  if (have_old) {
    if (::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) return fail(errno);
    // A file of another owner keeps its owner only when written in place.
    struct stat temp_stat {};
    if (::fchown(fd.get(), old_stat.st_uid, old_stat.st_gid) != 0 || ::fstat(fd.get(), &temp_stat) != 0 ||
        temp_stat.st_uid != old_stat.st_uid || temp_stat.st_gid != old_stat.st_gid) {
      discard();
      return rewrite_in_place(target.string(), content);
    }
  } else if (::fchmod(fd.get(), 0644) != 0) {
    return fail(errno);
  }
  if (!write_all_bytes(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    if (have_old && rename_way_impossible(error_number)) return rewrite_in_place(target.string(), content);
    return write_error(error_number);
  }

  // Make the rename itself durable; the new content is in place either way.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return Ok{};
}

}  // namespace kelv
