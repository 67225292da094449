// The line-based block removal judged by a YAML library: removing a service
// with the engine gives the same document as removing that key with the
// library, and the output always parses.
#include "deployments/compose_block_removal.hpp"

#include <array>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "images/compose_scan.hpp"

namespace kelv {
namespace {

struct YamlCase {
  const char* name;
  const char* text;
  std::vector<std::string> services;  // each removed on its own
};

void PrintTo(const YamlCase& c, std::ostream* os) { *os << c.name; }

const YamlCase kCases[] = {
    {"flow_list_closed_at_two_spaces",
     "services:\n  svc:\n    command: [\n      \"--model\", \"/model\"\n  ]\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"flow_map_over_lines",
     "services:\n  svc:\n    environment: {\n  A: \"1\",\n B: [x,\n y]\n  }\n    image: s\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"block_scalars",
     "services:\n  svc:\n    command: |\n      echo \"it's\" [\n      # not a comment\n\n      other: no\n"
     "    entrypoint: >-\n      sh -c\n      'x'\n  other:\n    healthcheck:\n      test: |+\n        a: b\n\n"
     "    image: o\n",
     {"svc", "other"}},
    {"multi_line_quoted_strings",
     "services:\n  svc:\n    entrypoint: 'python -m\n  server: --port ''1'''\n    command: \"serve\nversion: x\\\" "
     "\\\\\"\n  other:\n    image: \"o\n   :1\"\n  third:\n    image: t\n",
     {"svc", "other", "third"}},
    {"anchors_and_merges",
     "x-common: &common\n  restart: always\n  labels: {a: b}\nservices:\n  svc:\n    <<: *common\n    image: a\n"
     "  other: &o\n    <<: *common\n    image: o\n  third:\n    <<: *common\n",
     {"svc", "third"}},
    {"comments_everywhere",
     "# head\nservices: \n  # about svc\n  svc:   \n    image: s # trailing\n# column zero note\n    ports:\n"
     "      - \"1:1\" # port\n  other: # with a comment\n    image: o\n  svc_c: &c\n    image: c\n"
     "  svc_d: {image: d}\n",
     {"svc"}},
    {"crlf", "services:\r\n  svc:\r\n    command: [\r\n  \"a\"]\r\n  other:\r\n    image: o\r\n", {"svc", "other"}},
    {"block_at_end_without_final_line_feed", "services:\n  other:\n    image: o\n  svc:\n    command: [a,\n  b]",
     {"svc"}},
    {"top_level_keys_after_services",
     "version: \"3.8\"\nservices:\n  other:\n    image: o\n  svc:\n    image: s\n    volumes:\n      - data:/data\nvolumes:\n  data: {}\n"
     "networks:\n  svc:\n    driver: bridge\n",
     {"svc"}},
    {"three_space_indentation",
     "services:\n  svc:\n   image: s\n   environment:\n     A: 1\n  other:\n   image: o\n", {"svc", "other"}},
    {"sequences_and_nested_maps",
     "services:\n  svc:\n    command:\n    - --model\n    - /model\n    deploy:\n      resources:\n        reservations:\n"
     "          devices:\n            - driver: nvidia\n              capabilities: [gpu]\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"plain_scalar_over_lines", "services:\n  svc:\n    command: python -m\n      server --port 1\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"byte_order_mark", "\xEF\xBB\xBFservices:\n  svc:\n    image: s\n  other:\n    image: o\n", {"svc", "other"}},
};

class ComposeRemovalYaml : public ::testing::TestWithParam<YamlCase> {};

// Document equality by value (aliases compare as what they point at).
bool same_node(const YAML::Node& a, const YAML::Node& b, std::ostream& why) {
  if (a.Type() != b.Type()) {
    why << "node types differ";
    return false;
  }
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      if (a.Scalar() != b.Scalar()) why << "scalar \"" << a.Scalar() << "\" vs \"" << b.Scalar() << "\"";
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) {
        why << "sequence sizes differ";
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_node(a[i], b[i], why)) return false;
      }
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) {
        why << "map sizes " << a.size() << " vs " << b.size();
        return false;
      }
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (!same_node(ia->first, ib->first, why) || !same_node(ia->second, ib->second, why)) {
          why << " under key " << ia->first.as<std::string>("?");
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

TEST_P(ComposeRemovalYaml, SameDocumentAsTheLibraryRemoval) {
  const YamlCase& c = GetParam();
  for (const std::string& service : c.services) {
    SCOPED_TRACE("removing " + service);
    YAML::Node expected = YAML::Load(c.text);
    ASSERT_TRUE(expected["services"][service]) << "the case must hold " << service;
    ASSERT_TRUE(expected["services"].remove(service));

    const std::string out = remove_compose_service_block(c.text, service);
    YAML::Node got;
    try {
      got = YAML::Load(out);
    } catch (const YAML::Exception& error) {
      FAIL() << "output does not parse: " << error.what() << "\n" << out;
    }
    std::ostringstream why;
    EXPECT_TRUE(same_node(expected, got, why)) << why.str() << "\noutput:\n" << out;
  }
}

// Files made from a table of shapes: each service body below under each
// header form, in a file indented by two or by four spaces, with the service
// in the middle, last or alone; every service of it removed in turn. After a
// removal the library reads the file, the service is gone, and every other
// service and top-level key is what it was.
struct BodyShape {
  const char* name;
  // "{p}" stands for a service's own indentation, "{q}" for one level deeper,
  // "{u}" for one level.
  const char* body;
};

const BodyShape kBodies[] = {
    {"plain", "{p}image: s\n"},
    {"plain_continued_with_quote_and_brace", "{p}command: python -m\n{q}'server\n{q}\"x\n{q}{y\n{p}image: s\n"},
    {"flow_plain_with_colon_and_quote", "{p}command: [a:'b, c]\n{p}image: s\n"},
    {"anchor_and_alias_in_flow", "{p}command: [&a x, *a, &b]\n"},
    {"block_scalar_with_quotes", "{p}command: |\n{q}echo \"it's [\n\n{q}{u}other: no\n{p}entrypoint: >-\n{q}'x\n"},
    {"quoted_over_lines", "{p}entrypoint: 'python -m\n{u}server: ''1'''\n{p}command: \"a\n# b\n  c\"\n"},
    {"flow_map_over_lines", "{p}environment: {\n{u}A: \"1\",\n B: [x,\n y]\n{u}}\n{p}image: s\n"},
    {"sequence_and_nested_map",
     "{p}command:\n{p}- --model\n{p}- \"/m\"\n{p}deploy:\n{q}resources: # r\n# col0\n{q}{u}limits: {cpus: '1'}\n"},
    {"tags_and_hashes", "{p}image: !!str s\n{p}labels: !!map {a: b}\n{p}command: a#b 'c' # note\n"},
};

const char* const kHeaders[] = {"svc:", "svc: # the main one", "\"svc\":", "svc:   ", "svc: &s"};

std::string expand(std::string text, std::size_t unit) {
  const std::string u(unit, ' ');
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{p}", u + u}, {"{q}", u + u + u}, {"{u}", u}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
      text.replace(at, mark.size(), with);
    }
  }
  return text;
}

