#include "replicas/compose_model_path.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::TempDir;
using testing::write_file;

struct ModelPathCase {
  const char* label;
  std::string compose;
  std::string service;
  std::optional<std::string> expected;
};

void PrintTo(const ModelPathCase& c, std::ostream* os) {
  *os << c.label;
}

class ComposeModelPath : public ::testing::TestWithParam<ModelPathCase> {};

// Each case is written to a real file and read back through the path.
TEST_P(ComposeModelPath, Scans) {
  TempDir dir;
  write_file(dir / "compose.yaml", GetParam().compose);
  EXPECT_EQ(compose_service_model_host_path((dir / "compose.yaml").string(), GetParam().service),
            GetParam().expected);
}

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

INSTANTIATE_TEST_SUITE_P(
    Table, ComposeModelPath,
    ::testing::Values(
        ModelPathCase{"read_only_entry", kTwoServices, "vllm-qwen", "/data/models/qwen"},
        ModelPathCase{"first_service_not_the_others", kTwoServices, "other", "/data/models/other"},
        ModelPathCase{"unknown_service", kTwoServices, "missing", std::nullopt},
        ModelPathCase{"double_quoted_entry",
                      "services:\n  svc:\n    volumes:\n      - \"/data/models/qwen:/model:ro\"\n",
                      "svc", "/data/models/qwen"},
        ModelPathCase{"single_quoted_host",
                      "services:\n  svc:\n    volumes:\n      - '/data/my models':/model\n", "svc",
                      "/data/my models"},
        ModelPathCase{"blank_line_ends_the_list",
                      "services:\n  svc:\n    volumes:\n\n      - /data/models/qwen:/model:ro\n",
                      "svc", std::nullopt},
        ModelPathCase{"long_syntax_not_recognised",
                      "services:\n  svc:\n    volumes:\n      - type: bind\n        source: "
                      "/data/models/qwen\n"
                      "        target: /model\n",
                      "svc", std::nullopt},
        ModelPathCase{
            "crlf_lines",
            "services:\r\n  svc:\r\n    volumes:\r\n      - /data/models/qwen:/model:ro\r\n", "svc",
            "/data/models/qwen"},
        ModelPathCase{"models_directory_matches_too",
                      "services:\n  svc:\n    volumes:\n      - /srv/m:/models\n", "svc", "/srv/m"},
        ModelPathCase{"empty_host_skipped_for_the_next",
                      "services:\n  svc:\n    volumes:\n      - :/model\n      - /srv/b:/model\n",
                      "svc", "/srv/b"},
        ModelPathCase{"list_under_a_less_indented_key_ends",
                      "services:\n  svc:\n    volumes:\n   ports:\n      - /srv/a:/model\n", "svc",
                      std::nullopt},
        ModelPathCase{"top_level_key_ends_services",
                      "services:\n  svc:\n    image: x\nvolumes:\n  svc:\n    volumes:\n      - "
                      "/srv/a:/model\n",
                      "svc", std::nullopt},
        ModelPathCase{"tab_indented_header_ends_services",
                      "services:\n\tsvc:\n    volumes:\n      - /srv/a:/model\n", "svc",
                      std::nullopt},
        ModelPathCase{"volume_list_of_another_key",
                      "services:\n  svc:\n    environment:\n      - /srv/a:/model\n", "svc",
                      std::nullopt},
        ModelPathCase{"byte_order_mark",
                      "\xEF\xBB\xBFservices:\n  svc:\n    volumes:\n      - /srv/a:/model:ro\n", "svc",
                      "/srv/a"},
        ModelPathCase{"trailing_spaces_after_keys",
                      "services:   \n  svc:  \n    volumes: \n      - /srv/a:/model   \n", "svc",
                      "/srv/a"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(ComposeModelPathFile, UnreadableOrNotUtf8GivesNothing) {
  TempDir dir;
  EXPECT_EQ(compose_service_model_host_path((dir / "absent.yaml").string(), "svc"), std::nullopt);
  write_file(dir / "latin1.yaml", "services:\n  svc:\n    volumes:\n      - /srv/caf\xe9:/model\n");
  EXPECT_EQ(compose_service_model_host_path((dir / "latin1.yaml").string(), "svc"), std::nullopt);
}

TEST(ComposeModelPathFile, FifoGivesNothingAndDoesNotBlock) {
  TempDir dir;
  const auto fifo = dir / "c.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<std::string> path = "unset";
  ASSERT_TRUE(testing::returns_despite_fifo(fifo, [&] { path = compose_service_model_host_path(fifo.string(), "svc"); }))
      << "the read blocked";
  EXPECT_EQ(path, std::nullopt);
}

}  // namespace
}  // namespace kelv
