#include "core/pipe_drain.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace kelv {
namespace {

// Two children each write more than a pipe holds to both of their outputs,
// in an order that blocks unless every pipe is read while the others fill.
TEST(DrainPipes, ReadsEveryPipeOfSeveralChildrenToItsEnd) {
  const std::string script =
      "head -c 300000 /dev/zero | tr '\\000' $0 >&2; head -c 200000 /dev/zero | tr '\\000' $0";
  auto first = spawn_process(Command("sh", {"-c", script, "a"}), {}, "spawn_failed");
  auto second = spawn_process(Command("sh", {"-c", script, "b"}), {}, "spawn_failed");
  ASSERT_TRUE(first.ok() && second.ok());
  std::string out_a, err_a, out_b, err_b;
  PipeSink pipes[] = {{&first->stdout_pipe(), &out_a, "a_failed"},
                      {&second->stdout_pipe(), &out_b, "b_failed"},
                      {&first->stderr_pipe(), &err_a, "a_failed"},
                      {&second->stderr_pipe(), &err_b, "b_failed"}};
  ASSERT_TRUE(drain_pipes(pipes).ok());
  for (const auto& pipe : pipes) EXPECT_FALSE(pipe.fd->valid());
  EXPECT_EQ(out_a, std::string(200000, 'a'));
  EXPECT_EQ(err_a, std::string(300000, 'a'));
  EXPECT_EQ(out_b, std::string(200000, 'b'));
  EXPECT_EQ(err_b, std::string(300000, 'b'));
  EXPECT_EQ(*first->wait("wait_failed"), 0);
  EXPECT_EQ(*second->wait("wait_failed"), 0);
}

TEST(DrainPipes, ClosedOrMissingPipesAreSkipped) {
  UniqueFd none;
  std::string text;
  PipeSink pipes[] = {{&none, &text, "x"}};
  EXPECT_TRUE(drain_pipes(pipes).ok());
  EXPECT_TRUE(drain_pipes({}).ok());
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace kelv