struct GeneratedFile {
  std::string name;
  std::string text;
  std::vector<std::string> services;
};

std::vector<GeneratedFile> generated_files() {
  std::vector<GeneratedFile> files;
  for (std::size_t unit : {2u, 4u}) {
    for (const BodyShape& body : kBodies) {
      for (std::size_t h = 0; h < std::size(kHeaders); ++h) {
        for (int layout = 0; layout < 3; ++layout) {
          std::string services = "services:\n";
          std::vector<std::string> names;
          if (layout != 2) {
            services += "{u}first:\n{p}<<: *c\n{p}image: f # pinned\n";
            names.push_back("first");
          }
          services += std::string("{u}") + kHeaders[h] + "\n" + body.body;
          names.push_back("svc");
          if (layout == 0) {
            services += "{u}last: {image: l}\n";
            names.push_back("last");
          }
          const std::string text = "x-common: &c\n{u}restart: always\n" + services +
                                   "!!str networks:\n{u}default: {}\n? x-extra\n: 1\nvolumes:\n{u}data: {}\n";
          files.push_back({std::string(body.name) + "/header" + std::to_string(h) + "/layout" +
                               std::to_string(layout) + "/indent" + std::to_string(unit),
                           expand(text, unit), names});
        }
      }
    }
  }
  return files;
}

