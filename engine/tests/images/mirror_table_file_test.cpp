// The benchmark and test hook that replaces the built-in mirror table by a
// file of candidate hosts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_docker_fixture.hpp"
#include "images/mirror_table_file.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// One row of the parser suite: a table text and the result expected from it. Rows that parse leave
// `error` out.
struct TableCase {
  // Also the suffix of the generated test name, so it must be unique in the suite and use letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  const char* text;
  // "host|tier|label" per entry; or the error message when `error` is set.
  std::vector<std::string> entries;
  bool error = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class MirrorTableText : public ::testing::TestWithParam<TableCase> {};

TEST_P(MirrorTableText, Parses) {
  const TableCase& c = GetParam();
  auto parsed = parse_mirror_table_text(c.text);
  if (c.error) {
    // The ASSERT ends the test here, so error() is not read from a successful result.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, "invalid_mirror_table");
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(parsed.error().message, c.entries.front());
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // Each entry becomes one string, so a single comparison checks count, order and all three
  // fields. "b.example" alone gives "b.example|3|b.example": tier 3, labelled by its host.
  std::vector<std::string> got;
  for (const auto& e : *parsed)
    got.push_back(e.host + "|" + std::to_string(e.tier) + "|" + e.label);
  EXPECT_EQ(got, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTableText,
    ::testing::Values(
        TableCase{"host_tier_label", "a.example 1 Mirror A\n", {"a.example|1|Mirror A"}},
        TableCase{"host_only_is_tier_3_labelled_by_host", "b.example\n", {"b.example|3|b.example"}},
        TableCase{"host_with_path_and_tabs",
                  "\tc.example/hub\t2\tC  mirror \r\n",
                  {"c.example/hub|2|C  mirror"}},
        TableCase{"comments_blank_lines_no_final_newline",
                  "# made up\n\n   \nx.example 2\n# y.example 1\nz.example 1 Z",
                  {"x.example|2|x.example", "z.example|1|Z"}},
        TableCase{"empty_file", "", {}},
        TableCase{"tier_zero", "a.example 0\n", {"line 1: tier must be 1, 2 or 3, not 0"}, true},
        TableCase{
            "tier_four", "# c\na.example 4 A\n", {"line 2: tier must be 1, 2 or 3, not 4"}, true},
        TableCase{"tier_not_a_number",
                  "a.example 1\nb.example x B\n",
                  {"line 2: tier must be 1, 2 or 3, not x"},
                  true},
        TableCase{
            "tier_negative", "a.example -1\n", {"line 1: tier must be 1, 2 or 3, not -1"}, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class MirrorTableHook : public FakeDockerTest {
 protected:
  // The base class is built first, so dir_ is ready here. Nothing creates the file: a test has to
  // write it before the run.
  fs::path table_ = dir_ / "mirrors.txt";
  Env hook() const { return {{"KELVMANAGER_IMAGE_MIRROR_TABLE_FILE", table_.string()}}; }
};

// The tier 1 host is scripted to answer after the tier 3 one, and the tier 2 host exits with 1.
// The choice must therefore fall on the tier 3 host, the first that succeeds.
TEST_F(MirrorTableHook, FileEntriesAreTheCandidates) {
  write_file(table_,
             "slow.test.invalid 1 Slow one\n"
             "fast.test.invalid/hub 3 Fast one\n"
             "gone.test.invalid 2\n");
  scenario({{"manifest",
             {{"hosts",
               {{"slow.test.invalid",
                 {{"after", "fast.test.invalid/hub/library/nginx:1.2"}, {"delay", 1}, {"exit", 0}}},
                {"fast.test.invalid", {{"delay", 0}, {"exit", 0}}},
                {"gone.test.invalid", {{"delay", 0}, {"exit", 1}}}}}}}});
  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, hook());
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_TRUE(has_line(
      r.err, "正在探测合适的镜像源... registry=docker.io，候选源 3 个，并发探测超时 8 秒。"))
      << r.err;
  // Only the start of the line is compared; what follows the arrow is left open.
  EXPECT_EQ(count_prefix(r.err, "镜像源探测结果: Slow one (slow.test.invalid, tier 1) -> "), 1u)
      << r.err;
  EXPECT_EQ(
      count_prefix(r.err, "镜像源探测结果: gone.test.invalid (gone.test.invalid, tier 2) -> "), 1u);
  EXPECT_EQ(count_prefix(r.err, "选择镜像源: Fast one (fast.test.invalid/hub, tier 3, "), 1u);
  const auto lines = call_lines();
  // Keeps size() - 2 below from wrapping round when there are fewer than two calls.
  ASSERT_GE(lines.size(), 2u);
  // The mirror's path prefix and "library/" both go into the pulled name. The tag call then gives
  // the image the name the user asked for.
  EXPECT_EQ(lines[lines.size() - 2], "pull fast.test.invalid/hub/library/nginx:1.2");
  EXPECT_EQ(lines.back(), "tag fast.test.invalid/hub/library/nginx:1.2 nginx:1.2");
  for (const auto& line : lines) {
    // None of the built-in hosts is probed.
    if (starts_with(line, "manifest inspect ")) {
      EXPECT_NE(line.find(".test.invalid"), std::string::npos) << line;
    }
  }
}

// "myhost:5000" is taken as the registry, and the table's hosts are not offered for it: the
// original address is used without a probe.
TEST_F(MirrorTableHook, RegistryWithoutGroupStillHasNoCandidates) {
  write_file(table_, "a.test.invalid 1\n");
  EngineRun r = run({"docker", "pull-image", "--image", "myhost:5000/app:1"}, hook());
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_TRUE(has_line(
      r.err,
      "正在探测合适的镜像源... registry=myhost:5000 暂无内置镜像源，直接使用原始镜像地址。"));
  for (const auto& line : call_lines()) EXPECT_FALSE(starts_with(line, "manifest")) << line;
}

// A table with comments alone is valid and gives an empty list, so the pull goes ahead directly.
// An unusable file, by contrast, fails the command.
TEST_F(MirrorTableHook, EmptyFileMeansNoCandidates) {
  write_file(table_, "# nothing\n");
  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, hook());
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_TRUE(has_line(
      r.err, "正在探测合适的镜像源... registry=docker.io 暂无内置镜像源，直接使用原始镜像地址。"));
  EXPECT_EQ(call_lines().back(), "pull nginx:1.2");
}

struct BadFileCase {
  const char* name;
  const char* content;  // null: the file is missing
  const char* code;
  // Only the end of the message is compared, so the test need not know the directory printed
  // before the file name.
  const char* message_end;
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
  *os << c.name;
}

// MirrorTableHook is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class MirrorTableBadFile : public MirrorTableHook,
                           public ::testing::WithParamInterface<BadFileCase> {};

// A hook that is set but unusable fails the command loudly instead of
// quietly probing the built-in hosts.
TEST_P(MirrorTableBadFile, FailsBeforeAnyProbe) {
  const BadFileCase& c = GetParam();
  if (c.content != nullptr) write_file(table_, c.content);
  EngineRun r = run({"docker", "pull-image", "--image", "nginx:1.2"}, hook());
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), c.code);
  EXPECT_TRUE(ends_with(r.error_message(), c.message_end)) << r.error_message();
  // Other docker calls are allowed here; only probes and pulls are ruled out.
  for (const auto& line : call_lines()) {
    EXPECT_FALSE(starts_with(line, "manifest")) << line;
    EXPECT_FALSE(starts_with(line, "pull")) << line;
  }
}

// Bytes that are not UTF-8 count as a read failure, like a missing file. A readable text with a
// bad tier gets the parser's own code and message.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTableBadFile,
    ::testing::Values(BadFileCase{"missing", nullptr, "mirror_table_read_failed",
                                  "mirrors.txt: No such file or directory (os error 2)"},
                      BadFileCase{"not_utf8", "a.test.invalid 1 \xff\n", "mirror_table_read_failed",
                                  "mirrors.txt: stream did not contain valid UTF-8"},
                      BadFileCase{"bad_tier", "a.test.invalid 9\n", "invalid_mirror_table",
                                  "line 1: tier must be 1, 2 or 3, not 9"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
