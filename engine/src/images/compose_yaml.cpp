#include "images/compose_yaml.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "core/text_file.hpp"

namespace kelv {

namespace {

// Merge keys that bring in mappings which merge again: as deep as anyone
// writes them, and no deeper, so that a key merging itself ends.
constexpr int kMergeDepth = 32;

bool is_merge_key(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

void collect_entries(const YAML::Node& map, int depth, ComposeEntries& out) {
  if (!map.IsMap() || depth > kMergeDepth) return;
  // The mappings each merge key brings in, one list per merge key in file
  // order: a later merge key wins over an earlier one, and within one list
  // an earlier mapping over a later one.
  std::vector<std::vector<YAML::Node>> merge_keys;
  std::set<std::string> own;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The entry's nodes, not the iterator's short-lived view of them.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (is_merge_key(key)) {
      std::vector<YAML::Node>& sources = merge_keys.emplace_back();
      if (value.IsMap()) sources.push_back(value);
      if (value.IsSequence()) {
        for (const YAML::Node& item : value) sources.push_back(item);
      }
      continue;
    }
    if (!key.IsScalar()) continue;
    // A key written twice holds its last value, in the place of its first.
    if (!own.insert(key.Scalar()).second) {
      for (auto& entry : out) {
        if (entry.first == key.Scalar()) entry.second = value;
      }
      continue;
    }
    out.emplace_back(key.Scalar(), value);
  }
  std::vector<YAML::Node> merged;
  for (auto group = merge_keys.rbegin(); group != merge_keys.rend(); ++group) {
    merged.insert(merged.end(), group->begin(), group->end());
  }
  for (const YAML::Node& source : merged) {
    ComposeEntries brought;
    collect_entries(source, depth + 1, brought);
    for (auto& [key, value] : brought) {
      if (own.insert(key).second) out.emplace_back(key, value);
    }
  }
}

}  // namespace

YAML::Node ComposeYaml::root() const { return documents.empty() ? YAML::Node() : documents.front(); }

std::size_t ComposeYaml::byte_at(const YAML::Node& node) const {
  const int pos = node.Mark().pos;
  return mark_offset + static_cast<std::size_t>(std::max(pos, 0));
}

std::optional<ComposeYaml> read_compose_yaml(std::string_view text, std::string* why) {
  ComposeYaml out;
  out.mark_offset = text.size() - without_byte_order_mark(text).size();
  try {
    out.documents = YAML::LoadAll(std::string(text));
  } catch (const std::exception& error) {
    if (why != nullptr) *why = error.what();
    return std::nullopt;
  }
  return out;
}

ComposeEntries compose_mapping_entries(const YAML::Node& map) {
  ComposeEntries out;
  collect_entries(map, 0, out);
  return out;
}

ComposeEntries compose_yaml_services(const YAML::Node& root) {
  const auto services = compose_entry(compose_mapping_entries(root), "services");
  return services ? compose_mapping_entries(*services) : ComposeEntries{};
}

std::optional<YAML::Node> compose_entry(const ComposeEntries& entries, std::string_view key) {
  for (const auto& [name, value] : entries) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace kelv
