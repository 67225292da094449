#include "shell/link_decision.hpp"

#include <cstddef>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelv::console {
namespace {

struct LinkCase {
  const char* name;
  std::string url;
  bool browser;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ShouldOpenInSystemBrowser : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShouldOpenInSystemBrowser, DocsPagesOnly) {
  EXPECT_EQ(should_open_in_system_browser(GetParam().url), GetParam().browser);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShouldOpenInSystemBrowser,
    ::testing::Values(
        LinkCase{"docs", "http://127.0.0.1:1235/docs", true},
        LinkCase{"docs_slash", "http://127.0.0.1:1235/docs/", true},
        LinkCase{"docs_page_query", "http://127.0.0.1:1235/docs/api?x=1", true},
        LinkCase{"https_fragment", "https://10.0.0.5/docs#top", true},
        LinkCase{"docs_query_directly", "http://h/docs?x", true},
        LinkCase{"blanks_around", "  http://h/docs/x \n", true},
        LinkCase{"docsearch", "http://127.0.0.1:1235/docsearch", false},
        LinkCase{"capitals", "http://127.0.0.1:1235/DOCS", false},
        LinkCase{"nested_docs", "http://127.0.0.1:1235/api/docs", false},
        LinkCase{"docs_in_query", "http://127.0.0.1:1235/?page=/docs", false},
        LinkCase{"docs_in_fragment", "http://127.0.0.1:1235/#/docs", false},
        LinkCase{"no_path", "http://127.0.0.1:1235", false},
        LinkCase{"console", "http://127.0.0.1:1235/?desktop=1", false},
        LinkCase{"builtin_page", "kelvmanager://app/docs", false},
        LinkCase{"mail", "mailto:docs@example.com", false},
        LinkCase{"file", "file:///docs/index.html", false},
        LinkCase{"upper_scheme", "HTTP://h/docs", false},
        LinkCase{"empty", "", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Addresses as WebKit hands them to its content rules (parsed and written
// back): every scheme, authority, path and suffix combined.
std::vector<std::string> loaded_addresses() {
  const char* schemes[] = {"http://", "https://"};
  const char* authorities[] = {"127.0.0.1:1235", "10.0.0.5", "user@h",
                               "[::1]:1235",     "docs",     "h:80"};
  const char* paths[] = {"/",          "/docs",    "/docs/",  "/docs/api", "/docsearch",
                         "/docs.html", "/DOCS",    "/Docs/x", "/api/docs", "/x/docs/y",
                         "/%64ocs",    "/docs%2F", "//docs"};
  const char* suffixes[] = {"", "?x=1", "#top", "?page=/docs", "#/docs", "?a#b", "?", "#"};
  std::vector<std::string> out = {"kelvmanager://app/docs", "file:///docs/index.html",
                                  "ftp://h/docs",           "about:blank",
                                  "data:text/html,/docs",   "blob:http://h/docs/x"};
  for (const char* scheme : schemes) {
    for (const char* authority : authorities) {
      for (const char* path : paths) {
        for (const char* suffix : suffixes) {
          out.push_back(std::string(scheme) + authority + path + suffix);
        }
      }
    }
  }
  return out;
}

TEST(DocsContentRules, BlockTheTopFramesDocumentsOfExactlyTheDocsAddresses) {
  const auto rules = nlohmann::json::parse(docs_content_rules());
  ASSERT_TRUE(rules.is_array());
  ASSERT_EQ(rules.size(), 1u);
  const auto& trigger = rules[0].at("trigger");
  EXPECT_EQ(rules[0].at("action"), nlohmann::json({{"type", "block"}}));
  EXPECT_EQ(trigger.at("resource-type"), nlohmann::json::array({"document"}));
  EXPECT_EQ(trigger.at("load-context"), nlohmann::json::array({"top-frame"}));
  EXPECT_EQ(trigger.at("url-filter-is-case-sensitive"), true);

  // The filter is a JavaScript regular expression searched in the address.
  const std::regex filter(trigger.at("url-filter").get<std::string>(), std::regex::ECMAScript);
  std::size_t docs = 0;
  for (const auto& address : loaded_addresses()) {
    const bool blocked = std::regex_search(address, filter);
    EXPECT_EQ(blocked, should_open_in_system_browser(address)) << address;
    docs += blocked ? 1 : 0;
  }
  EXPECT_GT(docs, 0u);
}

}  // namespace
}  // namespace kelv::console
