/*
 * Checks three helpers of the local image build: the base images a Dockerfile text names, the
 * runtime name taken from an image reference, and the build arguments taken from the environment.
 * The first two run from value tables, where a case struct feeds a parameterized fixture that
 * compares the helper's result with the expected one. Base images and build arguments depend on
 * process-wide variables, so those tests set the variables first and clear them afterwards; a
 * value left behind would reach later tests in the same process.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "images/local_build.hpp"

namespace kelv {
namespace {

struct BasesCase {
  const char* name;
  const char* text;
  const char* env_base;  // value of KELV_TEST_BASE, null: unset
  // Expected result in ascending order without repeats, because the test compares whole vectors;
  // empty when no base can be resolved.
  std::vector<std::string> images;
};

void PrintTo(const BasesCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class DockerfileBases : public ::testing::TestWithParam<BasesCase> {
 protected:
  // Unsets the variable for a null case instead of leaving it alone, so that a value from the
  // caller's shell cannot replace the ARG default or fallback under test.
  void SetUp() override {
    if (GetParam().env_base) {
      ::setenv("KELV_TEST_BASE", GetParam().env_base, 1);
    } else {
      ::unsetenv("KELV_TEST_BASE");
    }
  }
  void TearDown() override { ::unsetenv("KELV_TEST_BASE"); }
};

TEST_P(DockerfileBases, SubstitutesSortsAndDeduplicates) {
  EXPECT_EQ(dockerfile_base_images_from_text(GetParam().text), GetParam().images);
}

// An ARG default yields to the environment, and the last ARG of a name counts. The ":-" form skips
// ARG: with arg/x:1 and fallback dflt:1 the result is dflt:1. A blank variable or one that is not
// UTF-8 also gives the fallback. Only an upper-case FROM followed by a space is taken, so lower:1
// and tab:1 drop out while the indented spaced:1 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockerfileBases,
    ::testing::Values(
        BasesCase{"arg_default", "ARG KELV_TEST_BASE=repo/base:1\nFROM ${KELV_TEST_BASE} AS build\n", nullptr,
                  {"repo/base:1"}},
        BasesCase{"env_wins_over_arg", "ARG KELV_TEST_BASE=repo/base:1\nFROM ${KELV_TEST_BASE}\n", "env/base:2",
                  {"env/base:2"}},
        BasesCase{"fallback_form", "FROM --platform=linux/amd64 ${KELV_TEST_BASE:-ubuntu:22.04}\n", nullptr,
                  {"ubuntu:22.04"}},
        BasesCase{"fallback_form_blank_env", "FROM ${KELV_TEST_BASE:-ubuntu:22.04}\n", "   ", {"ubuntu:22.04"}},
        BasesCase{"fallback_ignores_arg", "ARG KELV_TEST_BASE=arg/x:1\nFROM ${KELV_TEST_BASE:-dflt:1}\n", nullptr,
                  {"dflt:1"}},
        BasesCase{"empty_fallback", "FROM ${KELV_TEST_BASE:-}\n", nullptr, {}},
        BasesCase{"empty_arg_default", "ARG KELV_TEST_BASE=\nFROM ${KELV_TEST_BASE}\n", nullptr, {}},
        BasesCase{"unresolved", "FROM ${KELV_TEST_BASE}\n", nullptr, {}},
        BasesCase{"variable_inside_word", "FROM repo:${TAG}\n", nullptr, {}},
        BasesCase{"sorted_unique", "FROM zeta:1\nFROM alpha:1 AS a\nFROM zeta:1\n", nullptr, {"alpha:1", "zeta:1"}},
        BasesCase{"comments_lowercase_and_tabs",
                  "# FROM no:1\nfrom lower:1\nFROM\ttab:1\n  FROM   spaced:1  \r\nARG NOEQ\n", nullptr,
                  {"spaced:1"}},
        BasesCase{"scratch_kept", "FROM scratch\n", nullptr, {"scratch"}},
        BasesCase{"no_break_space_ends_the_reference", "FROM ubuntu:22.04\u00a0AS build\n", nullptr,
                  {"ubuntu:22.04"}},
        BasesCase{"env_not_utf8_is_unset", "FROM ${KELV_TEST_BASE:-ubuntu:22.04}\n", "repo/\xff:1", {"ubuntu:22.04"}},
        BasesCase{"later_arg_replaces", "ARG KELV_TEST_BASE=a:1\nARG KELV_TEST_BASE = b:2\nFROM ${KELV_TEST_BASE}\n",
                  nullptr, {"b:2"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct NameCase {
  const char* image;
  const char* name;  // null: does not qualify
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::case_text(c.image); }

class LocalRuntimeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LocalRuntimeName, OnlyKelvmanagerNameLocal) {
  auto name = local_runtime_image_name(GetParam().image);
  if (GetParam().name == nullptr) {
    // The streamed value is evaluated only when the expectation fails, which is when the optional
    // holds a name, so the dereference is valid.
    EXPECT_FALSE(name.has_value()) << *name;
  } else {
    // Compares the optional itself: an empty one differs from any text and fails without being
    // dereferenced.
    EXPECT_EQ(name, GetParam().name);
  }
}

// A leading docker.io/ is accepted, another registry is not. The name is a single path segment:
// "a/b", an empty name and "v+llm" are refused. "." and ".." are refused as whole names only, so
// "..a" still passes.
INSTANTIATE_TEST_SUITE_P(Cases, LocalRuntimeName,
                         ::testing::Values(NameCase{"kelvmanager/vllm:local", "vllm"},
                                           NameCase{"kelvmanager/Vllm_2.x-dev:local", "Vllm_2.x-dev"},
                                           NameCase{"docker.io/kelvmanager/sglang:local", "sglang"},
                                           NameCase{"kelvmanager/a/b:local", nullptr},
                                           NameCase{"kelvmanager/:local", nullptr},
                                           NameCase{"kelvmanager/vllm:latest", nullptr},
                                           NameCase{"localhost/kelvmanager/vllm:local", nullptr},
                                           NameCase{"kelvmanager/v+llm:local", nullptr},
                                           NameCase{"kelvmanager/..:local", nullptr},
                                           NameCase{"kelvmanager/.:local", nullptr},
                                           NameCase{"kelvmanager/..a:local", "..a"}));

TEST(LocalBuildArgs, OrderedSetAndNonBlankValuesUntrimmed) {
  // Starts from none of the variables set, since any inherited one would add words to the result.
  for (const char* v : kBuildArgVariables) ::unsetenv(v);
  ::setenv("PIP_INDEX_URL", "  https://pypi.example/simple  ", 1);
  ::setenv("APT_MIRROR", "http://apt.example", 1);
  ::setenv("PIP_RETRIES", "   ", 1);
  ::setenv("CARGO_REGISTRY_PROTOCOL", "sparse", 1);
  // The order is fixed and not that of the setenv calls: APT_MIRROR is set second but comes first.
  // The blank PIP_RETRIES adds nothing, while PIP_INDEX_URL keeps its outer blanks.
  const std::vector<std::string> expected = {"--build-arg", "APT_MIRROR=http://apt.example",
                                             "--build-arg", "PIP_INDEX_URL=  https://pypi.example/simple  ",
                                             "--build-arg", "CARGO_REGISTRY_PROTOCOL=sparse"};
  EXPECT_EQ(local_build_arg_words(), expected);
  for (const char* v : kBuildArgVariables) ::unsetenv(v);
}

}  // namespace
}  // namespace kelv
