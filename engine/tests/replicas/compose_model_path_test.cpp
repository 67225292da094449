/*
 * Checks which host path compose_service_model_host_path reports as mounted at /model, given a
 * compose file's path and a service name. One table of ModelPathCase rows drives two parameterized
 * tests: one writes the text to disk and compares the reported path, the other gives the same text
 * to testing::pyyaml_read_all and compares its verdict with the row's yaml flag. An expected path,
 * or its absence, is thus backed by a second reader's view of the layout. The plain tests at the
 * end cover inputs the table has no row for: an absent file, text that is not UTF-8, and a FIFO.
 */
#include "replicas/compose_model_path.hpp"

#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/pyyaml_reader.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::TempDir;
using testing::write_file;

// Rows fill this aggregate by position, so field order matters: compose and service are both
// strings, and swapping them would still compile. A row that stops after expected keeps yaml =
// true.
struct ModelPathCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* label;
  std::string compose;
  std::string service;
  // nullopt covers an unknown service, a service with no usable /model mount, and a text that is
  // refused.
  std::optional<std::string> expected;
  // Whether compose's reader reads the text; in one it refuses no path is
  // read.
  bool yaml = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ModelPathCase. It makes a failure show the row's label.
void PrintTo(const ModelPathCase& c, std::ostream* os) {
  *os << c.label;
}

class ComposeModelPath : public ::testing::TestWithParam<ModelPathCase> {};

// Each case is written to a real file and read back through the path.
TEST_P(ComposeModelPath, Scans) {
  TempDir dir;
  write_file(dir / "compose.yaml", GetParam().compose);
  // Compares optionals, so a row expecting nullopt also fails if an empty string comes back.
  EXPECT_EQ(compose_service_model_host_path((dir / "compose.yaml").string(), GetParam().service),
            GetParam().expected);
}

// The table's layouts are what it says they are for compose 1.29's reader.
TEST_P(ComposeModelPath, ComposesReaderReadsTheLayout) {
  const auto read = testing::pyyaml_read_all({GetParam().compose});
  // One text went in, so one result must come out, even when that text holds several YAML
  // documents. The assertion stops the test before read[0] could index an empty result.
  ASSERT_EQ(read.size(), 1u);
  // Checks only whether the text was read, not what it contained. Without this, a typo that broke
  // a row's YAML could let a nullopt expectation pass for the wrong reason.
  EXPECT_EQ(read[0].has_value(), GetParam().yaml);
}

// Asking for vllm-qwen must pass over the mount of other, then the /root/.cache entry, and stop at
// /data/models/qwen; /data/models/second also targets /model but comes later.
const std::string kTwoServices =
    "services:\n"
    "  other:\n"
    "    image: x\n"
    "    volumes:\n"
    "      - /data/models/other:/model:ro\n"
    "  vllm-qwen:\n"
    "    image: vllm/vllm-openai:v0.6.0\n"
    "    volumes:\n"
    "      - /data/cache:/root/.cache\n"
    "      - /data/models/qwen:/model:ro\n"
    "      - /data/models/second:/model\n";

