/*
 * Checks how image references are split, which of them count as local, and how the mirror switch
 * and probe timeout are read from the environment. Most checks are value tables run through a
 * parameterized fixture. The settings exist under two spellings of one variable name, and a small
 * scope object sets both for a test and removes them at its end. The tables fix the precedence
 * between the spellings as well as the defaults, so a changed rule shows up as a failing row.
 */
#include "images/image_ref.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "images/mirror_probe.hpp"

namespace kelv {
namespace {

struct ParseCase {
  const char* text;
  // The three parts are null in failing cases and are not read there; the error message is
  // likewise null when the parse succeeds.
  const char* registry;
  const char* repository;
  const char* tag;
  const char* error_code;  // null when the parse succeeds
  const char* error_message;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::case_text(c.text); }

class ParseImageRef : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseImageRef, GivesPartsOrError) {
  const ParseCase& c = GetParam();
  auto ref = parse_image_ref(c.text);
  if (c.error_code == nullptr) {
    // Must stop the test on failure, because the lines below read the parsed value.
    ASSERT_TRUE(ref.ok()) << ref.error().message;
    EXPECT_EQ(ref->registry, c.registry);
    EXPECT_EQ(ref->repository, c.repository);
    EXPECT_EQ(ref->tag, c.tag);
  } else {
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().code, c.error_code);
    // The message is compared in full as well as the code, because "invalid_image" covers three
    // different messages.
    EXPECT_EQ(ref.error().message, c.error_message);
  }
}

// The first segment is a registry when it holds a dot or a colon or is localhost; otherwise
// docker.io is used. A single-segment repository gets library/ on docker.io only, so quay.io/app
// stays "app". The tag follows the last colon after the registry: "a/b:c:d" gives repository
// "a/b:c" and tag "d", and the port in localhost:5000/team/app is no tag. A missing tag becomes
// "latest", but a bare trailing colon is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseImageRef,
    ::testing::Values(
        ParseCase{"nginx:1.2", "docker.io", "library/nginx", "1.2", nullptr, nullptr},
        ParseCase{"  nginx  ", "docker.io", "library/nginx", "latest", nullptr, nullptr},
        ParseCase{"foo/bar", "docker.io", "foo/bar", "latest", nullptr, nullptr},
        ParseCase{"localhost:5000/team/app", "localhost:5000", "team/app", "latest", nullptr, nullptr},
        ParseCase{"localhost/app:dev", "localhost", "app", "dev", nullptr, nullptr},
        ParseCase{"a/b:c:d", "docker.io", "a/b:c", "d", nullptr, nullptr},
        ParseCase{"nvcr.io/nvidia/pytorch:24.01-py3", "nvcr.io", "nvidia/pytorch", "24.01-py3", nullptr, nullptr},
        ParseCase{"docker.io/nginx", "docker.io", "library/nginx", "latest", nullptr, nullptr},
        ParseCase{"quay.io/app", "quay.io", "app", "latest", nullptr, nullptr},
        ParseCase{"registry:5000/app", "registry:5000", "app", "latest", nullptr, nullptr},
        ParseCase{"", nullptr, nullptr, nullptr, "invalid_image", "image is empty"},
        ParseCase{"   ", nullptr, nullptr, nullptr, "invalid_image", "image is empty"},
        ParseCase{"myhost:5000/", nullptr, nullptr, nullptr, "invalid_image", "image repository is empty"},
        ParseCase{"app:", nullptr, nullptr, nullptr, "invalid_image", "image repository or tag is empty"},
        ParseCase{":tag", nullptr, nullptr, nullptr, "invalid_image", "image repository or tag is empty"},
        ParseCase{"nginx@sha256:abc", nullptr, nullptr, nullptr, "unsupported_image_digest",
                  "digest image references are not supported by mirror resolver"}));

struct LocalCase {
  const char* text;
  bool local;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << testing::case_text(c.text); }

class LocalRuntimeImage : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalRuntimeImage, FollowsPrefixAndSuffix) {
  EXPECT_EQ(is_local_runtime_image(GetParam().text), GetParam().local) << GetParam().text;
}

