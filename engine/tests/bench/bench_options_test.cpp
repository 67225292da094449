/*
 * Checks how the benchmark's command line becomes a BenchOpenAiSpec, or an error whose message
 * names the option at fault. The concurrency list is parsed on its own through
 * parse_concurrency_levels; the other tests hand read_bench_spec a word list. For most of them
 * with() starts that list with a URL and a model, so that a case adds just the words it is about.
 * Error cases bring their whole word list instead, because a missing URL or model is part of what
 * they test.
 */
#include "bench/bench_options.hpp"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv {
namespace {

struct LadderCase {
  const char* text;
  std::vector<std::uint64_t> levels;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type; without it a failure would show the parameter as raw bytes.
void PrintTo(const LadderCase& c, std::ostream* os) { *os << testing::case_text(c.text); }

class LadderTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(LadderTest, ParsesItems) {
  EXPECT_EQ(parse_concurrency_levels(GetParam().text), GetParam().levels) << GetParam().text;
}

// The first case shows the rules together: "x" and 0 are dropped, the second 2 is a duplicate, "
// 4" loses its blank, 300 is lowered to 256, and the rest comes out ascending. A number too large
// for 64 bits is dropped like a word, not lowered to 256, so the last case keeps just 5. An empty
// result is no error here; read_bench_spec makes it one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LadderTest,
    ::testing::Values(LadderCase{"8,2,x,0,2,300, 4", {2, 4, 8, 256}}, LadderCase{" 16 ", {16}},
                      LadderCase{"+3", {3}}, LadderCase{"0", {}}, LadderCase{"a,b", {}},
                      LadderCase{"-1", {}}, LadderCase{"", {}}, LadderCase{"+,-,,", {}},
                      LadderCase{"1,2,4,8", {1, 2, 4, 8}},
                      LadderCase{"99999999999999999999,5", {5}}));

// The extra words go last, after the two required options, so an option at the end of a case may
// go without a value and still leave the URL and the model readable.
Options with(std::vector<std::string> extra) {
  Options options = {"--url", "http://127.0.0.1:1/v1/chat/completions", "--model", "m"};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

TEST(BenchOptions, DefaultsWithOnlyUrlAndModel) {
  auto spec = read_bench_spec(with({}));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->url, "http://127.0.0.1:1/v1/chat/completions");
  EXPECT_EQ(spec->model, "m");
  EXPECT_EQ(spec->prompt, "ping");
  EXPECT_EQ(spec->max_tokens, 128u);
  EXPECT_EQ(spec->temperature, 0.0);
  EXPECT_EQ(spec->timeout_ms, 600000u);
  EXPECT_EQ(spec->warmup, 1u);
  EXPECT_EQ(spec->requests_per_level, 8u);
  EXPECT_EQ(spec->slo_e2e_ms, 10000u);
  EXPECT_EQ(spec->concurrency_levels, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  EXPECT_TRUE(spec->stream);
}

// The member pointer names the one field a case looks at, which lets a single test body cover the
// numeric options.
struct ClampCase {
  std::vector<std::string> words;
  std::uint64_t BenchOpenAiSpec::*field;
  std::uint64_t expected;
};

void PrintTo(const ClampCase& c, std::ostream* os) {
  for (const auto& word : c.words) *os << word << ' ';
  *os << "-> " << c.expected;
}

class BenchClampTest : public ::testing::TestWithParam<ClampCase> {};

// The words must not be empty, since the message prints the first and the last; for the
// "--option=value" form both are the same word.
TEST_P(BenchClampTest, Clamps) {
  auto spec = read_bench_spec(with(GetParam().words));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec.value().*GetParam().field, GetParam().expected) << GetParam().words[0] << " "
                                                                 << GetParam().words.back();
}

// A readable number outside its range moves to the nearest bound, while unreadable text gives the
// default: --max-tokens 0 becomes 1, but -5 becomes 128. The width of the number matters too.
// Twenty nines exceed 64 bits and send --max-tokens to its default, yet --slo-e2e-ms still clamps
// them to 3600000; that option falls back to 10000 at 10^39, which exceeds 128 bits. A warm-up of
// 0 stays 0, so warming up can be turned off.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchClampTest,
    ::testing::Values(
        ClampCase{{"--max-tokens", "0"}, &BenchOpenAiSpec::max_tokens, 1},
        ClampCase{{"--max-tokens", "9000"}, &BenchOpenAiSpec::max_tokens, 8192},
        ClampCase{{"--max-tokens", "-5"}, &BenchOpenAiSpec::max_tokens, 128},
        ClampCase{{"--max-tokens", "99999999999999999999"}, &BenchOpenAiSpec::max_tokens, 128},
        ClampCase{{"--max-tokens=+64"}, &BenchOpenAiSpec::max_tokens, 64},
        ClampCase{{"--max-tokens", ""}, &BenchOpenAiSpec::max_tokens, 128},
        ClampCase{{"--slo-e2e-ms", "99999999999999999999"}, &BenchOpenAiSpec::slo_e2e_ms, 3600000},
        ClampCase{{"--slo-e2e-ms", "5"}, &BenchOpenAiSpec::slo_e2e_ms, 100},
        ClampCase{{"--slo-e2e-ms", "1000000000000000000000000000000000000000"},
                  &BenchOpenAiSpec::slo_e2e_ms, 10000},
        ClampCase{{"--timeout-ms", "10"}, &BenchOpenAiSpec::timeout_ms, 1000},
        ClampCase{{"--timeout-ms", "9999999"}, &BenchOpenAiSpec::timeout_ms, 3600000},
        ClampCase{{"--warmup", "99"}, &BenchOpenAiSpec::warmup, 50},
        ClampCase{{"--warmup", "0"}, &BenchOpenAiSpec::warmup, 0},
        ClampCase{{"--requests-per-level", "0"}, &BenchOpenAiSpec::requests_per_level, 1},
        ClampCase{{"--requests-per-level", "20000"}, &BenchOpenAiSpec::requests_per_level,
                  10000}));

