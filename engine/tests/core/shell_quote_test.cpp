#include "core/shell_quote.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace kelv {
namespace {

TEST(ShellQuote, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"abcXYZ019=:./_-", "abcXYZ019=:./_-"},
      {"", "''"},  // an empty word stays a word of its own
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"a,b", "'a,b'"},
      {"a+b", "'a+b'"},
      {"$HOME", "'$HOME'"},
      {"\xc3\xa9", "'\xc3\xa9'"},
      {"a;rm -rf /", "'a;rm -rf /'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(ShellQuote, Join) {
  EXPECT_EQ(shell_join({}), "");
  EXPECT_EQ(shell_join({"a", "", "c"}), "a '' c");
  EXPECT_EQ(shell_join({"--flag", ""}), "--flag ''");
}

// What a real shell makes of a joined line is the original word list.
TEST(ShellQuote, RoundTripThroughShell) {
  const std::vector<std::string> words = {"--served-model-name", "", "it's", "a b", "$(id)", "x\ny",
                                          "\xe4\xb8\xad", "*"};
  std::string script = "for w in " + shell_join(words) + "; do printf '<%s>' \"$w\"; done";
  auto r = run_capture(Command("sh", {"-c", script}), "sh_unavailable");
  ASSERT_TRUE(r.ok());
  std::string expected;
  for (const auto& w : words) expected += "<" + w + ">";
  EXPECT_EQ(r->stdout_bytes, expected);
}

}  // namespace
}  // namespace kelv
