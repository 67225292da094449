#include "shell/link_decision.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelv::console
