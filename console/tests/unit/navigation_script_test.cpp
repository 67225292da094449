#include "shell/navigation_script.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kelv::console {
namespace {

struct LiteralCase {
  const char* name;
  std::string text;
  std::string literal;
};
void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class JsStringLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(JsStringLiteral, Escapes) {
  EXPECT_EQ(js_string_literal(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsStringLiteral,
    ::testing::Values(
        LiteralCase{"plain", "http://127.0.0.1:1235/?desktop=1",
                    "\"http://127.0.0.1:1235/?desktop=1\""},
        LiteralCase{"empty", "", "\"\""},
        LiteralCase{"double_quote", "a\"b", "\"a\\\"b\""},
        LiteralCase{"backslash", "a\\b", "\"a\\\\b\""},
        LiteralCase{"single_quote_kept", "a'b", "\"a'b\""},
        LiteralCase{"short_escapes", "\t\r\n", "\"\\t\\r\\n\""},
        // "\0" followed by a digit would read as a legacy octal escape.
        LiteralCase{"nul_before_digit", std::string("a\0" "1", 3), "\"a\\u{0}1\""},
        LiteralCase{"other_control", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        LiteralCase{"c1_control", "\xc2\x85", "\"\\u{85}\""},
        LiteralCase{"line_separators", "a\u2028b\u2029c", "\"a\\u{2028}b\\u{2029}c\""},
        LiteralCase{"non_ascii_kept", "控制台é", "\"控制台é\""},
        LiteralCase{"astral_kept", "\U0001F600", "\"\U0001F600\""},
        LiteralCase{"script_end_kept", "</script>", "\"</script>\""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(NavigationScript, ReplacesTheLocationWithOneLiteral) {
  EXPECT_EQ(navigation_script("http://h/?a=\"x\");alert(1);//"),
            "window.location.replace(\"http://h/?a=\\\"x\\\");alert(1);//\");");
}

}  // namespace
}  // namespace kelv::console