// Either a localhost registry, with or without a port, or the exact tag "local" is enough. Outer
// blanks are ignored but case counts, and "localdev" shows that the tag must end there.
INSTANTIATE_TEST_SUITE_P(Cases, LocalRuntimeImage,
                         ::testing::Values(LocalCase{"localhost:5000/app", true},
                                           LocalCase{"myrepo/app:local", true},
                                           LocalCase{"  kelvmanager/vllm:local  ", true},
                                           LocalCase{"localhost/app", true},
                                           LocalCase{"app:localdev", false},
                                           LocalCase{"LOCALHOST/app", false},
                                           LocalCase{"app:LOCAL", false},
                                           LocalCase{"nginx", false}));

// Sets (or, with a null value, unsets) the two twin variables for one test.
class TwinEnv {
 public:
  // Keeps the name pointers without copying the text, so the names must outlive the object; the
  // tests pass string literals.
  TwinEnv(const char* upper, const char* upper_value, const char* mixed, const char* mixed_value)
      : upper_(upper), mixed_(mixed) {
    set(upper_, upper_value);
    set(mixed_, mixed_value);
  }
  // Removes both variables rather than restoring earlier values, so a value set before the test is
  // gone afterwards.
  ~TwinEnv() {
    ::unsetenv(upper_);
    ::unsetenv(mixed_);
  }
  // A copy would unset the variables at its own end, while the first object is still in use.
  TwinEnv(const TwinEnv&) = delete;
  TwinEnv& operator=(const TwinEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
    // Null and "" differ: an empty string leaves the variable present with an empty value, which
    // lets a case test empty apart from absent.
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  const char* upper_;
  const char* mixed_;
};

struct SwitchCase {
  const char* upper;
  const char* mixed;
  bool enabled;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << testing::case_text(c.upper) << " " << testing::case_text(c.mixed); }

class EnvSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(EnvSwitch, OffOnlyForTheFourWords) {
  TwinEnv env("KELV_TEST_SWITCH", GetParam().upper, "kelvTest_SWITCH", GetParam().mixed);
  EXPECT_EQ(env_switch_enabled("KELV_TEST_SWITCH", "kelvTest_SWITCH"), GetParam().enabled);
}

// The switch is on unless the deciding value is 0, no, false or off, in any case and with outer
// blanks ignored; "disabled" leaves it on. The first spelling decides when it is set, so "1" beats
// a twin of "0". A first value that is not UTF-8 counts as unset, and the twin's "off" then
// applies.
INSTANTIATE_TEST_SUITE_P(Cases, EnvSwitch,
                         ::testing::Values(SwitchCase{nullptr, nullptr, true},
                                           SwitchCase{" OFF ", nullptr, false},
                                           SwitchCase{"0", nullptr, false},
                                           SwitchCase{"No", nullptr, false},
                                           SwitchCase{"false", nullptr, false},
                                           SwitchCase{"", nullptr, true},
                                           SwitchCase{"disabled", nullptr, true},
                                           SwitchCase{"1", "0", true},
                                           SwitchCase{nullptr, "off", false},
                                           SwitchCase{"\xff", "off", false}));

struct TimeoutCase {
  const char* value;  // null: unset
  std::uint64_t secs;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << testing::case_text(c.value); }

class ProbeTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ProbeTimeout, ParsedAndClamped) {
  const char* v = GetParam().value;
  // A null case becomes nullopt, since building a std::string from a null pointer is not allowed.
  EXPECT_EQ(probe_timeout_secs_from(v ? std::optional<std::string>(v) : std::nullopt), GetParam().secs);
}

// A readable number is clamped to 1 through 60, so "0" gives 1 and "75" gives 60. Anything
// unreadable gives the default 8: a minus sign, a lone plus, or a number too large for 64 bits,
// which is not clamped to 60.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeTimeout,
                         ::testing::Values(TimeoutCase{nullptr, 8}, TimeoutCase{"0", 1}, TimeoutCase{"75", 60},
                                           TimeoutCase{"+5", 5}, TimeoutCase{" 3 ", 3}, TimeoutCase{"-5", 8},
                                           TimeoutCase{"abc", 8}, TimeoutCase{"", 8}, TimeoutCase{"+", 8},
                                           TimeoutCase{"99999999999999999999", 8}, TimeoutCase{"60", 60}));

TEST(ProbeTimeout, UpperCaseVariableWinsOverTwin) {
  TwinEnv env("KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "3", "kelvManager_IMAGE_MIRROR_PROBE_TIMEOUT_SECS",
              "5");
  // Both values lie within the range and differ from the default 8, so the result 3 shows which
  // variable was read.
  EXPECT_EQ(probe_timeout_secs(), 3u);
}

}  // namespace
}  // namespace kelv
