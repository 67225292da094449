// Reading a compose file as a YAML reader reads it (yaml-cpp): its
// documents, the services of the first one with compose's merge keys ("<<")
// applied, and where in the text each node begins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace kelv {

struct ComposeYaml {
  // Every document of the text, in order; none for a text of comments only.
  std::vector<YAML::Node> documents;
  // The reader counts positions after a leading byte-order mark: its bytes.
  std::size_t mark_offset = 0;

  // The document compose reads: the first one, or a null node.
  YAML::Node root() const;
  // The byte of the text where `node` begins (at its tag or anchor, if any).
  std::size_t byte_at(const YAML::Node& node) const;
};

// Nothing when the text is not YAML (the reader's complaint then goes to
// `why`, when given); never throws.
std::optional<ComposeYaml> read_compose_yaml(std::string_view text, std::string* why = nullptr);

using ComposeEntries = std::vector<std::pair<std::string, YAML::Node>>;

// The entries of a mapping as compose sees them: its own entries in file
// order (a key written twice once, in its first place with its last value),
// then the entries a merge key (a
// mapping or a list of mappings, the earlier one winning) brings in for keys
// the mapping does not have itself; of two merge keys the later one wins, as
// it does for a YAML reader. Keys that are not scalars are left out;
// anything but a mapping has no entries.
ComposeEntries compose_mapping_entries(const YAML::Node& map);

// The services of the document's "services" mapping, read as above.
ComposeEntries compose_yaml_services(const YAML::Node& root);

// The value of the first entry named `key`; nothing when there is none.
std::optional<YAML::Node> compose_entry(const ComposeEntries& entries, std::string_view key);

}  // namespace kelv
