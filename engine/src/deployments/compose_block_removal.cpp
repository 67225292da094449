#include "deployments/compose_block_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/unique_fd.hpp"
#include "images/compose_line_scanner.hpp"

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

namespace {

// What removing a service's block does to the lines of a compose file.
struct RemovalPlan {
  std::string bom;
  std::vector<std::string> lines;
  std::vector<bool> drop;
  // Lines "{}" put where the last service of a section went: (index of the
  // line they stand before, indentation).
  std::vector<std::pair<std::size_t, std::size_t>> empty_mappings;
  // Anchors the dropped lines define that kept lines use.
  std::vector<std::string> broken_anchors;
};

struct LineInfo {
  bool continuation = false;
  bool blank = false;
  bool comment = false;
  std::size_t indent = 0;
  std::optional<ComposeKeyLine> key;
  bool document_marker = false;
  std::vector<ComposeAnchorEvent> anchors;
};

bool is_document_marker(std::string_view t) {
  return t == "---" || t == "..." || starts_with(t, "--- ") || starts_with(t, "---\t") || starts_with(t, "... ");
}

RemovalPlan plan_removal(std::string_view text, std::string_view service) {
  RemovalPlan plan;
  // A byte-order mark is not part of the first line; it stays in the output.
  const std::string_view body = without_byte_order_mark(text);
  plan.bom = std::string(text.substr(0, text.size() - body.size()));
  plan.lines = split_lines(body);
  // Only a carriage return before a line feed ends a line; one at the very
  // end of the text belongs to the last line.
  if (!plan.lines.empty() && !body.empty() && body.back() == '\r') plan.lines.back().push_back('\r');

  std::vector<LineInfo> info(plan.lines.size());
  ComposeLineScanner scanner;
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    const std::string t = trim_end(plan.lines[i]);
    LineInfo& line = info[i];
    // A line inside a value begun earlier (a flow collection, a quoted
    // string, a block scalar or a plain value over several lines) never
    // starts or ends a block, however it is indented.
    line.continuation = scanner.continues_value(t);
    line.anchors = scanner.feed(t);
    if (line.continuation) continue;
    line.blank = is_blank_line(t);
    line.comment = is_comment_line(t);
    line.indent = indent_of(t);
    line.key = compose_key_line(t);
    line.document_marker = is_document_marker(t);
  }

  // A key at column 0 (`version: "3.8"`, `x-common: &c`, `!!str networks:`)
  // or a document marker leaves the services mapping.
  auto top_level = [&](std::size_t i) {
    const LineInfo& line = info[i];
    return !line.continuation && ((line.key && line.indent == 0) || line.document_marker);
  };
  plan.drop.assign(plan.lines.size(), false);
  bool inside_services = false;
  std::optional<std::size_t> entry_indent;
  bool skipping = false;
  std::optional<std::size_t> first_removed;
  std::size_t kept_entries = 0;
  auto end_section = [&] {
    if (first_removed && kept_entries == 0) plan.empty_mappings.emplace_back(*first_removed, *entry_indent);
    inside_services = false;
    entry_indent.reset();
    first_removed.reset();
    kept_entries = 0;
    skipping = false;
  };
  // The entries of the services mapping are the keys at the indentation of
  // its first line, whatever the file uses (two spaces, four, ...).
  auto entry = [&](std::size_t i) {
    return inside_services && entry_indent && !info[i].continuation && info[i].key &&
           info[i].indent == *entry_indent;
  };
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    const LineInfo& line = info[i];
    if (top_level(i)) {
      end_section();
      inside_services = line.key && line.key->key == "services" && !line.key->inline_value;
      continue;
    }
    if (inside_services && !entry_indent && !line.continuation && !line.blank && !line.comment) {
      entry_indent = line.indent;
    }
    if (entry(i)) {
      // A header is the service's name as a key, also quoted, with a
      // comment, an anchor or an inline value.
      skipping = line.key->key == service;
      if (skipping) {
        if (!first_removed) first_removed = i;
      } else {
        ++kept_entries;
      }
      plan.drop[i] = skipping;
      continue;
    }
    if (!skipping) continue;
    // Comments no deeper than the headers that lead only to the next entry
    // (or to the end) belong to what follows: they stay.
    if (line.comment && line.indent <= *entry_indent) {
      std::size_t j = i + 1;
      while (j < plan.lines.size() && !info[j].continuation && (info[j].blank || info[j].comment)) ++j;
      if (j == plan.lines.size() || top_level(j) || entry(j)) {
        skipping = false;
        continue;
      }
    }
    plan.drop[i] = true;
  }
  end_section();

  // An alias means the anchor of that name defined last before it.
  std::map<std::string, bool> defined_in_dropped;
  std::set<std::string> broken;
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    for (const ComposeAnchorEvent& event : info[i].anchors) {
      if (!event.alias) {
        defined_in_dropped[event.name] = plan.drop[i];
      } else if (!plan.drop[i]) {
        auto found = defined_in_dropped.find(event.name);
        if (found != defined_in_dropped.end() && found->second) broken.insert(event.name);
      }
    }
  }
  plan.broken_anchors.assign(broken.begin(), broken.end());
  return plan;
}

}  // namespace

std::string remove_compose_service_block(std::string_view text, std::string_view service) {
  const RemovalPlan plan = plan_removal(text, service);
  std::vector<std::string> kept;
  std::size_t next_empty = 0;
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    // The last service of a section leaves an empty mapping in its place:
    // "services:" with no value is not a mapping.
    if (next_empty < plan.empty_mappings.size() && plan.empty_mappings[next_empty].first == i) {
      kept.push_back(std::string(plan.empty_mappings[next_empty++].second, ' ') + "{}");
    }
    if (!plan.drop[i]) kept.push_back(plan.lines[i]);
  }
  std::string out(plan.bom);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  if (out.size() == plan.bom.size() || out.back() != '\n') out.push_back('\n');
  return out;
}

Result<void> check_compose_service_removal(std::string_view text, std::string_view service) {
  const RemovalPlan plan = plan_removal(text, service);
  if (plan.broken_anchors.empty()) return Ok{};
  std::string names;
  for (const std::string& name : plan.broken_anchors) names += (names.empty() ? "&" : ", &") + name;
  return EngineError::make("compose_anchor_in_use",
                           "the block of service " + std::string(service) + " defines " + names +
                               ", which the rest of the compose file uses; the service was not removed");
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
