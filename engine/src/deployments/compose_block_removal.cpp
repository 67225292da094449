#include "deployments/compose_block_removal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

// Bytes of the text to take out, and what stands there instead.
struct Cut {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The line breaks of YAML 1.1: the one that ends at `at` (its size), or 0.
std::size_t break_before(std::string_view text, std::size_t at) {
  const std::string_view head = text.substr(0, at);
  if (head.ends_with("\xE2\x80\xA8") || head.ends_with("\xE2\x80\xA9")) return 3;
  if (head.ends_with("\xC2\x85") || head.ends_with("\r\n")) return 2;
  return head.ends_with("\n") || head.ends_with("\r") ? 1 : 0;
}

// The one that begins at `at` (its size; a CR LF is one), or 0.
std::size_t break_at(std::string_view text, std::size_t at) {
  const std::string_view tail = text.substr(at);
  if (tail.starts_with("\r\n")) return 2;
  if (tail.starts_with("\xE2\x80\xA8") || tail.starts_with("\xE2\x80\xA9")) return 3;
  if (tail.starts_with("\xC2\x85")) return 2;
  return tail.starts_with("\n") || tail.starts_with("\r") ? 1 : 0;
}

bool is_indent_blank(char c) {
  return c == ' ' || c == '\t';
}

// The start of the line where a block entry's key begins, when nothing but
// its indentation (and "?" for an explicit key) stands before the key.
std::optional<std::size_t> line_start_of_key(std::string_view text, std::size_t key) {
  std::size_t at = key;
  while (at > 0 && is_indent_blank(text[at - 1])) --at;
  if (at > 0 && text[at - 1] == '?') {
    --at;
    while (at > 0 && is_indent_blank(text[at - 1])) --at;
  }
  if (at == 0 || break_before(text, at) > 0) return at;
  return std::nullopt;
}

// The end of the line where a block entry's value ends, its line break
// included, when only blanks or a comment follow the value there; then the
// blank lines and the comments indented deeper than the key (`indent`) that
// follow. Blank lines left there would become part of a block scalar before
// the entry that keeps its trailing lines ("|+").
std::optional<std::size_t> line_end_of_value(std::string_view text, std::size_t value_end,
                                             std::size_t indent) {
  const auto rest_of_line = [&](std::size_t at) -> std::optional<std::size_t> {
    while (at < text.size() && is_indent_blank(text[at])) ++at;
    if (at < text.size() && text[at] == '#') {
      while (at < text.size() && break_at(text, at) == 0) ++at;
    }
    if (at == text.size()) return at;
    const std::size_t line_break = break_at(text, at);
    if (line_break == 0) return std::nullopt;
    return at + line_break;
  };
  const auto first = rest_of_line(value_end);
  if (!first) return std::nullopt;
  std::size_t end = *first;
  while (end < text.size()) {
    std::size_t at = end;
    while (at < text.size() && text[at] == ' ') ++at;
    const bool blank = at == text.size() || break_at(text, at) > 0 || text[at] == '\t';
    if (!blank && (text[at] != '#' || at - end <= indent)) break;
    const auto next = rest_of_line(at);
    if (!next) break;
    end = *next;
  }
  return end;
}

EngineError inexact(std::string_view service, const std::string& why) {
  return EngineError::make("compose_removal_inexact",
                           "the entry of service " + std::string(service) +
                               " cannot be taken out of this compose file exactly (" + why +
                               "); the service was not removed");
}

// The entries of `service` in the mapping, by their place among its pairs.
std::vector<std::size_t> service_pairs(const ComposeYamlTree& tree, std::size_t mapping,
                                       std::string_view service) {
  std::vector<std::size_t> pairs;
  const std::vector<std::size_t>& children = tree.nodes[mapping].children;
  for (std::size_t pair = 0; pair * 2 + 1 < children.size(); ++pair) {
    const ComposeYamlNode& key = tree.nodes[tree.resolved(children[pair * 2])];
    const bool merge = key.plain && key.text == "<<";
    if (key.kind == ComposeYamlNode::Kind::Scalar && !merge && key.text == service) {
      pairs.push_back(pair);
    }
  }
  return pairs;
}

Result<std::vector<Cut>> block_cuts(std::string_view text, const ComposeYamlTree& tree,
                                    std::size_t mapping, const std::vector<std::size_t>& pairs,
                                    std::string_view service) {
  const std::vector<std::size_t>& children = tree.nodes[mapping].children;
  std::vector<Cut> cuts;
  for (const std::size_t pair : pairs) {
    const std::size_t key = tree.nodes[children[pair * 2]].begin;
    const auto begin = line_start_of_key(text, key);
    std::size_t indent = 0;
    while (begin && *begin + indent < key && text[*begin + indent] == ' ') ++indent;
    const auto end = line_end_of_value(text, tree.nodes[children[pair * 2 + 1]].end, indent);
    if (!begin || !end) return inexact(service, "its entry shares a line with another node");
    cuts.push_back({*begin, *end, {}});
  }
  // "services:" with nothing under it is a null, not a mapping.
  if (pairs.size() * 2 == children.size()) {
    Cut& first = cuts.front();
    std::size_t indent = first.begin;
    while (indent < text.size() && is_indent_blank(text[indent])) ++indent;
    const std::size_t line_break = break_before(text, first.end);
    first.replacement = std::string(text.substr(first.begin, indent - first.begin)) + "{}" +
                        std::string(text.substr(first.end - line_break, line_break));
  }
  return cuts;
}

// Where the blanks, line breaks and comments that stand between two nodes of
// a flow mapping end, from `at`.
std::size_t past_flow_gap(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (is_indent_blank(text[at])) {
      ++at;
    } else if (const std::size_t line_break = break_at(text, at); line_break > 0) {
      at += line_break;
    } else if (text[at] == '#') {
      while (at < text.size() && break_at(text, at) == 0) ++at;
    } else {
      break;
    }
  }
  return at;
}

