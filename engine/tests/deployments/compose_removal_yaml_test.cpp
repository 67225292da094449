// The line-based block removal judged by a YAML library: removing a service
// with the engine gives the same document as removing that key with the
// library, and the output always parses.
#include "deployments/compose_block_removal.hpp"

#include <ostream>
#include <sstream>
#include <string>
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

#else

TEST_P(ComposeRemovalYaml, SameDocumentAsTheLibraryRemoval) {
  GTEST_SKIP() << "yaml-cpp is not installed (scripts/setup.sh installs it)";
}

#endif

INSTANTIATE_TEST_SUITE_P(Files, ComposeRemovalYaml, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
