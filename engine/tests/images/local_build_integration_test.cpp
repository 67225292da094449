/*
 * Runs the engine against a fake docker to check how a missing kelvmanager/NAME:local image is
 * built from a Dockerfile in the project tree. Each test writes Dockerfiles under deploy/runtimes,
 * optionally describes the fake's images and build results, and asks for a pull. It then checks
 * the JSON result and, where the order or absence of steps matters, the fake's call log. Setup
 * creates the folders first, and a test that changes the working directory must do so before it
 * pulls.
 */
#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_docker_fixture.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

class LocalBuild : public FakeDockerTest {
 protected:
  // A project tree with runtime Dockerfiles; the engine runs two folders below it.
  void SetUp() override {
    // Symbolic links in the temp path are resolved here, because the tests compare whole paths
    // with those the engine passes to docker.
    project_ = fs::canonical(dir_.path()) / "proj";
    work_ = project_ / "a" / "b";
    fs::create_directories(work_);
  }

  // The folder name must equal the part of the image between "kelvmanager/" and ":local", as that
  // is how the two are matched.
  fs::path dockerfile(const std::string& name, const std::string& text) {
    const fs::path path = project_ / "deploy" / "runtimes" / name / "Dockerfile";
    write_file(path, text);
    return path;
  }

  EngineRun pull(const std::string& image, Env env = {}) {
    // Mirrors are off so that base images are pulled under their own names and the call log can be
    // compared exactly.
    env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "off");
    return run({"docker", "pull-image", "--image", image}, env, work_.string());
  }

  fs::path project_;
  fs::path work_;
};

TEST_F(LocalBuild, FindsDockerfileAboveAndBuildsWithArguments) {
  // repo/base:1 is named twice, once through ARG, and alpha:3 comes between. The bases are sorted
  // and deduplicated, so alpha:3 is handled first and repo/base:1 once.
  const fs::path df = dockerfile("vllm", "ARG BASE=repo/base:1\nFROM ${BASE} AS build\nFROM alpha:3\nFROM repo/base:1\n");
  EngineRun r = pull("kelvmanager/vllm:local", {{"PIP_INDEX_URL", "  https://pypi.example/simple  "},
                                                {"APT_MIRROR", "http://apt.example"},
                                                {"PIP_RETRIES", "   "},
                                                {"CARGO_REGISTRY_INDEX", "sparse+https://crates.example/"}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.data()["status"], "built_local");
  EXPECT_EQ(r.data()["exit_code"], 0);

  const std::string context = df.parent_path().string();
  // The first inspect finds the image missing. Each base is then inspected and pulled because it
  // is absent, the build follows, and a last inspect confirms that the tag exists.
  const std::vector<std::string> expected_calls = {
      "image inspect kelvmanager/vllm:local",
      "image inspect alpha:3",
      "pull alpha:3",
      "image inspect repo/base:1",
      "pull repo/base:1",
      "build --force-rm -f " + df.string() + " -t kelvmanager/vllm:local --build-arg APT_MIRROR=http://apt.example "
          "--build-arg PIP_INDEX_URL=  https://pypi.example/simple   --build-arg "
          "CARGO_REGISTRY_INDEX=sparse+https://crates.example/ " + context,
      "image inspect kelvmanager/vllm:local",
  };
  EXPECT_EQ(call_lines(), expected_calls);

  // The exact words of the build (one word keeps its blanks).
  const auto all = calls();
  // The joined lines cannot show where a word ends, so the raw words are read. The build is the
  // sixth call, index 5; counting from "build" as 0, the image is word 5, the APT_MIRROR pair
  // words 6 and 7, and the PIP_INDEX_URL value word 9.
  const json build = all.at(5)["argv"];
  EXPECT_EQ(build[9], "PIP_INDEX_URL=  https://pypi.example/simple  ");

  const std::string log = r.data()["stdout"];
  const auto alpha = log.find("base image alpha:3: pulled\n");
  const auto base = log.find("base image repo/base:1: pulled\n");
  const auto building = log.find("building local runtime image: kelvmanager/vllm:local from " + df.string() +
                                 " with context " + context + "\n");
  // These checks come before the order checks, because npos is the largest value: a missing later
  // line would otherwise pass as coming after.
  ASSERT_NE(alpha, std::string::npos) << log;
  ASSERT_NE(base, std::string::npos) << log;
  ASSERT_NE(building, std::string::npos) << log;
  EXPECT_LT(alpha, base);
  EXPECT_LT(base, building);
}

TEST_F(LocalBuild, RelativeDockerfileInTheWorkingDirectory) {
  // Runs the engine in the project root, where the Dockerfile is found without going up and docker
  // gets relative paths.
  work_ = project_;
  dockerfile("sglang", "FROM scratch\n");
  // Makes scratch an image the fake already has, so that it is reported as skipped_existing
  // instead of being pulled.
  scenario({{"images", {"scratch"}}});
  EngineRun r = pull("kelvmanager/sglang:local");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const auto lines = call_lines();
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "build --force-rm -f deploy/runtimes/sglang/Dockerfile -t kelvmanager/sglang:local "
                        "deploy/runtimes/sglang") != lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(r.data()["stdout"].get<std::string>().find("base image scratch: skipped_existing\n"), std::string::npos);
}