bool has_line_break(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t at = begin; at < end; ++at) {
    if (break_at(text, at) > 0) return true;
  }
  return false;
}

// The "," that follows the gap after `at`, if that is what comes next.
std::optional<std::size_t> flow_comma_after(std::string_view text, std::size_t at) {
  at = past_flow_gap(text, at);
  if (at < text.size() && text[at] == ',') return at;
  return std::nullopt;
}

// In a flow mapping each run of the service's entries goes with its own
// separator: the "," after it, or, for a run at the end without one, the ","
// before it. Where the run shares a line with a neighbour, the blanks between
// them go too; where it has its lines to itself, those lines go whole, with
// the comment after it there. Every other byte stays, so the comments of the
// neighbours stay with them.
Result<std::vector<Cut>> flow_cuts(std::string_view text, const ComposeYamlTree& tree, std::size_t mapping,
                                   const std::vector<std::size_t>& pairs, std::string_view service) {
  const std::vector<std::size_t>& children = tree.nodes[mapping].children;
  const std::size_t count = children.size() / 2;
  const auto key_begin = [&](std::size_t pair) { return tree.nodes[children[pair * 2]].begin; };
  const auto value_end = [&](std::size_t pair) { return tree.nodes[children[pair * 2 + 1]].end; };
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    while (j + 1 < pairs.size() && pairs[j + 1] == pairs[j] + 1) ++j;
    const std::size_t first = pairs[i];
    const std::size_t last = pairs[j];
    i = j + 1;
    const std::size_t begin = key_begin(first);
    const std::size_t end = value_end(last);
    const std::optional<std::size_t> comma_after = flow_comma_after(text, end);
    if (last + 1 < count && !comma_after) return inexact(service, "no separator after its entry");
    if (last + 1 < count && !has_line_break(text, end, key_begin(last + 1))) {
      cuts.push_back({begin, key_begin(last + 1), {}});
      continue;
    }
    std::optional<std::size_t> comma_before;
    if (!comma_after && first > 0) {
      comma_before = flow_comma_after(text, value_end(first - 1));
      if (!comma_before || *comma_before >= begin) return inexact(service, "no separator before its entry");
      if (!has_line_break(text, value_end(first - 1), begin)) {
        cuts.push_back({value_end(first - 1), end, {}});
        continue;
      }
    }
    // Its own lines: nothing but indentation before the key, nothing but its
    // separator and a comment after the value.
    std::size_t line_begin = begin;
    while (line_begin > 0 && is_indent_blank(text[line_begin - 1])) --line_begin;
    const bool own_start = line_begin == 0 || break_before(text, line_begin) > 0;
    std::size_t line_end = end;
    while (line_end < text.size() && is_indent_blank(text[line_end])) ++line_end;
    bool comma_on_line = false;
    if (comma_after && line_end == *comma_after) {
      comma_on_line = true;
      ++line_end;
      while (line_end < text.size() && is_indent_blank(text[line_end])) ++line_end;
    }
    if (line_end < text.size() && text[line_end] == '#') {
      while (line_end < text.size() && break_at(text, line_end) == 0) ++line_end;
    }
    const std::size_t line_break = break_at(text, line_end);
    const bool own_end = line_end == text.size() || line_break > 0;
    if (own_start && own_end) {
      cuts.push_back({line_begin, line_end + line_break, {}});
    } else {
      comma_on_line = comma_after && !has_line_break(text, end, *comma_after);
      cuts.push_back({begin, comma_on_line ? *comma_after + 1 : end, {}});
    }
    const std::optional<std::size_t> separator = comma_on_line ? std::nullopt : comma_after ? comma_after : comma_before;
    if (separator) cuts.push_back({*separator, *separator + 1, {}});
  }
  return cuts;
}