// Ends with the volumes key still open, so the appended text decides its value. Entries at six
// spaces form the list, while "/srv/a: /model" makes a mapping, which yields nothing.
const std::string kSvc = "services:\n  svc:\n    volumes:\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ComposeModelPath,
    ::testing::Values(
        ModelPathCase{"read_only_entry", kTwoServices, "vllm-qwen", "/data/models/qwen"},
        ModelPathCase{"first_service_not_the_others", kTwoServices, "other", "/data/models/other"},
        ModelPathCase{"unknown_service", kTwoServices, "missing", std::nullopt},
        ModelPathCase{"double_quoted_entry", kSvc + "      - \"/data/models/qwen:/model:ro\"\n", "svc",
                      "/data/models/qwen"},
        ModelPathCase{"single_quoted_entry", kSvc + "      - '/data/my models:/model'\n", "svc",
                      "/data/my models"},
        ModelPathCase{"double_quoted_with_escapes", kSvc + "      - \"/data/m\\u0031:/model\"\n", "svc",
                      "/data/m1"},
        ModelPathCase{"document_marker_first_line",
                      "---\nservices:\n  svc:\n    volumes:\n      - /srv/a:/model\n", "svc", "/srv/a"},
        ModelPathCase{"yaml_directive",
                      "%YAML 1.2\n---\nservices:\n  svc:\n    volumes:\n      - /srv/a:/model\n...\n",
                      "svc", "/srv/a"},
        ModelPathCase{"later_documents_not_read",
                      "services:\n  svc:\n    image: x\n---\nservices:\n  svc:\n    volumes:\n"
                      "      - /srv/a:/model\n",
                      "svc", std::nullopt},
        ModelPathCase{"four_space_indent",
                      "services:\n    svc:\n        volumes:\n            - /srv/a:/model:ro\n", "svc",
                      "/srv/a"},
        ModelPathCase{"list_not_indented_under_its_key",
                      "services:\n  svc:\n    volumes:\n    - /srv/a:/model\n", "svc", "/srv/a"},
        ModelPathCase{"flow_style_list", "services:\n  svc:\n    volumes: [a:/model]\n", "svc", "a"},
        ModelPathCase{"flow_style_services",
                      "services: {other: {image: x}, svc: {volumes: [\"/srv/b:/model\"]}}\n", "svc",
                      "/srv/b"},
        ModelPathCase{"long_syntax_bind",
                      kSvc +
                          "      - type: bind\n        source: /data/models/qwen\n"
                          "        target: /model\n        read_only: true\n",
                      "svc", "/data/models/qwen"},
        ModelPathCase{"long_syntax_flow", kSvc + "      - {type: volume, source: weights, target: /model}\n",
                      "svc", "weights"},
        ModelPathCase{"long_syntax_other_target",
                      kSvc + "      - type: bind\n        source: /srv/m\n        target: /models\n", "svc",
                      std::nullopt},
        ModelPathCase{"long_syntax_tmpfs_not_a_host_path",
                      kSvc + "      - type: tmpfs\n        target: /model\n      - /srv/b:/model\n", "svc",
                      "/srv/b"},
        ModelPathCase{"long_syntax_without_type",
                      kSvc + "      - source: /srv/m\n        target: /model\n", "svc", std::nullopt},
        ModelPathCase{"first_entry_wins_across_syntaxes",
                      kSvc +
                          "      - /data/cache:/root/.cache\n      - type: bind\n        source: /srv/long\n"
                          "        target: /model\n      - /srv/short:/model\n",
                      "svc", "/srv/long"},
        ModelPathCase{"merge_key_from_an_extension",
                      "x-model: &model\n  volumes:\n    - /srv/m:/model:ro\nservices:\n  svc:\n"
                      "    <<: *model\n    image: x\n",
                      "svc", "/srv/m"},
        ModelPathCase{"own_volumes_win_over_a_merge_key",
                      "x-model: &model\n  volumes:\n    - /srv/m:/model:ro\nservices:\n  svc:\n"
                      "    <<: *model\n    volumes:\n      - /srv/own:/model\n",
                      "svc", "/srv/own"},
        ModelPathCase{"service_merged_from_an_anchor",
                      "x-base: &base\n  volumes: [/srv/m:/model]\nservices:\n  svc: *base\n", "svc",
                      "/srv/m"},
        ModelPathCase{"volumes_written_twice_holds_the_later",
                      kSvc + "      - /srv/first:/model\n    volumes:\n      - /srv/later:/model\n", "svc",
                      "/srv/later"},
        ModelPathCase{"blank_line_inside_the_list",
                      kSvc + "\n      - /data/models/qwen:/model:ro\n", "svc", "/data/models/qwen"},
        ModelPathCase{"comments_everywhere",
                      "# top\nservices: # all\n  svc: # one\n    volumes: # mounts\n      # the weights\n"
                      "      - /srv/a:/model # read here\n",
                      "svc", "/srv/a"},
        ModelPathCase{"hash_inside_a_plain_value", kSvc + "      - /srv/a#1:/model\n", "svc", "/srv/a#1"},
        ModelPathCase{"models_directory_not_taken", kSvc + "      - /srv/m:/models\n", "svc", std::nullopt},
        ModelPathCase{"models_directory_skipped_for_the_next",
                      kSvc + "      - /srv/m:/models\n      - /srv/b:/model\n", "svc", "/srv/b"},
        ModelPathCase{"deeper_directory_not_taken",
                      kSvc + "      - /srv/m:/model/sub\n      - /srv/n:/modelx:ro\n", "svc", std::nullopt},
        ModelPathCase{"options_after_the_target", kSvc + "      - /srv/a:/model:ro,z\n", "svc", "/srv/a"},
        ModelPathCase{"relative_host_as_written", kSvc + "      - ./models/qwen:/model\n", "svc",
                      "./models/qwen"},
        ModelPathCase{"named_volume_as_written", kSvc + "      - weights:/model:ro\n", "svc", "weights"},
        ModelPathCase{"anonymous_volume_skipped", kSvc + "      - /model\n      - /srv/b:/model\n", "svc",
                      "/srv/b"},
        ModelPathCase{"volumes_not_a_list", kSvc + "      /srv/a: /model\n", "svc", std::nullopt},
        ModelPathCase{"crlf_lines",
                      "services:\r\n  svc:\r\n    volumes:\r\n      - /data/models/qwen:/model:ro\r\n", "svc",
                      "/data/models/qwen"},
        ModelPathCase{"empty_host_skipped_for_the_next", kSvc + "      - :/model\n      - /srv/b:/model\n",
                      "svc", "/srv/b"},
        ModelPathCase{"top_level_key_ends_services",
                      "services:\n  svc:\n    image: x\nvolumes:\n  svc:\n    volumes:\n      - "
                      "/srv/a:/model\n",
                      "svc", std::nullopt},
        ModelPathCase{"volume_list_of_another_key",
                      "services:\n  svc:\n    environment:\n      - /srv/a:/model\n", "svc", std::nullopt},
        ModelPathCase{"byte_order_mark",
                      "\xEF\xBB\xBFservices:\n  svc:\n    volumes:\n      - /srv/a:/model:ro\n", "svc",
                      "/srv/a"},
        ModelPathCase{"trailing_spaces_after_keys",
                      "services:   \n  svc:  \n    volumes: \n      - /srv/a:/model   \n", "svc", "/srv/a"},
        // In texts compose's reader refuses, no path is guessed from the lines.
        ModelPathCase{"not_yaml_quoted_host_then_colon", kSvc + "      - '/data/my models':/model\n", "svc",
                      std::nullopt, false},
        ModelPathCase{"not_yaml_unclosed_flow_list",
                      kSvc + "      - /srv/a:/model\n  other: [\n", "svc", std::nullopt, false},
        ModelPathCase{"not_yaml_list_under_a_less_indented_key",
                      "services:\n  svc:\n    volumes:\n   ports:\n      - /srv/a:/model\n", "svc",
                      std::nullopt, false},
        ModelPathCase{"not_yaml_tab_indented_header",
                      "services:\n\tsvc:\n    volumes:\n      - /srv/a:/model\n", "svc", std::nullopt,
                      false}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(ComposeModelPathFile, UnreadableOrNotUtf8GivesNothing) {
  TempDir dir;
  EXPECT_EQ(compose_service_model_host_path((dir / "absent.yaml").string(), "svc"), std::nullopt);
  // The byte E9 opens a three-byte sequence in UTF-8, but a colon follows, so the text is invalid.
  // The rest of the layout would give a path, which leaves the encoding as the reason for nullopt.
  write_file(dir / "latin1.yaml", "services:\n  svc:\n    volumes:\n      - /srv/caf\xe9:/model\n");
  EXPECT_EQ(compose_service_model_host_path((dir / "latin1.yaml").string(), "svc"), std::nullopt);
}

// Opening a FIFO for reading normally waits until a writer opens it, so a plain open of this path
// could hang forever.
TEST(ComposeModelPathFile, FifoGivesNothingAndDoesNotBlock) {
  TempDir dir;
  const auto fifo = dir / "c.yaml";
  // If creation failed, the path would merely be absent and the nullopt check could pass without
  // testing a FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts with a value because a default optional would already equal nullopt, and the last check
  // would then pass even if the lambda assigned nothing.
  std::optional<std::string> path = "unset";
  // The lambda writes path by reference. ASSERT rather than EXPECT ends the test here when the
  // call did not return, before path is compared.
  ASSERT_TRUE(testing::returns_despite_fifo(fifo, [&] { path = compose_service_model_host_path(fifo.string(), "svc"); }))
      << "the read blocked";
  EXPECT_EQ(path, std::nullopt);
}

}  // namespace
}  // namespace kelv