// The entries of a mapping by their scalar key.
std::map<std::string, YAML::Node> entries(const YAML::Node& map) {
  std::map<std::string, YAML::Node> out;
  for (auto it = map.begin(); it != map.end(); ++it) out[it->first.Scalar()] = it->second;
  return out;
}

void expect_same_entries(std::map<std::string, YAML::Node> before, std::map<std::string, YAML::Node> after,
                         const std::string& out) {
  ASSERT_EQ(after.size(), before.size()) << out;
  for (const auto& [name, node] : before) {
    std::ostringstream why;
    EXPECT_TRUE(after.count(name) > 0 && same_node(node, after[name], why)) << name << ": " << why.str() << "\n"
                                                                             << out;
  }
}

TEST(ComposeRemovalYamlShapes, OnlyTheServiceGoes) {
  for (const GeneratedFile& file : generated_files()) {
    SCOPED_TRACE(file.name + "\n" + file.text);
    YAML::Node before;
    try {
      before = YAML::Load(file.text);
    } catch (const YAML::Exception& error) {
      ADD_FAILURE() << "the generated file does not parse: " << error.what();
      continue;
    }
    ASSERT_EQ(entries(before["services"]).size(), file.services.size()) << "the file must hold its services";
    for (const std::string& service : file.services) {
      SCOPED_TRACE("removing " + service);
      const std::string out = remove_compose_service_block(file.text, service);
      YAML::Node after;
      try {
        after = YAML::Load(out);
      } catch (const YAML::Exception& error) {
        ADD_FAILURE() << "output does not parse: " << error.what() << "\n" << out;
        continue;
      }
      ASSERT_TRUE(after["services"].IsMap()) << out;
      auto services_before = entries(before["services"]);
      auto services_after = entries(after["services"]);
      EXPECT_EQ(services_after.count(service), 0u) << out;
      services_before.erase(service);
      expect_same_entries(services_before, services_after, out);
      auto top_before = entries(before);
      auto top_after = entries(after);
      top_before.erase("services");
      top_after.erase("services");
      expect_same_entries(top_before, top_after, out);
    }
  }
}

// Compose files in the styles operators write, made from a seed: block and
// flow services, anchors and merge keys, comments everywhere, quoted, tagged
// and explicit keys, block scalars with indicators, multi-line plain and
// quoted scalars, CRLF, a byte-order mark, "---", "%YAML", "...", an indented
// root. The generator knows what each service declares and which lines are
// whose, so the scans are checked against that, and each removal against the
// YAML library: the service removed exactly (the documents less that
// service, only its lines gone) or the removal refused.
struct ServiceModel {
  std::string name;
  std::string image;  // empty: none
  bool build = false;
  std::string context;
  std::string dockerfile;
  // Another service uses an anchor this one defines: its removal may be
  // refused.
  bool anchor_used = false;
};

// The owner of a generated line: a service's own lines go with it; the
// comments and blank lines after a service may go with it or stay; the rest
// always stays.
constexpr int kRootLine = -1;
constexpr int kGapBase = 1000;

struct ComposeSample {
  std::string text;
  std::vector<int> owners;  // per line of text
  std::vector<ServiceModel> services;
  bool flow = false;  // services written in flow style: a removal may be refused
};

class ComposeGenerator {
 public:
  explicit ComposeGenerator(std::uint32_t seed) : rng_(seed) {}

