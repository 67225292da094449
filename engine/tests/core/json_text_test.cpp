/*
 * Pins the exact text the JSON writers produce and which values the readers take. The writers
 * follow different rules: json_escape turns the control U+0085 into an escape while json_to_string
 * leaves it raw, and json_opt_f64 rounds while json_to_string keeps full precision. The number,
 * list and boolean readers give nullopt for a value they cannot use, so a caller can fall back.
 */
#include "core/json_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace kelv {
namespace {

TEST(JsonText, EscapeForTemplates) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacement characters matters. The bytes e4 b8 begin a valid three-byte
  // sequence that is cut short, so they become one U+FFFD. The bytes ed a0 80 would encode a
  // surrogate, which UTF-8 forbids from the second byte on, so they become three, and the quote
  // after them is still escaped.
  const Case cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x08", "\\u0008"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"},
      {"\xc2\x85", "\\u0085"},
      {"\xc2\x9f", "\\u009f"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"a/b", "a/b"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      // Bytes that are not UTF-8 become U+FFFD, so the line stays JSON.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe4\xb8", "\xef\xbf\xbd"},
      {"\xc2", "\xef\xbf\xbd"},
      {"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
  EXPECT_EQ(json_str(""), "\"\"");
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({""}), "[\"\"]");
  EXPECT_EQ(json_string_array({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
}

TEST(JsonText, ToStringNeverWritesBytesThatAreNotUtf8) {
  const Json value = {{"k", std::string("x\xff")}};
  const std::string text = json_dump(value);
  EXPECT_EQ(text, "{\"k\":\"x\xef\xbf\xbd\"}");
  EXPECT_TRUE(Json::accept(text));
}

TEST(JsonText, OptF64) {
  struct Case {
    std::optional<double> x;
    const char* out;
  };
  // Rounding to three decimals comes first, then trailing zeros go: 2.0004 becomes 2.000, then 2.
  // The sign survives in -0. 0.0625 is exact in binary, so it is a true tie and goes to the even
  // digit, 0.062.
  const Case cases[] = {
      {1.5, "1.5"},      {2.0, "2"},          {0.125, "0.125"},  {100.0, "100"},
      {81920.0, "81920"}, {0.0004, "0"},      {2.0004, "2"},      {-0.0004, "-0"},
      {1e20, "100000000000000000000"},        {std::nullopt, "null"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-1.25, "-1.25"},  {0.0625, "0.062"},  {12.3456, "12.346"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_opt_f64(c.x), c.out) << c.out;
}

TEST(JsonText, ToStringWritesShortestFloatsAndStandardEscapes) {
  struct Case {
    Json value;
    const char* out;
  };
  // A finite float keeps a decimal point or an exponent, so 1.0 cannot be mistaken for the integer
  // 1. Exponents start at 1e16 upwards and 1e-6 downwards. Object keys come out sorted, not in
  // input order.
  const Case cases[] = {
      {Json(0.5), "0.5"},
      {Json(1.0), "1.0"},
      {Json(1e21), "1e21"},
      {Json(1e20), "1e20"},
      {Json(1e16), "1e16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(123456789012345680.0), "1.2345678901234568e17"},
      {Json(1e-5), "0.00001"},
      {Json(1e-6), "1e-6"},
      {Json(1e-7), "1e-7"},
      {Json(0.001), "0.001"},
      {Json(1.5e300), "1.5e300"},
      {Json(-2.5), "-2.5"},
      {Json(std::nan("")), "null"},
      {Json(8000), "8000"},
      {Json(-1), "-1"},
      {Json("\x08\x0c\n\r\t\"\\"), "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
      {Json("\x1f"), "\"\\u001f\""},
      {Json("\xc2\x85"), "\"\xc2\x85\""},
      {Json::parse(R"({"b":1,"a":[true,null,"x"]})"), R"({"a":[true,null,"x"],"b":1})"},
  };
  for (const auto& c : cases) {
    auto text = json_to_string(c.value);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.out);
  }
}

TEST(JsonText, ShortestFloatsReadBack) {
  // 5e-324 is the smallest subnormal and 1.7976931348623157e308 the largest finite double;
  // 9007199254740993 is 2^53 + 1, which the literal itself rounds to 2^53.
  for (double x : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, 9007199254740993.0}) {
    std::string text = format_json_double(x);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
  }
}

TEST(JsonText, NumberReaders) {
  const Json v = Json::parse(R"({"port":70000,"host_port":"8000","a":8000,"b":"+8000","c":8000.0,
    "d":-1,"e":"8000 ","f":true})");
  // 70000 does not fit 16 bits, so the reader goes on to the next key and takes its string.
  EXPECT_EQ(json_get_u16(v, {"port", "host_port"}), 8000);
  EXPECT_EQ(json_get_u16(v, {"a"}), 8000);
  EXPECT_EQ(json_get_u16(v, {"b"}), 8000);
  // None of these is converted: a float (even 8000.0), a negative number, a trailing space, a
  // boolean.
  EXPECT_EQ(json_get_u16(v, {"c", "d", "e", "f", "missing"}), std::nullopt);
  EXPECT_EQ(json_get_u64(v, {"port"}), 70000u);
  EXPECT_EQ(json_get_u16(Json::array({1}), {"port"}), std::nullopt);
  // Values built in code hold small integers as signed numbers.
  EXPECT_EQ(json_get_u16(Json{{"port", 8000}}, {"port"}), 8000);
  EXPECT_EQ(json_get_u64(Json{{"n", 0}}, {"n"}), 0u);
  EXPECT_EQ(json_get_u16(Json{{"port", -1}, {"alt", 70000}}, {"port", "alt"}), std::nullopt);
}

TEST(JsonText, GpuDevicesScalarArray) {
  using List = std::optional<std::vector<std::string>>;
  // Nulls and empty strings are dropped and numbers become text. When nothing is left the result
  // is nullopt (List{}), not an empty list. A plain string such as "0,1" is not split.
  EXPECT_EQ(json_get_scalar_array(Json::parse(R"({"gpu_devices":[0,"1","",null,2.5]})")),
            (List{{"0", "1", "2.5"}}));
  EXPECT_EQ(json_get_scalar_array(Json::parse(R"({"gpu_devices":"0,1"})")), List{});
  EXPECT_EQ(json_get_scalar_array(Json::parse(R"({"gpu_devices":["",null]})")), List{});
  EXPECT_EQ(json_get_scalar_array(Json::parse(R"({"gpu_devices":[" 1 ",-1]})")),
            (List{{" 1 ", "-1"}}));
}

TEST(JsonText, ObjectFromBoolishCliString) {
  Json obj = Json::parse(R"({"a":1})");
  EXPECT_EQ(json_object_from(&obj), obj);
  Json arr = Json::array();
  EXPECT_EQ(json_object_from(&arr), Json::object());
  EXPECT_EQ(json_object_from(nullptr), Json::object());

  EXPECT_EQ(value_to_boolish(Json("  YES ")), true);
  EXPECT_EQ(value_to_boolish(Json("off")), false);
  EXPECT_EQ(value_to_boolish(Json("enabled")), std::nullopt);
  EXPECT_EQ(value_to_boolish(Json("   ")), std::nullopt);
  EXPECT_EQ(value_to_boolish(Json(0)), std::nullopt);
  EXPECT_EQ(value_to_boolish(Json(1)), std::nullopt);
  EXPECT_EQ(value_to_boolish(Json(false)), false);

  EXPECT_EQ(value_to_cli_string(Json(true)), "true");
  EXPECT_EQ(value_to_cli_string(Json(8000)), "8000");
  EXPECT_EQ(value_to_cli_string(Json(-1)), "-1");
  EXPECT_EQ(value_to_cli_string(Json(0.5)), "0.5");
  EXPECT_EQ(value_to_cli_string(Json(1.0)), "1.0");
  // A string goes out bare, without JSON quotes or escapes; the other kinds become their JSON
  // text.
  EXPECT_EQ(value_to_cli_string(Json("a \"b\"")), "a \"b\"");
  EXPECT_EQ(value_to_cli_string(Json(nullptr)), "null");
  EXPECT_EQ(value_to_cli_string(Json::parse("[1,2]")), "[1,2]");
  EXPECT_EQ(value_to_cli_string(Json::parse(R"({"a":1})")), R"({"a":1})");

  EXPECT_EQ(gpu_csv({}), "");
  EXPECT_EQ(gpu_csv({0, 1, -1}), "0,1,-1");
}

}  // namespace
}  // namespace kelv
