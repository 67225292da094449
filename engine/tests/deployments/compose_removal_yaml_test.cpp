// The line-based block removal judged by a YAML library: removing a service
// with the engine gives the same document as removing that key with the
// library, and the output always parses.
#include "deployments/compose_block_removal.hpp"

#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef KELV_HAVE_YAML_CPP
#include <yaml-cpp/yaml.h>
#endif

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

#ifdef KELV_HAVE_YAML_CPP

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

#else

TEST(ComposeRemovalYamlShapes, OnlyTheServiceGoes) {
  GTEST_SKIP() << "yaml-cpp is not installed (scripts/setup.sh installs it)";
}

TEST_P(ComposeRemovalYaml, SameDocumentAsTheLibraryRemoval) {
  GTEST_SKIP() << "yaml-cpp is not installed (scripts/setup.sh installs it)";
}

#endif

INSTANTIATE_TEST_SUITE_P(Files, ComposeRemovalYaml, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