  ComposeSample make() {
    ComposeSample out;
    root_ = pick(5) == 0 ? "  " : "";
    unit_ = std::string(2 + pick(3), ' ');
    out.flow = pick(10) == 0;
    const bool crlf = pick(5) == 0;
    const bool bom = pick(10) == 0;

    switch (pick(5)) {
      case 0: add("---"); break;
      case 1: add("%YAML 1.1"); add("--- # start"); break;
      case 2: add("# compose file of the deployments"); break;
      default: break;
    }
    const bool version_first = pick(2);
    if (version_first) add(root_ + "version: \"3.8\"");
    const bool common = pick(2);
    if (common) {
      add(root_ + "x-common: &c");
      add(root_ + unit_ + "restart: always");
    }
    const bool base = pick(2);
    if (base) {
      add(root_ + "x-base: &b");
      add(root_ + unit_ + "image: base:1 # shared");
    }

    const int count = 1 + pick(4);
    for (int i = 0; i < count; ++i) out.services.push_back(model(i));
    // A service may use the labels anchor of the one before it.
    for (int i = 1; i < count; ++i) {
      if (pick(6) == 0) {
        out.services[i - 1].anchor_used = true;
        uses_labels_of_.insert(i);
      }
    }

    if (out.flow) {
      flow_services(out.services);
    } else {
      const char* headers[] = {"services:", "services:   # the deployments", "\"services\":"};
      add(root_ + headers[pick(3)]);
      for (int i = 0; i < count; ++i) service_lines(i, out.services[i], common, base);
    }

    switch (pick(4)) {
      case 0: add(root_ + "networks:"); add(root_ + unit_ + "default: {}"); break;
      case 1: add(root_ + "!!str volumes:"); add(root_ + unit_ + "data: {}"); break;
      case 2: add(root_ + "? x-extra"); add(root_ + ": 1"); break;
      default: break;
    }
    // The version may come after the services too.
    if (!version_first && pick(3) == 0) add(root_ + "version: \"3.8\"   # after the services");
    if (pick(6) == 0) add("...");

    for (std::size_t i = 0; i < lines_.size(); ++i) {
      out.text += lines_[i];
      // The last line may go without its line feed, unless that would leave
      // it out.
      if (i + 1 < lines_.size() || lines_[i].empty() || pick(10) != 0) out.text += crlf ? "\r\n" : "\n";
    }
    if (bom) out.text = "\xEF\xBB\xBF" + out.text;
    out.owners = owners_;
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  void add(std::string line, int owner = kRootLine) {
    lines_.push_back(std::move(line));
    owners_.push_back(owner);
  }

  ServiceModel model(int i) {
    ServiceModel m;
    m.name = "svc" + std::to_string(i) + (pick(2) ? "-x" : "_y");
    if (pick(4) != 0) m.image = "repo/img" + std::to_string(i) + ":" + std::to_string(pick(9));
    m.build = pick(3) == 0;
    if (m.build) {
      if (pick(3)) m.context = "ctx" + std::to_string(i);
      if (pick(2)) m.dockerfile = "Dockerfile.d" + std::to_string(i);
    }
    return m;
  }

  std::string comment() { return pick(2) ? " # note" : ""; }

  void flow_services(const std::vector<ServiceModel>& services) {
    std::vector<std::string> bodies;
    for (const ServiceModel& m : services) {
      std::string body;
      if (!m.image.empty()) body += "image: \"" + m.image + "\"";
      if (m.build) {
        if (!body.empty()) body += ", ";
        body += "build: {context: " + (m.context.empty() ? std::string(".") : m.context) +
                (m.dockerfile.empty() ? std::string() : ", dockerfile: " + m.dockerfile) + "}";
      }
      bodies.push_back(m.name + ": {" + body + "}");
    }
    if (pick(2)) {
      std::string line = root_ + "services: {";
      for (std::size_t i = 0; i < bodies.size(); ++i) line += (i ? ", " : "") + bodies[i];
      add(line + "}");
      return;
    }
    add(root_ + "services: {");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      add(root_ + unit_ + bodies[i] + (i + 1 < bodies.size() ? "," : ""), static_cast<int>(i));
    }
    add(root_ + "}");
  }

