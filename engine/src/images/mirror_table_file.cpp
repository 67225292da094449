#include "images/mirror_table_file.hpp"

#include <cstdlib>
#include <utility>

#include "core/options.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelv {

namespace {

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// The next blank-separated word of `rest`, which keeps what follows it.
std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space_or_tab(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space_or_tab(rest[end])) ++end;
  const std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

Result<std::vector<MirrorTableFileEntry>> parse_mirror_table_text(std::string_view text) {
  std::vector<MirrorTableFileEntry> entries;
  std::size_t number = 0;
  for (const std::string& raw : split_lines(text)) {
    ++number;
    const std::string line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    MirrorTableFileEntry entry;
    entry.host = std::string(next_word(rest));
    const std::string_view tier = next_word(rest);
    if (!tier.empty()) {
      const auto value = parse_unsigned_decimal(tier, 3);
      if (!value || *value < 1) {
        return EngineError::make("invalid_mirror_table", "line " + std::to_string(number) +
                                                             ": tier must be 1, 2 or 3, not " +
                                                             std::string(tier));
      }
      entry.tier = static_cast<std::uint8_t>(*value);
    }
    const std::string label = trim_ascii(rest);
    entry.label = label.empty() ? entry.host : label;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<std::vector<MirrorTableFileEntry>>> mirror_table_from_environment() {
  const char* path = std::getenv(kMirrorTableFileVariable);
  if (path == nullptr || *path == '\0') return std::optional<std::vector<MirrorTableFileEntry>>();
  auto text = read_text_file(path, "mirror_table_read_failed");
  if (!text.ok()) {
    return EngineError::make("mirror_table_read_failed",
                             std::string(path) + ": " + text.error().message);
  }
  KELV_TRY(auto entries, parse_mirror_table_text(*text));
  return std::optional<std::vector<MirrorTableFileEntry>>(std::move(entries));
}

}  // namespace kelv
