/*
 * Builds a flat node tree from libyaml's events and answers lookups on it. read_compose_yaml
 * checks the text, then hands the events in order to one TreeBuilder, which numbers the nodes,
 * ties aliases to their targets and, as a mapping closes, works out its entries with merge keys
 * applied. The finished tree is read-only, and ComposeNode and the compose_* functions read it by
 * node number. One refused event gives up the whole text, even when it stands in a later document
 * than the one root() gives, so no half-built tree gets out.
 */
#include "images/compose_yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

#include "core/text.hpp"

namespace kelv {

namespace {

using Kind = ComposeYamlNode::Kind;

// Far past any compose file, and near enough that a hostile text ends
// soon: collections inside collections, nodes (aliases included), and the
// entries merge keys bring in over the whole text (each merged mapping is
// read once, whatever number of merge keys name it).
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 250'000;
constexpr std::size_t kMergeBudget = 1'000'000;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The reader counts characters from after a leading byte-order mark; the
// nodes keep bytes. Marks come nearly in order, so a cursor walks there.
class ByteOffsets {
 public:
  ByteOffsets(std::string_view body, std::size_t base) : body_(body), base_(base) {}

  // Moves the cursor forward or back to character `index`. In "é: x" character 1 is at byte 2, as
  // the first character takes two bytes; a leading mark adds its 3 bytes through base_. An index
  // past the end gives the end.
  std::size_t at(std::size_t index) {
    while (char_ < index && byte_ < body_.size()) {
      const auto lead = static_cast<unsigned char>(body_[byte_]);
      // The lead byte alone tells the character's length; this holds because read_compose_yaml has
      // refused anything but UTF-8 beforehand.
      byte_ += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++char_;
    }
    while (char_ > index && byte_ > 0) {
      --byte_;
      while (byte_ > 0 && (static_cast<unsigned char>(body_[byte_]) & 0xC0) == 0x80) --byte_;
      --char_;
    }
    return base_ + std::min(byte_, body_.size());
  }