  void service_lines(int i, ServiceModel& m, bool common, bool base) {
    const std::string h = root_ + unit_;
    const std::string p = h + unit_;
    const std::string q = p + unit_;
    const std::string& n = m.name;
    switch (pick(8)) {
      case 0: add(h + n + ":" + comment(), i); break;
      case 1: add(h + "\"" + n + "\":", i); break;
      case 2: add(h + "'" + n + "':" + comment(), i); break;
      case 3: add(h + n + ": &anchor_" + std::to_string(i), i); break;
      case 4: add(h + "!!str " + n + ":", i); break;
      case 5:
        add(h + (pick(2) ? "? !!str " : "? ") + n, i);
        add(h + ":", i);
        break;
      case 6: add(h + n + "   :" + comment(), i); break;
      default: add(h + n + ":", i); break;
    }
    // The properties in a random order.
    std::vector<int> props = {0, 1, 2, 3, 4, 5};
    std::shuffle(props.begin(), props.end(), rng_);
    bool merged_base = false;
    for (int prop : props) {
      const std::size_t at = lines_.size();
      switch (prop) {
        case 0: image_lines(i, m, p, q); break;
        case 1: build_lines(i, m, p, q); break;
        case 2: command_lines(i, p, q); break;
        case 3: environment_lines(i, p, q); break;
        case 4:
          if (common && base && m.image.empty() && pick(3) == 0) {
            add(p + (pick(2) ? "<<: [*c, *b]" : "<<: [ *b, *c ]  # both"), i);
            merged_base = true;
            break;
          }
          if (common && pick(2)) add(p + "<<: *c", i);
          if (base && m.image.empty() && pick(2)) {
            add(p + "<<: *b", i);
            merged_base = true;
          }
          break;
        case 5:
          add(p + "labels: &labels_" + std::to_string(i) + " {a: b}", i);
          if (uses_labels_of_.count(i)) add(p + "annotations: *labels_" + std::to_string(i - 1), i);
          break;
      }
      // A comment before a key, deeper or at column 0, is the service's.
      if (lines_.size() > at && pick(4) == 0) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                      pick(2) ? p + "# about the next key" : "# a column-zero note");
        owners_.insert(owners_.begin() + static_cast<std::ptrdiff_t>(at), i);
      }
    }
    if (merged_base) m.image = "base:1";
    for (int gap = pick(3); gap > 0; --gap) {
      switch (pick(3)) {
        case 0: add("", kGapBase + i); break;
        case 1: add(h + "# about what follows", kGapBase + i); break;
        default: add("# column zero", kGapBase + i); break;
      }
    }
  }

  void image_lines(int i, const ServiceModel& m, const std::string& p, const std::string& q) {
    if (m.image.empty()) return;
    switch (pick(7)) {
      case 0: add(p + "image: " + m.image + comment(), i); break;
      case 1: add(p + "image: \"" + m.image + "\"" + comment(), i); break;
      case 2: add(p + "image: '" + m.image + "'", i); break;
      case 3: add(p + "image: !!str " + m.image, i); break;
      case 4:
        add(p + "image: >-" + comment(), i);
        add(q + m.image, i);
        break;
      case 5: add(p + "image: " + m.image + "   # pinned", i); break;
      default: add(p + "image: " + m.image, i); break;
    }
  }

  void build_lines(int i, const ServiceModel& m, const std::string& p, const std::string& q) {
    if (!m.build) return;
    const std::string context = m.context.empty() ? "." : m.context;
    if (m.dockerfile.empty() && pick(2)) {
      add(p + "build: " + (pick(2) ? context : "\"" + context + "\"") + comment(), i);
      return;
    }
    if (pick(3) == 0) {
      add(p + "build: {context: " + context + (m.dockerfile.empty() ? "" : ", dockerfile: " + m.dockerfile) + "}", i);
      return;
    }
    add(p + "build:", i);
    std::vector<std::string> keys;
    if (!m.context.empty() || pick(2)) keys.push_back("context: " + context + comment());
    if (!m.dockerfile.empty()) keys.push_back("dockerfile: " + m.dockerfile + comment());
    keys.push_back("args:\n" + q + unit_ + "dockerfile: not-this");
    std::shuffle(keys.begin(), keys.end(), rng_);
    for (const std::string& key : keys) {
      const std::size_t at = key.find('\n');
      add(q + key.substr(0, at), i);
      if (at != std::string::npos) add(key.substr(at + 1), i);
    }
  }

  void command_lines(int i, const std::string& p, const std::string& q) {
    switch (pick(8)) {
      case 0:
        add(p + "command: |-", i);
        add(q + "echo \"it's\" [", i);
        add(q + "# not a comment", i);
        add("", i);
        add(q + "image: not-this", i);
        break;
      case 1:
        add(p + "command: >+", i);
        add(q + "serve", i);
        add("", i);
        break;
      case 2:
        add(p + "command: python -m", i);
        add(q + "server --port 1", i);
        break;
      case 3:
        add(p + "command: \"serve", i);
        add("# not a comment", i);
        add(q + "image: not-this\"", i);
        break;
      case 4:
        add(p + "command: [", i);
        add(q + "\"--model\", /m,", i);
        add(q + "]", i);
        break;
      case 5:
        add(p + "command:", i);
        add(p + "- --model", i);
        add(p + "- \"/m\" # path", i);
        break;
      case 6: add(p + "command: 'it''s a: b'" + comment(), i); break;
      default:
        add(p + "command: |2", i);
        add(q + "  indented", i);
        break;
    }
  }

  void environment_lines(int i, const std::string& p, const std::string& q) {
    switch (pick(3)) {
      case 0:
        add(p + "environment:", i);
        add(q + "image: not-this", i);
        add(q + "A: \"1\"" + comment(), i);
        break;
      case 1: add(p + "environment: {image: nope, dockerfile: x}", i); break;
      default:
        add(p + "environment:", i);
        add(q + "- image=x", i);
        break;
    }
  }

  std::mt19937 rng_;
  std::string root_;
  std::string unit_;
  std::vector<std::string> lines_;
  std::vector<int> owners_;
  std::set<int> uses_labels_of_;
};

