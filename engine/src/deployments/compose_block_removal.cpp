#include "deployments/compose_block_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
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
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

// The line without its trailing (Unicode) white space: a non-space first
// character keeps trim_unicode from touching the start.
std::string trim_end(std::string_view line) { return trim_unicode("x" + std::string(line)).substr(1); }

}  // namespace

namespace {

// What removing a service's block does to the lines of a compose file.
struct RemovalPlan {
  std::string bom;
  // Each line's bytes as in the text, its line feed included.
  std::vector<std::string_view> raw;
  // The same without the line feed and a carriage return before it.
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
  // A key of the document's root mapping, a document marker or a directive:
  // each leaves the services mapping.
  bool top_level = false;
  std::vector<ComposeAnchorEvent> anchors;
};

RemovalPlan plan_removal(std::string_view text, std::string_view service) {
  RemovalPlan plan;
  // A byte-order mark is not part of the first line; it stays in the output.
  const std::string_view body = without_byte_order_mark(text);
  plan.bom = std::string(text.substr(0, text.size() - body.size()));
  plan.raw = lines_with_endings(body);
  for (std::string_view line : plan.raw) {
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    plan.lines.emplace_back(line);
  }

  std::vector<LineInfo> info(plan.lines.size());
  ComposeLineScanner scanner;
  // The root mapping's keys stand at the indentation of the document's first
  // node (column 0 mostly, but a whole file may be indented).
  constexpr std::size_t kNoRoot = std::string::npos;
  std::size_t root_indent = kNoRoot;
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
    if (is_document_marker_line(t) || starts_with(t, "%")) {
      line.top_level = true;
      root_indent = kNoRoot;
      continue;
    }
    if (line.blank || line.comment) continue;
    if (root_indent == kNoRoot) root_indent = line.indent;
    line.top_level = line.key && line.indent == root_indent;
  }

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
    if (line.top_level) {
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
      if (j == plan.lines.size() || info[j].top_level || entry(j)) {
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

// The kept lines as they were, byte for byte, with "{}" (ended as the line
// it stands for) where the last service of a section went: "services:" with
// no value is not a mapping.
std::string apply_plan(const RemovalPlan& plan) {
  std::string out(plan.bom);
  std::size_t next_empty = 0;
  for (std::size_t i = 0; i < plan.raw.size(); ++i) {
    if (next_empty < plan.empty_mappings.size() && plan.empty_mappings[next_empty].first == i) {
      const std::string_view ending = std::string_view(plan.raw[i]).substr(plan.lines[i].size());
      out.append(plan.empty_mappings[next_empty++].second, ' ').append("{}").append(ending);
    }
    if (!plan.drop[i]) out.append(plan.raw[i]);
  }
  return out;
}

Result<void> check_anchors(const RemovalPlan& plan, std::string_view service) {
  if (plan.broken_anchors.empty()) return Ok{};
  std::string names;
  for (const std::string& name : plan.broken_anchors) names += (names.empty() ? "&" : ", &") + name;
  return EngineError::make("compose_anchor_in_use",
                           "the block of service " + std::string(service) + " defines " + names +
                               ", which the rest of the compose file uses; the service was not removed");
}

// Comparing two documents costs at most this many nodes, and goes no deeper
// than the reader nests what it reads: aliases may make a small text a huge
// tree, and an alias inside its own anchor's node a tree without end.
constexpr std::size_t kCompareBudget = 1'000'000;
constexpr int kCompareDepth = 1000;

// Equal as a YAML reader reads them: kind, tag and text, items and entries
// in order (an alias compares as what it names).
bool same_yaml(const YAML::Node& a, const YAML::Node& b, std::size_t& budget, int depth = 0) {
  if (budget == 0 || depth > kCompareDepth) {
    budget = 0;
    return false;
  }
  --budget;
  if (a.Type() != b.Type() || a.Tag() != b.Tag()) return false;
  if (a.IsScalar()) return a.Scalar() == b.Scalar();
  if (a.IsSequence() || a.IsMap()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (a.IsSequence() ? !same_yaml(*ia, *ib, budget, depth + 1)
                         : !same_yaml(ia->first, ib->first, budget, depth + 1) ||
                               !same_yaml(ia->second, ib->second, budget, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

bool is_service_key(const YAML::Node& key, std::string_view service) {
  return key.IsScalar() && key.Scalar() == service;
}

// The root's "services" entry when its value is a mapping: its index among
// the root's entries. Readers disagree on which of two such entries holds, so
// a root with two has none.
std::optional<std::size_t> services_entry(const YAML::Node& root) {
  if (!root.IsMap()) return std::nullopt;
  std::optional<std::size_t> found;
  std::size_t index = 0;
  for (auto it = root.begin(); it != root.end(); ++it, ++index) {
    if (!it->first.IsScalar() || it->first.Scalar() != "services") continue;
    if (found || !it->second.IsMap()) return std::nullopt;
    found = index;
  }
  return found;
}

// Whether `after` is `before` less the service's entries in its services
// mapping, and nothing else changed.
bool is_the_mapping_less_the_service(const YAML::Node& before, const YAML::Node& after, std::string_view service,
                                     std::size_t& budget) {
  const auto services = services_entry(before);
  if (!services) return same_yaml(before, after, budget);
  if (!after.IsMap() || after.size() != before.size()) return false;
  std::size_t index = 0;
  for (auto ib = before.begin(), ia = after.begin(); ib != before.end(); ++ib, ++ia, ++index) {
    if (!same_yaml(ib->first, ia->first, budget)) return false;
    if (index != *services) {
      if (!same_yaml(ib->second, ia->second, budget)) return false;
      continue;
    }
    const YAML::Node old_services = ib->second;
    const YAML::Node new_services = ia->second;
    if (!new_services.IsMap() || old_services.Tag() != new_services.Tag()) return false;
    auto kept = new_services.begin();
    for (auto it = old_services.begin(); it != old_services.end(); ++it) {
      if (is_service_key(it->first, service)) continue;
      if (kept == new_services.end() || !same_yaml(it->first, kept->first, budget) ||
          !same_yaml(it->second, kept->second, budget)) {
        return false;
      }
      ++kept;
    }
    if (kept != new_services.end()) return false;
  }
  return true;
}

// The line of each byte, lines as the plan has them.
class LineIndex {
 public:
  explicit LineIndex(const RemovalPlan& plan) {
    std::size_t at = plan.bom.size();
    for (std::string_view line : plan.raw) {
      starts_.push_back(at);
      at += line.size();
    }
  }
  std::size_t line_of(std::size_t byte) const {
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), byte);
    return next == starts_.begin() ? 0 : static_cast<std::size_t>(next - starts_.begin()) - 1;
  }

 private:
  std::vector<std::size_t> starts_;
};

// The lines of each of the service's entries in the services mapping, as the
// YAML reader places them: from its key's line up to the next entry's key,
// the next root key, the next document marker or the end.
std::vector<std::pair<std::size_t, std::size_t>> service_spans(const RemovalPlan& plan, const ComposeYaml& yaml,
                                                               std::string_view service) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const YAML::Node root = yaml.root();
  const auto services = services_entry(root);
  if (!services) return spans;
  const LineIndex index(plan);
  // Where the services mapping ends: the next root key, if any.
  std::size_t end_of_section = plan.lines.size();
  auto root_it = root.begin();
  std::advance(root_it, static_cast<std::ptrdiff_t>(*services));
  const YAML::Node mapping = root_it->second;
  if (++root_it != root.end()) end_of_section = index.line_of(yaml.byte_at(root_it->first));
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (!is_service_key(it->first, service)) continue;
    const std::size_t start = index.line_of(yaml.byte_at(it->first));
    std::size_t end = end_of_section;
    auto next = it;
    if (++next != mapping.end()) end = std::min(end, index.line_of(yaml.byte_at(next->first)));
    for (std::size_t line = start + 1; line < end; ++line) {
      if (is_document_marker_line(plan.lines[line])) {
        end = line;
        break;
      }
    }
    spans.emplace_back(start, std::max(end, start + 1));
  }
  return spans;
}

// Why the edit is not the exact removal of the service, or nothing when it
// is: read by the YAML reader, the new text holds the old documents less the
// service's entries, and the lines dropped are lines of those entries.
std::optional<std::string> inexact_removal(const RemovalPlan& plan, const ComposeYaml& before,
                                           std::string_view edited, std::string_view service) {
  std::string why;
  const auto after = read_compose_yaml(edited, &why);
  if (!after) return "the edited text would not be YAML: " + why;
  if (after->documents.size() != before.documents.size()) return "the edit would change the documents";
  std::size_t budget = kCompareBudget;
  for (std::size_t i = 1; i < before.documents.size(); ++i) {
    if (!same_yaml(before.documents[i], after->documents[i], budget)) return "the edit would change another document";
  }
  if (!is_the_mapping_less_the_service(before.root(), after->root(), service, budget)) {
    return budget == 0 ? "the file's aliases make it too large to compare"
                       : "the edit would not remove exactly that service";
  }
  if (compose_entry(compose_yaml_services(after->root()), service)) {
    return "the service would still come in through a merge key";
  }
  const auto spans = service_spans(plan, before, service);
  for (const auto& [start, end] : spans) {
    if (!plan.drop[start]) return "the service's key is not on a line of its own";
  }
  for (std::size_t line = 0; line < plan.drop.size(); ++line) {
    if (!plan.drop[line]) continue;
    const bool in_span = std::any_of(spans.begin(), spans.end(),
                                     [&](const auto& span) { return line >= span.first && line < span.second; });
    if (!in_span) return "the edit would drop lines of other entries";
  }
  return std::nullopt;
}

}  // namespace

std::string remove_compose_service_block(std::string_view text, std::string_view service) {
  return apply_plan(plan_removal(text, service));
}

Result<std::string> compose_text_without_service(std::string_view text, std::string_view service) {
  const RemovalPlan plan = plan_removal(text, service);
  KELV_CHECK(check_anchors(plan, service));
  const std::string refused = "; the service " + std::string(service) + " was not removed";
  std::string why;
  const auto before = read_compose_yaml(text, &why);
  if (!before) return EngineError::make("compose_yaml_invalid", "the compose file is not valid YAML: " + why + refused);
  std::string edited = apply_plan(plan);
  if (const auto inexact = inexact_removal(plan, *before, edited, service)) {
    return EngineError::make("compose_removal_inexact",
                             "the block of service " + std::string(service) +
                                 " cannot be removed from this compose file by whole lines (" + *inexact + ")" +
                                 refused);
  }
  return edited;
}

Result<void> check_compose_service_removal(std::string_view text, std::string_view service) {
  KELV_TRY(const std::string edited, compose_text_without_service(text, service));
  (void)edited;
  return Ok{};
}

}  // namespace kelv