 private:
  std::string_view body_;
  std::size_t base_;
  std::size_t char_ = 0;
  std::size_t byte_ = 0;
};

// The text without the blanks and line breaks (any of YAML 1.1's) it ends with.
std::string_view without_trailing_breaks(std::string_view text) {
  for (;;) {
    if (!text.empty() &&
        (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    } else if (text.ends_with("\xC2\x85")) {
      text.remove_suffix(2);
    } else if (text.ends_with("\xE2\x80\xA8") || text.ends_with("\xE2\x80\xA9")) {
      text.remove_suffix(3);
    } else {
      return text;
    }
  }
}

bool is_null_node(const ComposeYamlNode& node) {
  if (node.kind != Kind::Scalar) return false;
  if (node.tag == kNullTag) return true;
  // Without the null tag only a plain word counts: a quoted "null" is a string of four letters.
  const std::string& t = node.text;
  return node.plain && (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL");
}

// A quoted "<<" without the merge tag is an ordinary key.
bool is_merge_key(const ComposeYamlNode& key) {
  return key.kind == Kind::Scalar && ((key.plain && key.text == "<<") || key.tag == kMergeTag);
}

// Nodes refer to each other by number, not by pointer, since tree_.nodes moves its elements as it
// grows. open_ is the stack of collections not yet ended; is_open_ holds the same fact by node
// number and must stay as long as tree_.nodes.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::size_t bom)
      : text_(text), offsets_(text.substr(bom), bom) {}

  // False, with the reason in why_, when the event ends the read.
  bool take(const yaml_event_t& event);
  ComposeYamlTree& tree() { return tree_; }
  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  std::optional<std::size_t> add(Kind kind, const yaml_event_t& event, const yaml_char_t* anchor,
                                 const yaml_char_t* tag);
  bool close(const yaml_event_t& event);
  bool merge_entries(std::size_t mapping);
  std::size_t key_number(std::size_t key);

  std::string_view text_;
  ByteOffsets offsets_;
  ComposeYamlTree tree_;
  std::vector<std::size_t> open_;
  std::vector<bool> is_open_;
  std::unordered_map<std::string, std::size_t> anchors_;
  std::size_t merge_budget_ = kMergeBudget;
  // Keys of one text share a number, so that merging compares numbers: a
  // long key merged into many mappings has its text hashed once. The first
  // key node of each text stands for it.
  struct KeyText {
    const ComposeYamlTree* tree;
    std::size_t operator()(std::size_t node) const {
      return std::hash<std::string>()(tree->nodes[node].text);
    }
    bool operator()(std::size_t a, std::size_t b) const {
      return tree->nodes[a].text == tree->nodes[b].text;
    }
  };
  // Both functors hold the address of tree_, so the builder must not be copied or moved, and the
  // tree may be moved out only after the last key_number call.
  std::unordered_map<std::size_t, std::size_t, KeyText, KeyText> key_numbers_{
      0, KeyText{&tree_}, KeyText{&tree_}};
  std::unordered_map<std::size_t, std::size_t> number_of_node_;
  std::string why_;
};

// Gives equal texts equal numbers: the keys "image", "build" and "image" at nodes 5, 7 and 12 get
// 0, 1 and 0. emplace keeps the number already there for a known text, and number_of_node_ spares
// a node seen before the hashing.
std::size_t TreeBuilder::key_number(std::size_t key) {
  const auto known = number_of_node_.find(key);
  if (known != number_of_node_.end()) return known->second;
  const std::size_t number = key_numbers_.emplace(key, key_numbers_.size()).first->second;
  number_of_node_.emplace(key, number);
  return number;
}

std::optional<std::size_t> TreeBuilder::add(Kind kind, const yaml_event_t& event,
                                            const yaml_char_t* anchor, const yaml_char_t* tag) {
  if (tree_.nodes.size() >= kMaxNodes) {
    fail("more than " + std::to_string(kMaxNodes) + " nodes");
    return std::nullopt;
  }
  const std::size_t id = tree_.nodes.size();
  ComposeYamlNode& node = tree_.nodes.emplace_back();
  node.kind = kind;
  node.begin = offsets_.at(event.start_mark.index);
  node.end = offsets_.at(event.end_mark.index);
  if (tag != nullptr) node.tag = reinterpret_cast<const char*>(tag);
  if (anchor != nullptr) {
    node.anchor = reinterpret_cast<const char*>(anchor);
    // An anchor names its node from where it begins, as compose's reader
    // has it: an alias inside the node itself is refused below.
    anchors_[node.anchor] = id;
  }
  is_open_.push_back(false);
  // With nothing open the node is a document's root; otherwise it joins the innermost open
  // collection, so a mapping's children run key, value, key, value.
  if (open_.empty()) {
    tree_.documents.push_back(id);
  } else {
    tree_.nodes[open_.back()].children.push_back(id);
  }
  return id;
}

bool TreeBuilder::take(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      // Anchors hold within one document; an alias to an earlier document's anchor is undefined.
      anchors_.clear();
      return true;
    case YAML_ALIAS_EVENT: {
      const std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
      const auto found = anchors_.find(name);
      if (found == anchors_.end()) return fail("found undefined alias *" + name);
      // A node holding itself would make the tree a cycle; with this refused, a target is a
      // finished node with a lower number than its alias.
      if (is_open_[found->second]) {
        return fail("the alias *" + name + " stands inside its own anchor's node");
      }
      const std::size_t target = found->second;
      const auto id = add(Kind::Alias, event, nullptr, nullptr);
      if (!id) return false;
      tree_.nodes[*id].target = target;
      return true;
    }
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event.data.scalar;
      const auto id = add(Kind::Scalar, event, scalar.anchor, scalar.tag);
      if (!id) return false;
      ComposeYamlNode& node = tree_.nodes[*id];
      node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
      node.plain = scalar.plain_implicit != 0;
      // A block scalar's mark ends past the line breaks and blanks after it.
      if (scalar.style == YAML_LITERAL_SCALAR_STYLE || scalar.style == YAML_FOLDED_SCALAR_STYLE) {
        node.end = node.begin +
                   without_trailing_breaks(text_.substr(node.begin, node.end - node.begin)).size();
      }
      return true;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      // Checked before add: with 64 collections open a 65th is refused, while scalars and aliases
      // may still stand inside the 64th.
      if (open_.size() >= kMaxDepth) {
        return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
      const auto id = sequence ? add(Kind::Sequence, event, event.data.sequence_start.anchor,
                                     event.data.sequence_start.tag)
                               : add(Kind::Mapping, event, event.data.mapping_start.anchor,
                                     event.data.mapping_start.tag);
      if (!id) return false;
      tree_.nodes[*id].flow = sequence ? event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                       : event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      open_.push_back(*id);
      is_open_[*id] = true;
      return true;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return close(event);
    default:
      return true;
  }
}

bool TreeBuilder::close(const yaml_event_t& event) {
  const std::size_t id = open_.back();
  open_.pop_back();
  is_open_[id] = false;
  ComposeYamlNode& node = tree_.nodes[id];
  // A block collection's end mark is where the next token begins.
  if (node.flow) {
    node.end = offsets_.at(event.end_mark.index);
  } else if (!node.children.empty()) {
    // The last child has its final end by now, so ends settle from the inside out.
    node.end = tree_.nodes[node.children.back()].end;
  }
  return node.kind != Kind::Mapping || merge_entries(id);
}

// The entries of a mapping as compose's reader has them; the mappings its
// merge keys name closed before it, so their entries are there already.
bool TreeBuilder::merge_entries(std::size_t mapping) {
  // The table is indexed by node number and grows only when a mapping closes; the numbers of
  // scalars and lists keep an empty entry list.
  if (tree_.entries.size() <= mapping) tree_.entries.resize(mapping + 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unordered_map<std::size_t, std::size_t> place;
  // A key seen before keeps its place and takes the new value, so whatever is put last wins. Each
  // call costs one from a budget shared by the whole text, own keys and repeats included.
  const auto put = [&](std::size_t key, std::size_t value) {
    if (merge_budget_ == 0) return false;
    --merge_budget_;
    const auto [it, added] = place.emplace(key_number(key), out.size());
    if (added) {
      out.emplace_back(key, value);
    } else {
      out[it->second].second = value;
    }
    return true;
  };
  std::vector<std::size_t> sources;
  std::vector<std::pair<std::size_t, std::size_t>> own;
  const std::vector<std::size_t>& children = tree_.nodes[mapping].children;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const std::size_t key = tree_.resolved(children[i]);
    const std::size_t value = tree_.resolved(children[i + 1]);
    if (is_merge_key(tree_.nodes[key])) {
      const ComposeYamlNode& merged = tree_.nodes[value];
      if (merged.kind == Kind::Mapping) {
        sources.push_back(value);
        continue;
      }
      if (merged.kind != Kind::Sequence) {
        return fail("a merge key's value must be a mapping or a list of mappings");
      }
      // Within one list an earlier mapping wins: it comes last.
      for (auto item = merged.children.rbegin(); item != merged.children.rend(); ++item) {
        const std::size_t source = tree_.resolved(*item);
        if (tree_.nodes[source].kind != Kind::Mapping) {
          return fail("a merge key's value must be a mapping or a list of mappings");
        }
        // For "<<: [*a, *b]" sources gets b, then a, and a's values overwrite b's. Between
        // separate merge keys the later one wins instead.
        sources.push_back(source);
      }
      continue;
    }
    if (tree_.nodes[key].kind != Kind::Scalar) return fail("a mapping key that is a collection");
    own.emplace_back(key, value);
  }
  // Sources go in before own keys, so an own key wins even when it stands above "<<". With image:
  // x and ports: p merged into a mapping that has image: y, the result is image: y, ports: p, with
  // image staying first.
  for (const std::size_t source : sources) {
    for (const auto& [key, value] : tree_.entries[source]) {
      if (!put(key, value)) {
        return fail("merge keys bring in more than " + std::to_string(kMergeBudget) + " entries");
      }
    }
  }
  for (const auto& [key, value] : own) {
    if (!put(key, value)) {
      return fail("merge keys bring in more than " + std::to_string(kMergeBudget) + " entries");
    }
  }
  // The list is stored merged, so a mapping that later names this one as a source also gets what
  // this one took from others.
  tree_.entries[mapping] = std::move(out);
  return true;
}

std::string reader_complaint(const yaml_parser_t& parser) {
  std::string why = parser.problem != nullptr ? parser.problem : "unreadable";
  // A character the reader does not take has no mark yet, only its byte.
  if (parser.error == YAML_READER_ERROR) {
    return why + " at byte " + std::to_string(parser.problem_offset);
  }
  if (parser.context != nullptr) why = std::string(parser.context) + ": " + why;
  // libyaml counts lines and columns from 0; the message counts from 1.
  return why + " at line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
         std::to_string(parser.problem_mark.column + 1);
}

}  // namespace

bool ComposeNode::is_null() const {
  // A node without a tree, as root() gives for a text with no documents, counts as null and is
  // neither scalar, map nor sequence.
  return tree_ == nullptr || is_null_node(tree_->nodes[id_]);
}

bool ComposeNode::is_scalar() const {
  return tree_ != nullptr && tree_->nodes[id_].kind == Kind::Scalar && !is_null();
}

bool ComposeNode::is_map() const {
  return tree_ != nullptr && tree_->nodes[id_].kind == Kind::Mapping;
}

bool ComposeNode::is_sequence() const {
  return tree_ != nullptr && tree_->nodes[id_].kind == Kind::Sequence;
}

const std::string& ComposeNode::scalar() const {
  // A reference is returned, so the empty answer needs a string that outlives the call. A null
  // such as "~" reads as empty, not as its text.
  static const std::string kNone;
  return is_scalar() ? tree_->nodes[id_].text : kNone;
}

std::vector<ComposeNode> ComposeNode::items() const {
  std::vector<ComposeNode> out;
  if (!is_sequence()) return out;
  for (const std::size_t item : tree_->nodes[id_].children) out.emplace_back(tree_, item);
  return out;
}

// Later documents were read and could refuse the text, but are not reached from here.
ComposeNode ComposeYaml::root() const {
  return tree_->documents.empty() ? ComposeNode()
                                  : ComposeNode(tree_.get(), tree_->documents.front());
}

std::optional<ComposeYaml> read_compose_yaml(std::string_view text, std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<ComposeYaml> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (!is_valid_utf8(text)) return refuse("not UTF-8 text");
  const std::size_t bom = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  if (text.find(kByteOrderMark, bom) != std::string_view::npos) {
    return refuse("a byte-order mark past the start of the text");
  }

  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return refuse("out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // The builder keeps a view of text, not a copy, so text must stay alive through the loop.
  TreeBuilder builder(text, bom);
  std::optional<std::string> refused;
  for (bool more = true; more;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      // Taken before yaml_parser_delete, which clears the problem fields. A failed parse leaves no
      // event to delete, hence the break past yaml_event_delete.
      refused = reader_complaint(parser);
      break;
    }
    more = event.type != YAML_STREAM_END_EVENT;
    if (!builder.take(event)) {
      refused = builder.why();
      more = false;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  if (refused) return refuse(*refused);
  // The tree moves to the heap, where its address stays put: nodes keep that address, so a
  // ComposeYaml holding the tree must outlive them.
  return ComposeYaml(std::make_shared<const ComposeYamlTree>(std::move(builder.tree())));
}

ComposeEntries compose_mapping_entries(const ComposeNode& map) {
  ComposeEntries out;
  if (!map.is_map()) return out;
  // A mapping node knows its tree through any of its nodes.
  const ComposeYamlTree* tree = map.tree();
  for (const auto& [key, value] : tree->entries[map.id()])
    out.emplace_back(tree->nodes[key].text, ComposeNode(tree, value));
  return out;
}

// A root that is no mapping, or a null "services", gives no entries rather than an error.
ComposeEntries compose_yaml_services(const ComposeNode& root) {
  const auto services = compose_entry(compose_mapping_entries(root), "services");
  return services ? compose_mapping_entries(*services) : ComposeEntries{};
}

// A key with a null value is found, which lets a caller tell "build:" from no build at all.
// Entries taken from a mapping have unique names, so the first match is the only one.
std::optional<ComposeNode> compose_entry(const ComposeEntries& entries, std::string_view key) {
  for (const auto& [name, value] : entries) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace kelv