TEST_F(LocalBuild, NestedLocalBaseIsBuiltFirst) {
  dockerfile("app", "FROM kelvmanager/base:local\n");
  dockerfile("base", "FROM alpine:3\n");
  EngineRun r = pull("kelvmanager/app:local");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.data()["status"], "built_local");
  std::vector<std::string> builds;
  for (const auto& line : call_lines()) {
    // Cuts out the word after " -t ", up to the next blank, which leaves just the image name of
    // each build.
    if (starts_with(line, "build ")) builds.push_back(line.substr(line.find(" -t ") + 4, line.find(' ', line.find(" -t ") + 4) - line.find(" -t ") - 4));
  }
  // The base must be complete before the image whose FROM line names it, so a request for app
  // causes two builds in this order.
  EXPECT_EQ(builds, (std::vector<std::string>{"kelvmanager/base:local", "kelvmanager/app:local"}));
  const std::string log = r.data()["stdout"];
  EXPECT_LT(log.find("building local runtime image: kelvmanager/base:local"),
            log.find("building local runtime image: kelvmanager/app:local"));
}

struct CycleCase {
  const char* name;
  // Pairs of runtime name and Dockerfile text, all written before the pull.
  std::vector<std::pair<const char*, const char*>> dockerfiles;
  const char* image;
  const char* message;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// Adds the parameter to the existing fixture, so that its project tree and helpers are used
// unchanged.
class LocalBuildCycle : public LocalBuild, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(LocalBuildCycle, FailsNamingTheChain) {
  for (const auto& [name, text] : GetParam().dockerfiles) dockerfile(name, text);
  EngineRun r = pull(GetParam().image);
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), "local_image_build_cycle");
  EXPECT_EQ(r.error_message(), GetParam().message);
  // The cycle has to be found before any image of the chain is built; pulls of ordinary bases are
  // not ruled out.
  for (const auto& line : call_lines()) EXPECT_FALSE(starts_with(line, "build ")) << line;
}