bool inside(const std::vector<Cut>& cuts, std::size_t at) {
  return std::any_of(cuts.begin(), cuts.end(),
                     [&](const Cut& cut) { return at >= cut.begin && at < cut.end; });
}

// Anchors defined in the cuts that an alias left in the text names.
Result<void> check_anchors(const ComposeYamlTree& tree, const std::vector<Cut>& cuts,
                           std::string_view service) {
  std::set<std::string> broken;
  for (const ComposeYamlNode& node : tree.nodes) {
    if (node.kind != ComposeYamlNode::Kind::Alias || inside(cuts, node.begin)) continue;
    const ComposeYamlNode& target = tree.nodes[node.target];
    if (inside(cuts, target.begin)) broken.insert(target.anchor);
  }
  if (broken.empty()) return Ok{};
  std::string names;
  for (const std::string& name : broken) names += (names.empty() ? "&" : ", &") + name;
  return EngineError::make(
      "compose_anchor_in_use",
      "the block of service " + std::string(service) + " defines " + names +
          ", which the rest of the compose file uses; the service was not removed");
}

// Whether two texts' nodes read the same (kind, tag, style of a scalar,
// text, items and entries in order, an alias as what it names), the old
// services mapping taken without the service's entries. Aliases can make a
// small text a large tree: pairs found equal are not compared again, and the
// whole comparison has a budget.
class SameDocuments {
 public:
  SameDocuments(const ComposeYamlTree& before, const ComposeYamlTree& after, std::size_t services,
                std::string_view service)
      : before_(before), after_(after), services_(services), service_(service) {}

