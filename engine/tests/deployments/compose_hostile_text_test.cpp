// Broken and hostile compose files: every command that reads the file ends
// with one envelope, within a small memory bound (the engine's peak resident
// size, as wait4 reports it to GNU time), and a removal from a file compose
// cannot read is refused with the row, the container and the file kept.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "deployment_test_env.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

struct HostileText {
  std::string name;
  std::string text;
  // Whether compose's reader reads the file (then a removal may go on).
  bool readable = false;
};

void PrintTo(const HostileText& c, std::ostream* os) {
  *os << c.name;
}

std::string repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

const std::string kService = "services:\n  kelvm-dep-1:\n    image: repo/a:1\n";

// Merge keys that each bring in the mapping before them ten times: read
// as written, 10^24 entries.
std::string merge_chain() {
  std::string text = "x0: &m0 {k0: v}\n";
  for (int level = 1; level < 24; ++level) {
    text += "x" + std::to_string(level) + ": &m" + std::to_string(level) + " {<<: [" +
            repeated("*m" + std::to_string(level - 1) + ", ", 9) + "*m" +
            std::to_string(level - 1) + "], k" + std::to_string(level) + ": v}\n";
  }
  return text +
         "services:\n  kelvm-dep-1:\n    <<: *m23\n    image: repo/a:1\n  other:\n    image: b\n";
}

// Aliases of aliases: a list of 10^30 scalars once expanded.
std::string alias_tree() {
  std::string text = "x0: &a0 [" + repeated("x, ", 9) + "x]\n";
  for (int level = 1; level < 30; ++level) {
    text += "x" + std::to_string(level) + ": &a" + std::to_string(level) + " [" +
            repeated("*a" + std::to_string(level - 1) + ", ", 9) + "*a" +
            std::to_string(level - 1) + "]\n";
  }
  return text +
         "services:\n  kelvm-dep-1:\n    image: repo/a:1\n    command: *a29\n  other:\n    image: "
         "b\n";
}

// One entry whose key is 8 MB long (an explicit key has no length limit),
// merged into 60,000 services: every service brings the same long key in.
std::string long_key_merged_everywhere() {
  std::string text = "x-m: &m\n  ? " + std::string(8'000'000, 'k') + "\n  : v\nservices:\n";
  for (int i = 0; i < 60000; ++i) text += "  s" + std::to_string(i) + ": {<<: *m}\n";
  return text + "  kelvm-dep-1:\n    image: repo/a:1\n";
}

// A mapping of 2,000 entries merged into 600 services: 1.2 million entries
// brought in, past what the reader takes from merge keys in one text.
std::string merges_past_the_budget() {
  std::string text = "x-m: &m\n";
  for (int i = 0; i < 2000; ++i) text += "  k" + std::to_string(i) + ": v\n";
  text += "services:\n";
  for (int i = 0; i < 600; ++i) text += "  s" + std::to_string(i) + ": {<<: *m}\n";
  return text + "  kelvm-dep-1:\n    image: repo/a:1\n";
}

std::vector<HostileText> hostile_texts() {
  return {
      {"leading_comma", ", x\n" + kService},
      {"comma_after_a_comment", "# deployments\n, x\n" + kService},
      {"comma_in_a_second_document", kService + "---\n, x\n"},
      {"unclosed_flow_mapping", "services: {kelvm-dep-1: {image: repo/a:1}\n"},
      {"unclosed_flow_list", kService + "    command: [serve, --port\n"},
      {"truncated_character_at_the_end", kService + "    labels: {a: caf\xC3"},
      {"truncated_character_inside",
       "services:\n  kelvm-dep-1:\n    image: r\xE2\x82\n    labels: {}\n"},
      {"merge_chain", merge_chain(), true},
      {"alias_tree", alias_tree(), true},
      {"alias_inside_its_own_anchor",
       "services:\n  kelvm-dep-1: &s\n    image: repo/a:1\n    labels: *s\n"},
      {"deep_flow_nesting", kService + "    command: " + repeated("[", 200000) + "\n"},
      {"deep_block_nesting",
       [] {
         std::string text = kService + "    labels:\n";
         for (int level = 0; level < 3000; ++level) text += std::string(6 + level, ' ') + "k:\n";
         return text;
       }()},
      {"long_key_merged_everywhere", long_key_merged_everywhere(), true},
      {"merges_past_the_budget", merges_past_the_budget()},
      {"a million nodes", kService + "    command: [" + repeated("1,", 1000000) + "1]\n"},
  };
}

class HostileComposeText : public ::testing::TestWithParam<HostileText> {};

// The engine's run under GNU time, which reports the peak resident size of
// what it waited for (the engine and the children it waited for).
struct MeasuredRun {
  testing::EngineRun run;
  long peak_kib = -1;
};

MeasuredRun measured(const testing::DeploymentEnv& env, std::vector<std::string> words) {
  testing::RunSpec spec = env.spec();
  const std::string report = env.compose_path() + ".rss";
  spec.launcher = {"/usr/bin/time", "-f", "%M", "-o", report};
  // A runaway reader is ended long before it could take the machine.
  spec.time_limit = std::chrono::seconds(60);
  MeasuredRun out;
  out.run = testing::run_engine(words, spec);
  const auto lines = split_lines(trim_unicode(testing::read_file(report)));
  if (!lines.empty()) out.peak_kib = std::stol(lines.back());
  return out;
}

void expect_one_envelope(const MeasuredRun& m) {
  EXPECT_NE(m.run.exit_code, -1) << "the engine was killed at the limit";
  EXPECT_TRUE(m.run.envelope.is_object()) << m.run.out << m.run.err;
  EXPECT_EQ(split_lines(trim_unicode(m.run.out)).size(), 1u) << m.run.out;
  // The engine reads a compose file in a few megabytes; the sanitizer's
  // shadow memory comes on top.
  const long bound_kib = (testing::kSanitized ? 1024 : 256) * 1024;
  EXPECT_GT(m.peak_kib, 0);
  ::testing::Test::RecordProperty("peak_kib", std::to_string(m.peak_kib));
  EXPECT_LT(m.peak_kib, bound_kib) << "peak resident size in KiB";
}

TEST_P(HostileComposeText, EachCommandEndsWithOneEnvelopeInLittleMemory) {
  const HostileText& c = GetParam();
  testing::DeploymentEnv env;
  env.insert_row({.status = "running"});
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  testing::write_file(env.compose_path(), c.text);

  {
    SCOPED_TRACE("deployment start");
    expect_one_envelope(measured(env, env.words("start", {"--timeout-secs", "1"})));
  }
  {
    SCOPED_TRACE("docker pull-compose");
    expect_one_envelope(
        measured(env, {"docker", "pull-compose", "--compose-file", env.compose_path()}));
  }
  {
    SCOPED_TRACE("deployment remove");
    testing::write_file(env.compose_path(), c.text);
    const MeasuredRun remove = measured(env, env.words("remove"));
    expect_one_envelope(remove);
    if (!c.readable) {
      // Refused before the stop and the DELETE: file and row as they were.
      // A file that is not UTF-8 fails as text, before any reader.
      EXPECT_TRUE(remove.run.error_code() == "compose_yaml_invalid" ||
                  remove.run.error_code() == "compose_read_failed")
          << remove.run.out;
      EXPECT_EQ(testing::read_file(env.compose_path()), c.text);
      EXPECT_FALSE(env.db().query("SELECT id FROM deployments WHERE id = 'dep-1'").empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileComposeText, ::testing::ValuesIn(hostile_texts()),
                         [](const auto& text_info) {
                           std::string name = text_info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kelv