bool is_empty_mapping_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line == "{}";
}

// Whether `after` is `before` with every line of the victim taken out, some
// of the lines after it that are its or the next entry's, and nothing else,
// at most one "{}" line put in, every other byte as it was.
bool removes_exactly_its_lines(std::string_view before, std::string_view after, const std::vector<int>& owners,
                               int victim) {
  const std::string_view old_body = without_byte_order_mark(before);
  const std::string_view new_body = without_byte_order_mark(after);
  if (before.size() - old_body.size() != after.size() - new_body.size()) return false;
  const auto old_lines = lines_with_endings(old_body);
  const auto new_lines = lines_with_endings(new_body);
  if (old_lines.size() != owners.size()) return false;
  // reach[i][j][inserted]: the first i old lines can become the first j new
  // ones.
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  std::vector<std::vector<std::array<bool, 2>>> reach(n + 1, std::vector<std::array<bool, 2>>(m + 1, {false, false}));
  reach[0][0][0] = true;
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = 0; j <= m; ++j) {
      for (int ins = 0; ins < 2; ++ins) {
        if (!reach[i][j][ins]) continue;
        if (!ins && j < m && is_empty_mapping_line(new_lines[j])) reach[i][j + 1][1] = true;
        if (i == n) continue;
        const bool must_go = owners[i] == victim;
        const bool may_go = must_go || owners[i] == kGapBase + victim;
        if (may_go) reach[i + 1][j][ins] = true;
        if (!must_go && j < m && old_lines[i] == new_lines[j]) reach[i + 1][j + 1][ins] = true;
      }
    }
  }
  return reach[n][m][0] || reach[n][m][1];
}

std::vector<std::pair<std::string, std::string>> model_images(const std::vector<ServiceModel>& services) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const ServiceModel& m : services) {
    if (!m.image.empty()) pairs.emplace_back(m.name, m.image);
  }
  return pairs;
}

std::set<std::string> model_builds(const std::vector<ServiceModel>& services) {
  std::set<std::string> names;
  for (const ServiceModel& m : services) {
    if (m.build) names.insert(m.name);
  }
  return names;
}

std::vector<std::string> model_dockerfiles(const std::vector<ServiceModel>& services) {
  std::set<std::string> paths;
  for (const ServiceModel& m : services) {
    if (m.build) {
      paths.insert("./" + (m.context.empty() ? std::string(".") : m.context) + "/" +
                   (m.dockerfile.empty() ? std::string("Dockerfile") : m.dockerfile));
    }
  }
  return {paths.begin(), paths.end()};
}