  bool same(std::size_t a, std::size_t b, std::size_t depth = 0) {
    a = before_.resolved(a);
    b = after_.resolved(b);
    const std::uint64_t pair = (static_cast<std::uint64_t>(a) << 32) | b;
    if (equal_.count(pair) > 0) return true;
    if (budget_ == 0 || depth > kMaxDepth) {
      exhausted_ = true;
      return false;
    }
    --budget_;
    const ComposeYamlNode& x = before_.nodes[a];
    const ComposeYamlNode& y = after_.nodes[b];
    if (x.kind != y.kind || x.tag != y.tag || x.plain != y.plain || x.text != y.text) return false;
    std::vector<std::size_t> kept = x.children;
    if (a == services_) {
      kept.clear();
      const std::vector<std::size_t> gone = service_pairs(before_, a, service_);
      for (std::size_t i = 0; i < x.children.size(); ++i) {
        if (std::find(gone.begin(), gone.end(), i / 2) == gone.end()) kept.push_back(x.children[i]);
      }
    }
    if (kept.size() != y.children.size()) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!same(kept[i], y.children[i], depth + 1)) return false;
    }
    equal_.insert(pair);
    return true;
  }
  bool exhausted() const { return exhausted_; }

 private:
  static constexpr std::size_t kMaxDepth = 512;
  const ComposeYamlTree& before_;
  const ComposeYamlTree& after_;
  std::size_t services_;
  std::string_view service_;
  std::size_t budget_ = 1'000'000;
  bool exhausted_ = false;
  std::unordered_set<std::uint64_t> equal_;
};

}  // namespace

Result<std::string> compose_text_without_service(std::string_view text, std::string_view service) {
  std::string why;
  const auto before = read_compose_yaml(text, &why);
  if (!before) {
    return EngineError::make("compose_yaml_invalid",
                             "the compose file is not YAML that compose reads: " + why +
                                 "; the service " + std::string(service) + " was not removed");
  }
  const ComposeNode services_node =
      compose_entry(compose_mapping_entries(before->root()), "services").value_or(ComposeNode());
  const ComposeYamlTree& tree = before->tree();
  if (const ComposeNode root = before->root();
      root.is_map() && service_pairs(tree, root.id(), "services").size() > 1) {
    return inexact(service,
                   "the file has two services keys, which compose's readers take differently");
  }
  const std::vector<std::size_t> pairs = services_node.is_map()
                                             ? service_pairs(tree, services_node.id(), service)
                                             : std::vector<std::size_t>{};
  if (pairs.empty()) {
    if (compose_entry(compose_yaml_services(before->root()), service)) {
      return inexact(service, "a merge key brings the service in");
    }
    return std::string(text);
  }
  const std::size_t mapping = services_node.id();
  std::vector<Cut> cuts;
  if (tree.nodes[mapping].flow) {
    KELV_TRY(cuts, flow_cuts(text, tree, mapping, pairs, service));
  } else {
    KELV_TRY(cuts, block_cuts(text, tree, mapping, pairs, service));
  }
  KELV_CHECK(check_anchors(tree, cuts, service));

  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
  std::string edited;
  std::size_t at = 0;
  for (const Cut& cut : cuts) {
    if (cut.begin < at) return inexact(service, "its entries overlap");
    edited.append(text.substr(at, cut.begin - at)).append(cut.replacement);
    at = cut.end;
  }
  edited.append(text.substr(at));

  const auto after = read_compose_yaml(edited, &why);
  if (!after) return inexact(service, "the edited text would not be YAML: " + why);
  if (after->document_count() != before->document_count()) {
    return inexact(service, "the edit would change the documents");
  }
  SameDocuments same(tree, after->tree(), mapping, service);
  for (std::size_t i = 0; i < before->document_count(); ++i) {
    if (!same.same(tree.documents[i], after->tree().documents[i])) {
      return inexact(service, same.exhausted() ? "the file's aliases make it too large to compare"
                                               : "the edit would not remove exactly that service");
    }
  }
  if (compose_entry(compose_yaml_services(after->root()), service)) {
    return inexact(service, "a merge key would still bring the service in");
  }
  return edited;
}

Result<void> check_compose_service_removal(std::string_view text, std::string_view service) {
  KELV_TRY(const std::string edited, compose_text_without_service(text, service));
  (void)edited;
  return Ok{};
}

}  // namespace kelv
