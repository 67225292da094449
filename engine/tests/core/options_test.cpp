/*
 * Pins how command-line words are searched and converted. arg_value defines the lookup: the next
 * word or the text after "=", the first match winning. The typed readers are checked on top of it,
 * and they return nullopt for a missing or malformed value. Only require_arg and the input JSON
 * parser report errors, with codes that these tests fix.
 */
#include "core/options.hpp"

#include <gtest/gtest.h>

namespace kelv {
namespace {

struct ValueCase {
  Options words;
  const char* name;
  // nullopt means no value was given, as for a lone --name; an empty string means it was given
  // empty, as in --name=.
  std::optional<std::string> expected;
};

TEST(Options, ArgValueCases) {
  // The next word is taken as the value even if it looks like an option, so --db-path gets
  // "--deployment-id". Only the first "=" splits, so --port=a=b gives "a=b", and a longer name
  // such as --portx does not match.
  const ValueCase cases[] = {
      {{"--port", "8000"}, "--port", "8000"},
      {{"--port=8000"}, "--port", "8000"},
      {{"--port="}, "--port", ""},
      {{"--port=a=b"}, "--port", "a=b"},
      {{"--name"}, "--name", std::nullopt},
      {{"--name="}, "--name", ""},
      {{"--image=a", "--image", "b"}, "--image", "a"},
      {{"--image", "b", "--image=a"}, "--image", "b"},
      {{"--db-path", "--deployment-id", "x"}, "--db-path", "--deployment-id"},
      {{"--portx", "1", "--port-x", "2"}, "--port", std::nullopt},
      {{"x", "--port", " 80 "}, "--port", " 80 "},
      {{}, "--port", std::nullopt},
      // The last word without a value ends the search even if a later form exists.
      {{"--timeout-secs"}, "--timeout-secs", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg_value(c.words, c.name), c.expected) << c.name;
  }
}

TEST(Options, FlagsMatchWholeWordsAnywhere) {
  // A flag counts even where arg_value would read the same word as the value of --name.
  EXPECT_TRUE(arg_flag({"--name", "--replace"}, "--replace"));
  EXPECT_TRUE(arg_flag({"a", "--dry-run", "b"}, "--dry-run"));
  EXPECT_FALSE(arg_flag({"--dry-run=true"}, "--dry-run"));
  EXPECT_FALSE(arg_flag({"--dry-run=false"}, "--dry-run"));
  EXPECT_FALSE(arg_flag({"--dry-runx"}, "--dry-run"));
}

TEST(Options, UnsignedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> u16;
  };
  const Case cases[] = {
      {"08080", 8080}, {"+80", 80},    {"-80", std::nullopt},   {" 80", std::nullopt},
      {"80 ", std::nullopt}, {"65535", 65535}, {"65536", std::nullopt}, {"80.0", std::nullopt},
      {"+", std::nullopt},   {"", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt},
      {"0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg_u16({"--port", c.text}, "--port"), c.u16) << c.text;
  }
  EXPECT_EQ(arg_u64({"--n", "18446744073709551615"}, "--n"), 18446744073709551615ULL);
  // This is 2^64, one past the largest value; unchecked arithmetic would wrap it to 0.
  EXPECT_EQ(arg_u64({"--n", "18446744073709551616"}, "--n"), std::nullopt);
  EXPECT_EQ(arg_u64({"--n"}, "--n"), std::nullopt);
  // A limit below 9: a digit above it is refused, not wrapped around.
  EXPECT_EQ(parse_unsigned_decimal("3", 3), 3u);
  EXPECT_EQ(parse_unsigned_decimal("4", 3), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("9", 0), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("0", 0), 0u);
}

TEST(Options, GpuDeviceList) {
  using List = std::optional<std::vector<std::string>>;
  // Items are trimmed and empty ones dropped; if none remain, the result is nullopt, the same as
  // for an absent option.
  EXPECT_EQ(arg_csv_list({"--gpu-devices", "0,,1"}), (List{{"0", "1"}}));
  EXPECT_EQ(arg_csv_list({"--gpu-devices", " 0 , 1 "}), (List{{"0", "1"}}));
  EXPECT_EQ(arg_csv_list({"--gpu-devices", " , "}), List{});
  EXPECT_EQ(arg_csv_list({"--gpu-devices="}), List{});
  EXPECT_EQ(arg_csv_list({}), List{});
}

TEST(Options, InputJson) {
  auto absent = parse_optional_input_json_arg({});
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nlohmann::json::object());

  for (const char* text : {"[1,2]", " \"x\" ", "3", "null", "{\"a\":{\"b\":true}}"}) {
    auto r = parse_optional_input_json_arg({"--input-json", text});
    EXPECT_TRUE(r.ok()) << text;
  }
  // An empty value is a parse error, unlike an absent option, which gives an empty object.
  for (const char* text : {"", "{", "{} x", "{'a':1}", "nul"}) {
    auto r = parse_optional_input_json_arg({"--input-json", text});
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, "invalid_input_json");
    EXPECT_NE(r.error().message.find("line"), std::string::npos) << r.error().message;
  }
}

TEST(Options, DeeplyNestedInputJsonIsRefusedNotACrash) {
  // The brackets balance, so this is well-formed JSON and the refusal has to come from a limit,
  // not from a syntax error.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_optional_input_json_arg({"--input-json", deep});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "invalid_input_json");
  // Brackets inside strings do not count as nesting.
  std::string in_string = "\"" + std::string(5000, '[') + "\"";
  EXPECT_TRUE(parse_optional_input_json_arg({"--input-json", in_string}).ok());
}

TEST(Options, MissingOptionError) {
  // The code is built from the option name: the leading dashes go, inner ones become underscores,
  // and "missing_" is put in front.
  EXPECT_EQ(missing_option("--db-path"), EngineError::make("missing_db_path", "--db-path is required"));
  EXPECT_EQ(missing_option("--input-json").code, "missing_input_json");
  auto r = require_arg({"--db-path"}, "--db-path");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "missing_db_path");
  // Given but empty satisfies require_arg; a caller that needs text must check for that itself.
  auto empty = require_arg({"--name="}, "--name");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace kelv