// What the scans read is what the generator wrote.
void expect_scans_read(const std::string& text, const std::vector<ServiceModel>& services) {
  EXPECT_EQ(compose_service_images_from_text(text), model_images(services));
  EXPECT_EQ(compose_build_services(text), model_builds(services));
  EXPECT_EQ(compose_build_dockerfiles_from_text("c.yml", text), model_dockerfiles(services));
}

std::size_t property_cases() {
  if (const char* env = std::getenv("KELV_COMPOSE_PROPERTY_CASES")) return std::strtoul(env, nullptr, 10);
  return testing::kSanitized ? 150 : 2000;
}

std::uint32_t property_seed() {
  const char* env = std::getenv("KELV_COMPOSE_PROPERTY_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 20261217u;
}

TEST(ComposeRemovalYamlShapes, GeneratedFilesRemovedExactlyOrRefused) {
  const std::uint32_t first_seed = property_seed();
  const std::size_t cases = property_cases();
  std::size_t removed = 0;
  std::size_t failures = 0;
  for (std::size_t n = 0; n < cases && failures < 5; ++n) {
    const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(n);
    ComposeGenerator generator(seed);
    const ComposeSample sample = generator.make();
    std::mt19937 choose(seed);
    const std::size_t victim = choose() % sample.services.size();
    const ServiceModel& gone = sample.services[victim];
    const std::string where = "seed " + std::to_string(seed) + " (KELV_COMPOSE_PROPERTY_SEED=" +
                              std::to_string(seed) + " KELV_COMPOSE_PROPERTY_CASES=1), removing " + gone.name +
                              " from:\n" + sample.text;
    SCOPED_TRACE(where);
    const int before_failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

    std::vector<YAML::Node> before;
    try {
      before = YAML::LoadAll(sample.text);
    } catch (const YAML::Exception& error) {
      FAIL() << "the generated file is not YAML: " << error.what();
    }
    ASSERT_FALSE(before.empty());
    {
      std::vector<std::string> names;
      for (auto it = before[0]["services"].begin(); it != before[0]["services"].end(); ++it) {
        names.push_back(it->first.Scalar());
      }
      std::vector<std::string> expected;
      for (const ServiceModel& m : sample.services) expected.push_back(m.name);
      ASSERT_EQ(names, expected) << "the generator's services";
    }
    expect_scans_read(sample.text, sample.services);

    const auto out = compose_text_without_service(sample.text, gone.name);
    if (!out.ok()) {
      EXPECT_TRUE(sample.flow || gone.anchor_used) << "refused: " << out.error().code << ": " << out.error().message;
      EXPECT_TRUE(out.error().code == "compose_removal_inexact" || out.error().code == "compose_anchor_in_use")
          << out.error().code;
    } else {
      ++removed;
      EXPECT_TRUE(removes_exactly_its_lines(sample.text, *out, sample.owners, static_cast<int>(victim)))
          << "not a removal of exactly the service's lines (owners " << ::testing::PrintToString(sample.owners)
          << "):\n" << *out;
      std::vector<YAML::Node> after;
      try {
        after = YAML::LoadAll(*out);
      } catch (const YAML::Exception& error) {
        FAIL() << "the output is not YAML: " << error.what() << "\n" << *out;
      }
      ASSERT_EQ(after.size(), before.size()) << *out;
      YAML::Node expected = YAML::Clone(before[0]);
      expected["services"].remove(gone.name);
      std::ostringstream why;
      EXPECT_TRUE(same_node(expected, after[0], why)) << why.str() << "\n" << *out;
      std::vector<ServiceModel> rest = sample.services;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(victim));
      expect_scans_read(*out, rest);
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before_failures) {
      ++failures;
    }
  }
  // Block-style files make up most of the corpus, and those are removed.
  EXPECT_GT(removed, cases / 2);
}

INSTANTIATE_TEST_SUITE_P(Files, ComposeRemovalYaml, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
