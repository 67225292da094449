#include "core/text_file.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(TextFile, ReadsUtf8AndNamesWhatWentWrong) {
  TempDir dir;
  write_file(dir / "ok.yaml", "services:\n  caf\xc3\xa9:\n");
  write_file(dir / "bad.yaml", "services:\n  \xff\xfe:\n");

  auto ok = read_text_file((dir / "ok.yaml").string(), "compose_read_failed");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "services:\n  caf\xc3\xa9:\n");

  auto bad = read_text_file((dir / "bad.yaml").string(), "compose_read_failed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "compose_read_failed");
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");

  auto folder = read_text_file(dir.str(), "dockerfile_read_failed");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, "dockerfile_read_failed");
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  auto missing = read_text_file((dir / "none").string(), "compose_read_failed");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(TextFile, MissingFileIsNoneOnlyWhenAllowed) {
  TempDir dir;
  auto missing = read_text_file_if_present((dir / "none").string(), "compose_read_failed");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Other failures stay failures.
  auto folder = read_text_file_if_present(dir.str(), "compose_read_failed");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  write_file(dir / "empty", "");
  auto empty = read_text_file_if_present((dir / "empty").string(), "compose_read_failed");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

}  // namespace
}  // namespace kelv
