/*
 * Pins the helpers that turn raw command output into trimmed, length-limited, valid UTF-8, along
 * with splitting and the wording of OS errors. Inputs outside ASCII are written as byte escapes,
 * so a case shows which bytes survive.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kelv {
namespace {

TEST(OutputText, TrimAndCut) {
  EXPECT_EQ(command_output_text(""), "");
  EXPECT_EQ(command_output_text(" \n\t\r\n  "), "");
  EXPECT_EQ(command_output_text("  hello\nworld \n"), "hello\nworld");
  // Unicode white space is trimmed too (NBSP, ideographic space).
  EXPECT_EQ(command_output_text("\xc2\xa0x\xe3\x80\x80"), "x");

  std::string exact(4000, 'a');
  EXPECT_EQ(command_output_text(exact), exact);
  // The cut takes from the front: of 4001 characters the leading 'b' goes, so the end of a long
  // output is what stays.
  std::string over = "b" + std::string(4000, 'a');
  EXPECT_EQ(command_output_text(over), std::string(4000, 'a'));

  // Characters, not bytes: 4001 three-byte characters lose exactly the first.
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += (i == 0 ? "\xe4\xb8\x80" : "\xe4\xb8\xad");
  std::string cut = command_output_text(wide);
  EXPECT_EQ(utf8_length(cut), 4000u);
  EXPECT_EQ(cut.substr(0, 3), "\xe4\xb8\xad");
  EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(OutputText, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(command_output_text("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\xef\xbf\xbd");         // truncated sequence
  // ED may not be followed by A0, so the three bytes are replaced one by one, while the truncated
  // E4 B8 above is a single valid prefix and yields one replacement.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));
}

TEST(Text, SplitAndLines) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, OsErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelv
