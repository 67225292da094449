// Reading a compose file as compose's own YAML 1.1 reader reads it (libyaml,
// the C reader that PyYAML follows and compose v2's Go reader was ported
// from): its documents, the services of the first one with compose's merge
// keys ("<<") applied, and the bytes of the text each node takes. Every
// read is bounded: nesting, nodes, aliases and merge keys have limits that
// no compose file comes near, and a text past them is not read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv {

// One node as the reader met it. An alias is a node of its own, with its
// place in the text, that names the anchored node it stands for.
struct ComposeYamlNode {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  // A flow collection ("[...]", "{...}").
  bool flow = false;
  // A plain scalar without a tag: its type comes from its text.
  bool plain = false;
  // The tag as the reader resolves it ("tag:yaml.org,2002:str"), or empty.
  std::string tag;
  std::string anchor;
  // A scalar's value.
  std::string text;
  // A sequence's items; a mapping's keys and values in turn.
  std::vector<std::size_t> children;
  // An alias: the node it names.
  std::size_t target = 0;
  // The bytes of the text the node takes: from its anchor or tag (if any)
  // to the end of its last content (a block collection ends with its last
  // child, a block scalar with its last character that is not a blank or a
  // line break).
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The nodes of a text and, for each mapping, its entries as compose sees
// them: the entries its merge keys bring in (a mapping or a list of
// mappings, the earlier one of a list winning; of two merge keys the later
// one), then its own; a key written twice once, in its first place with its
// last value. (key node, value node) pairs, aliases followed.
struct ComposeYamlTree {
  std::vector<ComposeYamlNode> nodes;
  std::vector<std::size_t> documents;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> entries;

  // The node itself, or the one an alias names.
  std::size_t resolved(std::size_t id) const {
    return nodes[id].kind == ComposeYamlNode::Kind::Alias ? nodes[id].target : id;
  }
};

// A node of a read text, aliases followed; a missing node is a null.
class ComposeNode {
 public:
  ComposeNode() = default;
  ComposeNode(const ComposeYamlTree* tree, std::size_t id) : tree_(tree), id_(tree->resolved(id)) {}

  // A scalar that is not null ("", "~", "null", or tagged so).
  bool is_scalar() const;
  bool is_null() const;
  bool is_map() const;
  bool is_sequence() const;
  // A scalar's text, empty for anything else.
  const std::string& scalar() const;
  std::vector<ComposeNode> items() const;
  std::size_t id() const { return id_; }
  const ComposeYamlTree* tree() const { return tree_; }

 private:
  const ComposeYamlTree* tree_ = nullptr;
  std::size_t id_ = 0;
};

class ComposeYaml {
 public:
  explicit ComposeYaml(std::shared_ptr<const ComposeYamlTree> tree) : tree_(std::move(tree)) {}

  const ComposeYamlTree& tree() const { return *tree_; }
  std::size_t document_count() const { return tree_->documents.size(); }
  // The document compose reads: the first one, or a null.
  ComposeNode root() const;

 private:
  std::shared_ptr<const ComposeYamlTree> tree_;
};

// Nothing when the reader refuses the text: not UTF-8, not YAML, an alias
// without its anchor or inside its own anchor's node, a merge key that
// brings in no mapping, a key that is a collection, a byte-order mark past
// the start (the readers differ on it), or past the limits above. The
// reader's complaint then goes to `why`, when given. Never throws.
std::optional<ComposeYaml> read_compose_yaml(std::string_view text, std::string* why = nullptr);

// A key's name is the tree's own text: merge keys may bring one long key
// into many mappings, and it is not copied for each.
using ComposeEntries = std::vector<std::pair<std::string_view, ComposeNode>>;

// The entries of a mapping as compose sees them (see ComposeYamlTree);
// anything but a mapping has none. They last as long as the tree.
ComposeEntries compose_mapping_entries(const ComposeNode& map);

// The services of the document's "services" mapping, read as above.
ComposeEntries compose_yaml_services(const ComposeNode& root);

// The value of the entry named `key`; nothing when there is none.
std::optional<ComposeNode> compose_entry(const ComposeEntries& entries, std::string_view key);

}  // namespace kelv