// The chain repeats each reference as its Dockerfile wrote it. In the second case b names
// docker.io/kelvmanager/a:local, which is recognized as the a already being built, though the
// spelling differs from the request.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalBuildCycle,
    ::testing::Values(
        CycleCase{"self", {{"a", "FROM kelvmanager/a:local\n"}}, "kelvmanager/a:local",
                  "local runtime image build cycle: kelvmanager/a:local -> kelvmanager/a:local"},
        CycleCase{"through_another",
                  {{"a", "FROM kelvmanager/b:local\n"}, {"b", "FROM alpine:3\nFROM docker.io/kelvmanager/a:local\n"}},
                  "kelvmanager/a:local",
                  "local runtime image build cycle: kelvmanager/a:local -> kelvmanager/b:local -> "
                  "docker.io/kelvmanager/a:local"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct BuildResultCase {
  const char* name;
  // Given to the fake docker as its scripted outcome for building kelvmanager/odd:local.
  json build;
  const char* message;
};

void PrintTo(const BuildResultCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class LocalBuildResult : public LocalBuild, public ::testing::WithParamInterface<BuildResultCase> {};

TEST_P(LocalBuildResult, FailedBuildIsReported) {
  dockerfile("odd", "FROM scratch\n");
  // scratch is listed as present, so the base step succeeds and the scripted build alone decides
  // the result.
  scenario({{"images", {"scratch"}}, {"build", {{"images", {{"kelvmanager/odd:local", GetParam().build}}}}}});
  EngineRun r = pull("kelvmanager/odd:local");
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), "image_pull_failed");
  EXPECT_EQ(r.error_message(), GetParam().message);
}

// In the first case docker exits with 0 but add_image is false, so the tag is still absent
// afterwards and the pull fails. In the second the message takes the stderr text without its
// newline, not the "step 1" from stdout.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalBuildResult,
    ::testing::Values(
        BuildResultCase{"tag_missing_after_success", {{"exit", 0}, {"add_image", false}, {"stdout", "ok\n"}},
                        "kelvmanager/odd:local: docker build succeeded but image tag is still missing: "
                        "kelvmanager/odd:local"},
        BuildResultCase{"build_fails", {{"exit", 1}, {"stdout", "step 1\n"}, {"stderr", "failed\n"}},
                        "kelvmanager/odd:local: failed"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// "kelvmanager/..:local" would name deploy/runtimes/../Dockerfile.
TEST_F(LocalBuild, DotDotNameIsNotBuilt) {
  write_file(project_ / "deploy" / "Dockerfile", "FROM escape/base:1\n");
  // The matching trap for ".", which would resolve to the runtimes folder itself. The two files
  // name different bases, so a logged call shows which one was read.
  write_file(project_ / "deploy" / "runtimes" / "Dockerfile", "FROM escape/base:2\n");
  for (const char* image : {"kelvmanager/..:local", "kelvmanager/.:local"}) {
    EngineRun r = pull(image);
    ASSERT_FALSE(r.ok()) << r.out;
    EXPECT_EQ(r.error_code(), "image_pull_failed");
    EXPECT_THAT(r.error_message(), ::testing::HasSubstr("local runtime image is missing"));
  }
  // The log covers both pulls of the loop, as they share one docker state.
  for (const auto& line : call_lines()) {
    EXPECT_EQ(line.find("escape/base"), std::string::npos) << line;
    // Searching backwards from position 0 can match only at the start, so 0 means that the line
    // begins with "build".
    EXPECT_NE(line.rfind("build", 0), 0u) << line;
  }
}

TEST_F(LocalBuild, DockerfileThatIsNotUtf8IsAReadFailure) {
  // The byte 0xff cannot occur in UTF-8, so the file is refused as a whole with its own error code
  // and no reference is taken from it.
  dockerfile("bad", "FROM repo/\xff:1\n");
  EngineRun r = pull("kelvmanager/bad:local");
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), "dockerfile_read_failed");
  EXPECT_EQ(r.error_message(), "stream did not contain valid UTF-8");
}

// A variable that is not UTF-8 counts as unset: the fallback is used and the
// result line stays JSON.
TEST_F(LocalBuild, VariableThatIsNotUtf8IsUnset) {
  dockerfile("env", "FROM ${KELV_TEST_BASE:-base/ok:1}\n");
  scenario({{"images", {"base/ok:1"}}});
  EngineRun r = pull("kelvmanager/env:local", {{"KELV_TEST_BASE", "repo/\xff:1"}});
  // Success of the pull is not asserted: the checks concern the result line, the words given to
  // docker and the base that was chosen.
  ASSERT_FALSE(r.envelope.is_null()) << r.out;
  for (const auto& line : call_lines()) EXPECT_TRUE(is_valid_utf8(line)) << line;
  EXPECT_THAT(r.out, ::testing::HasSubstr("base image base/ok:1: "));
}

TEST_F(LocalBuild, NoDockerfileMeansMissingLocal) {
  // With no Dockerfile for the name, the image is reported as missing, and the message tells the
  // user to build or import it.
  EngineRun r = pull("kelvmanager/none:local");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_code(), "image_pull_failed");
  EXPECT_EQ(r.error_message(),
            "kelvmanager/none:local: local runtime image is missing: kelvmanager/none:local; build or import this "
            "image before starting");
}

}  // namespace
}  // namespace kelv::testing
