/*
 * Checks the outer frame of the engine's command line: the command table, the rules for words, the
 * bytes of the JSON envelope, and exit codes. Most tests run the real engine as a child process
 * and look at its exit code and output, while a few call the table, envelope and run_guarded
 * functions directly. Standard output is treated as a contract of one JSON line, and a failure to
 * write it has its own exit code, 101. The later tests build hostile conditions with pipes, a full
 * device and a memory limit.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/command_table.hpp"
#include "cli/envelope.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::run_engine;
using namespace std::chrono_literals;

// One line, ended by a line feed, that is a JSON object.
nlohmann::json single_envelope(const std::string& out) {
  // Needed besides the next check: for an empty string size() - 1 wraps round to npos, which is
  // also what find returns, so the two would compare equal.
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out.substr(0, 300);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and fails
  // the callers' checks.
  return nlohmann::json::parse(out, nullptr, false);
}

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
    // Comparing addresses shows more than that a row is found. If two rows had the same group and
    // verb, at least one of them would get the other's address.
    EXPECT_EQ(find_command(row.group, row.verb), &row);
  }
}

TEST(CommandFrame, NoWordsPrintsTheUsageEnvelopeExactly) {
  auto run = run_engine({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, std::string("{\"ok\":false,\"error\":{\"code\":\"invalid_args\",\"message\":\"") +
                         kUsage + "\",\"detail\":{}}}\n");
  // The usage text belongs in the envelope on standard output, and standard error stays empty.
  EXPECT_EQ(run.err, "");
}

TEST(CommandFrame, InvalidWordsGiveInvalidArgs) {
  // Words must match exactly: case counts, spaces are not trimmed and a verb can't be shortened.
  // Commands without options refuse any extra word, even an empty one.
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
  // 0xc3 starts a two-byte character, but "(" can't continue it. The command itself exists, so the
  // check covers option values as well as the group and the verb.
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
  // The whole text is compared, so key order, spacing and the final line feed are fixed.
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
  // The same call with a working standard output exits with 1, so the failed write takes
  // precedence over the command's own result.
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.err.find("failed to write the result to standard output"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kelv

namespace kelv {
namespace {

TEST(CommandFrame, StandardOutputErrorsEndWith101) {
  // A full device, and a pipe whose reader is gone (without ignoring SIGPIPE
  // the engine would die of the signal instead).
  int fds[2];
  // Without a close-on-exec flag the write end can pass to the child. Closing the read end before
  // the engine starts makes its first write fail with EPIPE.
  ASSERT_EQ(::pipe2(fds, 0), 0);
  ::close(fds[0]);
  struct Case {
    std::string redirect;
    std::string text;
  };
  const Case cases[] = {{">/dev/full", "No space left on device (os error 28)"},
                        {">&" + std::to_string(fds[1]), "Broken pipe (os error 32)"}};
  for (const auto& c : cases) {
    testing::RunSpec spec;
    // The redirect is shell text, so the second case names the descriptor by number and needs it
    // handed down under that same number.
    spec.stdout_redirect = c.redirect;
    spec.handed_fds = {fds[1]};
    auto run = run_engine({"logs", "tail"}, spec);
    EXPECT_EQ(run.exit_code, 101) << c.redirect;
    EXPECT_EQ(run.err, "kelv-engine: failed to write the result to standard output: " + c.text + "\n");
  }
  ::close(fds[1]);
}

TEST(CommandFrame, NonBlockingStandardOutputGetsTheWholeEnvelope) {
  testing::TempDir dir;
  testing::write_file(dir / "big.log", std::string(1 << 20, 'a'));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, 0), 0);
  // The child must not inherit the read end, so this process stays the only reader.
  ASSERT_EQ(::fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  // The flag belongs to the open pipe and not to the descriptor number, so it still applies after
  // the shell duplicates the descriptor onto standard output.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  // After -c the engine path becomes $0 and the rest becomes $@. exec replaces the shell, so the
  // exit code read later is the engine's own.
  Command command("/bin/sh", {"-c", "exec \"$0\" \"$@\" >&" + std::to_string(fds[1]),
                              testing::engine_path(), "logs", "tail", "--file", (dir / "big.log").string(),
                              "--kb", "1024"});
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.handed_fds = {fds[1]};
  auto child = spawn_process(command, spawn, "spawn_failed");
  ::close(fds[1]);
  // The parent's write end is closed by now. Left open, it would keep the read below from ever
  // reaching end of file.
  ASSERT_TRUE(child.ok());
  // Let the pipe fill up, so the engine meets a full non-blocking pipe.
  int queued = 0;
  // Waits at most 6000 * 5 ms = 30 s, and stops early once 64 KiB, the usual Linux pipe capacity,
  // is queued or the child has ended.
  for (int i = 0; i < 6000 && queued < 65536 && !child->poll_exit(); ++i) {
    // FIONREAD reports the unread bytes without taking them, so the pipe stays full.
    ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &queued), 0);
    if (queued < 65536) std::this_thread::sleep_for(5ms);
  }
  // Must come before wait: the envelope is larger than the pipe, so the engine can't finish until
  // someone reads.
  auto out = read_all_fd(reader.get(), "read_failed");
  ASSERT_TRUE(out.ok());
  auto code = child->wait("wait_failed");
  auto err = read_all_fd(child->stderr_pipe().get(), "read_failed");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0) << (err.ok() ? *err : "");
  const auto envelope = single_envelope(*out);
  ASSERT_TRUE(envelope.is_object());
  // The file holds 1 MiB and --kb 1024 asks for just as much, so a short write would show up as
  // broken JSON or a smaller count.
  EXPECT_EQ(envelope["data"]["bytes"], 1 << 20);
}

TEST(CommandFrame, EscapingExceptionsBecomeFailures) {
  // std::bad_alloc is also a std::exception, so it has to be recognized before the general case to
  // get its own code.
  auto oom = run_guarded([]() -> Result<std::string> { throw std::bad_alloc(); });
  ASSERT_FALSE(oom.ok());
  EXPECT_EQ(oom.error(), EngineError::make("out_of_memory", "out of memory"));
  // The quotes come back unescaped, since escaping is left to the rendering of the envelope.
  auto failed = run_guarded([]() -> Result<std::string> { throw std::runtime_error("boom \"x\""); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), EngineError::make("internal_error", "boom \"x\""));
  // An int has no what() text, so only the code is checked.
  auto odd = run_guarded([]() -> Result<std::string> { throw 7; });
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().code, "internal_error");
  auto fine = run_guarded([]() -> Result<std::string> { return std::string("{}"); });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, "{}");
}

TEST(CommandFrame, RunningOutOfMemoryGivesAnEnvelope) {
  if (testing::kSanitized) GTEST_SKIP() << "the address sanitizer aborts on a failed allocation instead of throwing";
  // Standard input that never ends, under a 400 MB address-space limit.
  testing::TempDir dir;
  // The limit is set in the shell and kept across exec, so it binds the engine and not the test
  // process. ulimit -v counts in KiB.
  Command command("/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\" </dev/zero", testing::engine_path(),
                              "artifact", "write", "--artifact-root", dir.str(), "--job-id", "j", "--filename", "b",
                              "--stdin-binary"});
  RunOptions options;
  // The input never ends, so without a time limit an engine that kept on reading could hang the
  // test.
  options.time_limit = 60s;
  auto r = run_capture(command, "spawn_failed", options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1) << r->stderr_bytes;
  const auto envelope = single_envelope(r->stdout_bytes);
  // Both sides are parsed, so this compares content and not key order or spacing.
  EXPECT_EQ(envelope, nlohmann::json::parse(
                          R"({"ok":false,"error":{"code":"out_of_memory","message":"out of memory","detail":{}}})"));
  // A write that failed must leave no file under the final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "j" / "b"));
}

}  // namespace
}  // namespace kelv
