#include <gtest/gtest.h>

#include "cli/command_table.hpp"
#include "cli/envelope.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::run_engine;

const char kUsage[] =
    "usage: kelv-engine <deployment start|stop|remove|restart|upgrade|cluster node-probe|host "
    "identity|ray start-head|ray start-worker|gpu topo|docker info|docker inspect|docker "
    "image-exists|docker network-exists|docker pull-image|docker pull-compose|docker ps|docker "
    "compose|infra qdrant-start|infra qdrant-stop|http check|logs tail|net port-open|runtime "
    "compose-service|runtime benchmark-openai|runtime health-check|runtime predict|service "
    "replica-start|service replica-stop|service replica-plan|service replica-status|service "
    "replica-deploy-remote|torchrun start-node|vllm start-distributed|update verify-package|update "
    "install-deb|update install-bundle|update load-images|update restart-service|update "
    "rollback|artifact write|artifact inspect|job run|job cancel>";

TEST(CommandFrame, TableHasTheFortyFourCommandsAndTheUsageText) {
  EXPECT_EQ(command_table().size(), 44u);
  EXPECT_EQ(usage_text(), kUsage);
  for (const auto& row : command_table()) {
    EXPECT_EQ(find_command(row.group, row.verb), &row);
  }
}

TEST(CommandFrame, NoWordsPrintsTheUsageEnvelopeExactly) {
  auto run = run_engine({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, std::string("{\"ok\":false,\"error\":{\"code\":\"invalid_args\",\"message\":\"") +
                         kUsage + "\",\"detail\":{}}}\n");
  EXPECT_EQ(run.err, "");
}

TEST(CommandFrame, InvalidWordsGiveInvalidArgs) {
  const std::vector<std::vector<std::string>> cases = {
      {"deployment"},
      {"Deployment", "start"},
      {"deployment", "Start"},
      {"host", "identity", "x"},
      {"gpu", "topo", "--x"},
      {"docker", "info", "x"},
      {"infra", "qdrant-start", "x"},
      {"infra", "qdrant-stop", ""},
      {"sglang", "start-node"},
      {" deployment", "start"},
      {"deployment", "st"},
      {"deployment", "start\xff"},
  };
  for (const auto& words : cases) {
    auto run = run_engine(words);
    EXPECT_EQ(run.exit_code, 1) << words[0];
    EXPECT_EQ(run.error_code(), "invalid_args") << words[0];
  }
  auto bad_utf8 = run_engine({"job", "run", "--job-id", "\xc3("});
  EXPECT_EQ(bad_utf8.error_code(), "invalid_args");
  EXPECT_EQ(bad_utf8.error_message(), "command words must be valid UTF-8");
}

TEST(CommandFrame, OptionWordsReachTheHandler) {
  // Every row that takes options accepts any words; "--" and "ps" are options
  // of docker compose. Whatever the handler answers, it is not invalid_args.
  for (const auto& row : command_table()) {
    if (row.arity != Arity::WithOptions) continue;
    if (row.handler != nullptr) continue;  // built handlers are tested by their own suites
    auto run = run_engine({std::string(row.group), std::string(row.verb), "--", "ps"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error_code(), "not_implemented") << row.group << " " << row.verb;
    EXPECT_EQ(run.error_message(),
              "command not implemented: " + std::string(row.group) + " " + std::string(row.verb));
  }
}

TEST(CommandFrame, EnvelopeBytes) {
  EXPECT_EQ(render_success_envelope("{\"a\":1}"), "{\"ok\":true,\"version\":\"0.1.0\",\"data\":{\"a\":1}}\n");
  // Data is inserted unchanged, even when it is not JSON.
  EXPECT_EQ(render_success_envelope("x y"), "{\"ok\":true,\"version\":\"0.1.0\",\"data\":x y}\n");
  EXPECT_EQ(render_failure_envelope(EngineError::make("c", "a\nb\"c\\d\te\xc2\x85")),
            "{\"ok\":false,\"error\":{\"code\":\"c\",\"message\":\"a\\nb\\\"c\\\\d\\te\\u0085\","
            "\"detail\":{}}}\n");
}

TEST(CommandFrame, ClosedStandardOutputEndsWith101) {
  testing::RunSpec spec;
  spec.close_stdout = true;
  auto run = run_engine({}, spec);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.err.find("failed to write the result to standard output"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kelv