struct TemperatureCase {
  const char* text;
  double expected;  // NaN: stays not-a-number
};

void PrintTo(const TemperatureCase& c, std::ostream* os) { *os << testing::case_text(c.text); }

class TemperatureTest : public ::testing::TestWithParam<TemperatureCase> {};

TEST_P(TemperatureTest, ReadsAndClamps) {
  auto spec = read_bench_spec(with({"--temperature", GetParam().text}));
  ASSERT_TRUE(spec.ok());
  // NaN compares unequal to itself, so EXPECT_EQ could not pass for it.
  if (std::isnan(GetParam().expected)) {
    EXPECT_TRUE(std::isnan(spec->temperature));
  } else {
    EXPECT_EQ(spec->temperature, GetParam().expected) << GetParam().text;
  }
}

// Values clamp to 0.0 through 2.0, infinities included, and 1e999 overflows to infinity and so to
// 2.0. The whole text must be a decimal number: a leading blank, a bare exponent, "nan(1)" and
// hexadecimal all give 0.0. NaN passes through the clamp unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, TemperatureTest,
                         ::testing::Values(TemperatureCase{"7", 2.0}, TemperatureCase{"-1", 0.0},
                                           TemperatureCase{"abc", 0.0},
                                           TemperatureCase{"nan", std::nan("")},
                                           TemperatureCase{"0.7", 0.7}, TemperatureCase{"+.5", 0.5},
                                           TemperatureCase{"1.", 1.0}, TemperatureCase{"1e-1", 0.1},
                                           TemperatureCase{"inf", 2.0},
                                           TemperatureCase{"-Infinity", 0.0},
                                           TemperatureCase{"1e999", 2.0},
                                           TemperatureCase{" 1", 0.0}, TemperatureCase{"1e", 0.0},
                                           TemperatureCase{"nan(1)", 0.0},
                                           TemperatureCase{"0x1", 0.0}));

// One word serves twice: --prompt takes the next word as its value even when it looks like a flag,
// and the flag is still found there.
TEST(BenchOptions, FlagsAnywhereAmongTheWords) {
  auto spec = read_bench_spec(with({"--prompt", "--no-stream"}));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->prompt, "--no-stream");
  EXPECT_FALSE(spec->stream);
}

struct ErrorCase {
  Options options;
  const char* code;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << testing::case_text(c.options); }

class BenchOptionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BenchOptionErrorTest, Fails) {
  auto spec = read_bench_spec(GetParam().options);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().code, GetParam().code);
  EXPECT_EQ(spec.error().message, GetParam().message);
}

// The URL is checked before the model, so an empty command line reports the URL. "--url" as the
// last word has no value and counts as missing. An empty "--concurrency-levels=" is a given list
// without levels, not an absent option, so it fails instead of taking the default 1,2,4,8.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchOptionErrorTest,
    ::testing::Values(
        ErrorCase{{"--model", "m", "--url"}, "missing_url", "--url is required"},
        ErrorCase{{}, "missing_url", "--url is required"},
        ErrorCase{{"--url", "x"}, "missing_model", "--model is required"},
        ErrorCase{{"--url", "x", "--model", "m", "--concurrency-levels", "0,a,-1"},
                  "invalid_concurrency_levels",
                  "--concurrency-levels must include at least one positive integer"},
        ErrorCase{{"--url", "x", "--model", "m", "--concurrency-levels="},
                  "invalid_concurrency_levels",
                  "--concurrency-levels must include at least one positive integer"}));

}  // namespace
}  // namespace kelv
