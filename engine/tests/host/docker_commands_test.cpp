/*
 * Runs the engine with docker command words and checks its exit code and the JSON it prints. The
 * FakeDocker fixture puts a docker double first on the engine's PATH and shares a state directory
 * with it: scenario.json, written before a run, scripts the double's answers, and calls.log, read
 * after it, shows the words and working directory docker received. Other suites give the engine a
 * PATH without docker, or a real client pointed at a socket nobody serves. One rule runs through
 * the expectations: a docker that ran and failed is still a success envelope with docker's exit
 * code in the data, while refused words or a docker that cannot start give an error envelope and
 * exit code 1.
 */
#include "host/docker_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::RunSpec;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The exact format word inspect must hand to docker. The bar parts state from health, and the
// condition is needed because a container without a health check has no Health entry, so asking
// for its Status would fail the whole template.
constexpr const char* kStateTemplate =
    "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}unknown{{end}}";

// ---- against the docker double ----------------------------------------------

struct DockerCall {
  // The words after the program name, kept as JSON so that a test can compare them with an array
  // literal in one step.
  nlohmann::json argv;
  std::string cwd;
};

// Each test has its own directory, so scripts and logs do not leak between tests. Within one test
// calls.log keeps growing over engine runs, so a test that wants only_call after a second command
// has to remove the log first.
class FakeDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_dir());
    fs::create_directories(work_dir());
  }

  fs::path state_dir() const { return dir_ / "docker-state"; }
  fs::path work_dir() const { return dir_ / "work"; }
  // Replaces the whole script, and may be called again between two engine runs. Without a script
  // the double uses its own defaults, such as server version 24.0.7.
  void scenario(const std::string& json) const { write_file(state_dir() / "scenario.json", json); }

  // Sets path_prepend, env and cwd itself, so whatever a caller put there is lost; other fields,
  // such as ignore_sigchld and time_limit, pass through. A test that needs another PATH has to
  // build its own RunSpec and call run_engine directly.
  testing::EngineRun engine(Words words, RunSpec spec = {}) const {
    spec.path_prepend = {testing::fakes_dir()};
    spec.env = {{"FAKE_DOCKER_STATE", state_dir().string()}};
    spec.cwd = work_dir().string();
    return testing::run_engine(words, spec);
  }

  // Reads one JSON object per log line, in log order. A log that does not exist means docker was
  // not started and gives an empty list, which is what the refusal tests check for.
  std::vector<DockerCall> calls() const {
    std::vector<DockerCall> out;
    const fs::path log = state_dir() / "calls.log";
    if (!fs::exists(log)) return out;
    for (const auto& line : split_lines(testing::read_file(log))) {
      auto j = nlohmann::json::parse(line);
      out.push_back(DockerCall{j["argv"], j["cwd"]});
    }
    return out;
  }

  // The one docker call of a command.
  DockerCall only_call() const {
    auto all = calls();
    // A wrong count fails the test without stopping it, since an ASSERT cannot return from a
    // function that has a result. The next line therefore has to cope with an empty list, where
    // front() would be undefined.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? DockerCall{} : all.front();
  }

  // Cuts the data value out of the envelope as raw text, so comparisons also pin key order and
  // spacing, which parsed JSON would hide. Output that does not start as a success comes back with
  // a note in front, so it cannot equal an expected object and the failure shows what was printed.
  static std::string data_text(const testing::EngineRun& run) {
    const std::string prefix = R"({"ok":true,"version":"0.1.0","data":)";
    // Searching backwards from position 0 can match only at the very start. The length check keeps
    // the subtraction below from wrapping around; the two bytes cut there are the envelope's
    // closing brace and the character after it, so output ending in "}}" and a newline keeps the
    // first brace.
    if (run.out.rfind(prefix, 0) != 0 || run.out.size() < prefix.size() + 2) return "not a success: " + run.out;
    return run.out.substr(prefix.size(), run.out.size() - prefix.size() - 2);
  }

  TempDir dir_;
};

TEST_F(FakeDocker, InfoReportsVersionRuntimesAndBothErrorStreams) {
  // The two questions fail differently to show which answer goes where: exit code 3 comes from the
  // version question and not 1 from the runtimes question, the version loses its spaces, and the
  // two stderr texts are trimmed and joined by one newline. The runtimes stay a string holding
  // JSON, not a nested object.
  scenario(R"({"info": {
    "{{.ServerVersion}}": {"stdout": " 25.0.1 \n", "stderr": "WARNING: one\n", "exit": 3},
    "{{json .Runtimes}}": {"stdout": "{\"NVIDIA\":{\"path\":\"nvidia-container-runtime\"},\"runc\":{}}\n",
                            "stderr": "two\n", "exit": 1}}})");
  auto run = engine({"docker", "info"});
  // Docker exited with 3 and 1, yet the engine itself succeeds.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(data_text(run),
            R"({"exit_code":3,"version":"25.0.1","runtimes":"{\"NVIDIA\":{\"path\":\"nvidia-container-runtime\"},\"runc\":{}}",)"
            R"("nvidia_runtime":true,"stderr":"WARNING: one\ntwo"})");
  auto all = calls();
  // Has to stop the test on a wrong count, because the next lines index both entries.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].argv, nlohmann::json({"info", "--format", "{{.ServerVersion}}"}));
  EXPECT_EQ(all[1].argv, nlohmann::json({"info", "--format", "{{json .Runtimes}}"}));
}

TEST_F(FakeDocker, ACallerThatIgnoresSigchldStillGetsDockersAnswers) {
  RunSpec spec;
  // An ignored SIGCHLD is inherited through exec, and the kernel then reaps children by itself, so
  // a plain wait finds no exit status. The engine has to report docker's real exit codes all the
  // same.
  spec.ignore_sigchld = true;
  auto run = engine({"docker", "info"}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data()["exit_code"], 0);
  EXPECT_EQ(run.data()["version"], "24.0.7");
  scenario(R"({"images": ["repo/a:1"]})");
  auto image = engine({"docker", "image-exists", "--image", "repo/a:1"}, spec);
  EXPECT_EQ(image.data()["exists"], true) << image.out;
}

// A docker that answers and exits at once but leaves a process of its group
// working: nothing of it is left once the command has answered.
struct LeftByDockerCase {
  const char* name;
  Words words;
};
// GoogleTest finds this through the argument's namespace, so it must stay beside the type. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const LeftByDockerCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because FakeDocker is already a Test;
// TestWithParam would bring in a second Test base.
class DockerLeavesAProcess : public FakeDocker, public ::testing::WithParamInterface<LeftByDockerCase> {};

TEST_P(DockerLeavesAProcess, NothingOfItOutlivesTheCommand) {
  scenario(R"({"images": ["repo/a:1"], "networks": ["kelvm-net"],
               "info": {"{{.ServerVersion}}": "24.0.7\n", "{{json .Runtimes}}": "{\"runc\":{}}\n"}})");
  const fs::path left = dir_ / "left";
  // The script starts a long sleep, appends its pid to the list and then becomes the double
  // through exec, so answer and exit code are the double's own. The sleep's streams go to
  // /dev/null, as otherwise it would hold docker's output pipes open. Appending matters because
  // info starts docker twice and so leaves two pids.
  write_file(dir_ / "wrap/docker", "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! >> " +
                                       left.string() + "\nexec " + (fs::path(testing::fakes_dir()) / "docker").string() +
                                       " \"$@\"\n");
  ::chmod((dir_ / "wrap/docker").c_str(), 0755);
  RunSpec spec;
  // The wrapper must come before the double, since both are called docker and the first match on
  // PATH wins. engine() would overwrite this list, hence the direct call of run_engine.
  spec.path_prepend = {(dir_ / "wrap").string(), testing::fakes_dir()};
  spec.env = {{"FAKE_DOCKER_STATE", state_dir().string()}};
  spec.cwd = work_dir().string();
  const auto run = testing::run_engine(GetParam().words, spec);
  EXPECT_TRUE(run.ok()) << run.out << run.err;
  const auto pids = split_lines(testing::read_file(left));
  // With no pids the loop below would check nothing and the test would pass for the wrong reason.
  ASSERT_FALSE(pids.empty());
  for (const auto& pid : pids) {
    // A bound for the wrong outcome only: the process would sleep ten minutes.
    EXPECT_TRUE(testing::process_ends_within(std::stoi(pid), 30000)) << "left running: " << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DockerLeavesAProcess,
    ::testing::Values(LeftByDockerCase{"info", {"docker", "info"}},
                      LeftByDockerCase{"image_exists", {"docker", "image-exists", "--image", "repo/a:1"}},
                      LeftByDockerCase{"network_exists", {"docker", "network-exists", "--name", "kelvm-net"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(FakeDocker, InfoWithoutNvidiaRuntime) {
  scenario(R"({"info": {"{{.ServerVersion}}": "24.0.7\n", "{{json .Runtimes}}": "{\"runc\":{}}\n"}})");
  auto run = engine({"docker", "info"});
  EXPECT_EQ(data_text(run),
            R"({"exit_code":0,"version":"24.0.7","runtimes":"{\"runc\":{}}","nvidia_runtime":false,"stderr":""})");
}

TEST_F(FakeDocker, InspectReadsStateAndHealth) {
  // The odd answers pin how the line is split. " running | a|b " is cut at the first bar only and
  // both sides are trimmed, giving state "running" and health "a|b". Without a bar the whole text
  // is the state, and a missing or blank health becomes "unknown".
  scenario(R"({"containers": {"web": ["running"], "hc": {"states": ["running"], "health": ["healthy"]}},
               "overrides": [
                 {"match": ["inspect", "odd-pipes"], "stdout": " running | a|b \n"},
                 {"match": ["inspect", "odd-nobar"], "stdout": "  exited  \n"},
                 {"match": ["inspect", "odd-empty-health"], "stdout": "created|  \n"}]})");
  struct Case {
    std::string name, expected;
  };
  const std::vector<Case> cases = {
      {"web", R"({"name":"web","exists":true,"state":"running","health":"unknown","exit_code":0,"stderr":""})"},
      {"hc", R"({"name":"hc","exists":true,"state":"running","health":"healthy","exit_code":0,"stderr":""})"},
      {"nope",
       R"({"name":"nope","exists":false,"state":"","health":"unknown","exit_code":1,"stderr":"Error: No such object: nope"})"},
      {"odd-pipes", R"({"name":"odd-pipes","exists":true,"state":"running","health":"a|b","exit_code":0,"stderr":""})"},
      {"odd-nobar", R"({"name":"odd-nobar","exists":true,"state":"exited","health":"unknown","exit_code":0,"stderr":""})"},
      {"odd-empty-health",
       R"({"name":"odd-empty-health","exists":true,"state":"created","health":"unknown","exit_code":0,"stderr":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's call in the log for only_call. Removing a file that is not there is
    // no error, so the first round works too.
    fs::remove(state_dir() / "calls.log");
    auto run = engine({"docker", "inspect", "--name", c.name});
    EXPECT_EQ(data_text(run), c.expected);
    EXPECT_EQ(only_call().argv, nlohmann::json({"inspect", c.name, "--format", kStateTemplate}));
  }
}

TEST_F(FakeDocker, ImageAndNetworkPresence) {
  scenario(R"({"images": ["repo/a:1"], "networks": ["kelvm-net"]})");
  struct Case {
    Words words;
    nlohmann::json argv;
    std::string expected;
  };
  // Covers both spellings, "--image X" and "--image=X". An absent image is an answer and not an
  // error: the envelope is a success with exists false, exit code 1 and docker's own message.
  const std::vector<Case> cases = {
      {{"docker", "image-exists", "--image", "repo/a:1"},
       {"image", "inspect", "repo/a:1"},
       R"({"image":"repo/a:1","exists":true,"exit_code":0,"stderr":""})"},
      {{"docker", "image-exists", "--image=repo/b:2"},
       {"image", "inspect", "repo/b:2"},
       R"({"image":"repo/b:2","exists":false,"exit_code":1,"stderr":"Error: No such image: repo/b:2"})"},
      {{"docker", "network-exists", "--name", "kelvm-net"},
       {"network", "inspect", "kelvm-net"},
       R"({"name":"kelvm-net","exists":true,"exit_code":0,"stderr":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    fs::remove(state_dir() / "calls.log");
    auto run = engine(c.words);
    EXPECT_EQ(data_text(run), c.expected);
    EXPECT_EQ(only_call().argv, c.argv);
  }
  auto absent = engine({"docker", "network-exists", "--name", "other"});
  EXPECT_EQ(absent.data()["exists"], false);
  EXPECT_NE(absent.data()["exit_code"], 0);
}

TEST_F(FakeDocker, PsKeepsOnlyObjectLinesAndRunsInTheProjectDir) {
  // Of the six stdout lines two become rows. The blank line, the warning, the array and the broken
  // object are dropped without an error, and the spaces and carriage return around the second
  // object are trimmed away.
  scenario(R"({"overrides": [{"match": ["compose", "-f", "*", "ps"], "stderr": " warn \n",
      "stdout": "{\"Name\":\"a\"}\n\n  {\"Name\":\"b\",\"State\":\"running\"}  \r\nWARN no such thing\n[{\"Name\":\"c\"}]\n{broken\n"}]})");
  fs::create_directories(dir_ / "project");
  const std::string project = (dir_ / "project").string();
  // The test never creates infra.yml, and the command still reaches docker: the engine does not
  // refuse a compose file merely for being absent.
  auto run = engine({"docker", "ps", "--compose-file", "infra.yml", "--project-dir", project});
  EXPECT_EQ(data_text(run), R"({"compose_file":"infra.yml","compose_project_dir":")" + project +
                                R"(","service":null,"exit_code":0,"stderr":"warn",)"
                                R"("rows":[{"Name":"a"},{"Name":"b","State":"running"}]})");
  auto call = only_call();
  EXPECT_EQ(call.argv, nlohmann::json({"compose", "-f", "infra.yml", "ps", "--format", "json"}));
  EXPECT_EQ(call.cwd, project);
}

TEST_F(FakeDocker, PsRowsAreOnlyLinesThatAreJsonObjects) {
  // Lines that look like objects but do not parse would break the envelope.
  scenario(R"({"overrides": [{"match": ["compose", "-f", "*", "ps"],
      "stdout": "{bad}\n{\"Name\":\"a\"}\n{\"a\":1}{\"b\":2}\n{\"Name\":\"b\"\n{\"x\":[1,}\n{ \"Name\" : \"c\" }\n{}\n"}]})");
  auto run = engine({"docker", "ps"});
  ASSERT_TRUE(run.ok()) << run.out;
  // Three of seven lines survive; two objects on one line count as broken too. The row for "c"
  // keeps its inner spaces, so a row is the line's own text and not a parsed value written out
  // again.
  EXPECT_EQ(data_text(run), R"({"compose_file":"deploy/docker-compose.yml","compose_project_dir":null,)"
                            R"("service":null,"exit_code":0,"stderr":"",)"
                            R"("rows":[{"Name":"a"},{ "Name" : "c" },{}]})");
}

TEST_F(FakeDocker, PsDefaultsAndServiceWord) {
  // Here the output is one JSON array, which is not an object line, so rows stays empty although
  // the array holds two objects. Exit code 2 is again only reported.
  scenario(R"({"overrides": [{"match": ["compose"], "stdout": "[{\"Name\":\"a\"},{\"Name\":\"b\"}]\n", "exit": 2}]})");
  // An empty project directory counts as none given: the result shows null and docker runs in the
  // engine's own working directory.
  auto run = engine({"docker", "ps", "--service", "qdrant", "--project-dir="});
  EXPECT_EQ(data_text(run), R"({"compose_file":"deploy/docker-compose.yml","compose_project_dir":null,)"
                            R"("service":"qdrant","exit_code":2,"stderr":"","rows":[]})");
  auto call = only_call();
  EXPECT_EQ(call.argv, nlohmann::json({"compose", "-f", "deploy/docker-compose.yml", "ps", "qdrant", "--format", "json"}));
  EXPECT_EQ(call.cwd, work_dir().string());

  fs::remove(state_dir() / "calls.log");
  // An empty service is treated the same way; passing it on would hand docker an empty word
  // between "ps" and "--format".
  auto no_service = engine({"docker", "ps", "--service="});
  EXPECT_TRUE(no_service.data()["service"].is_null());
  EXPECT_EQ(only_call().argv, nlohmann::json({"compose", "-f", "deploy/docker-compose.yml", "ps", "--format", "json"}));
}

TEST_F(FakeDocker, ComposePassesTheWordsAfterTheSeparator) {
  // Unlike ps, compose returns both streams untouched: the leading space and the final newlines
  // have to come back as they were.
  scenario(R"({"overrides": [{"match": ["compose", "-f", "x.yml", "logs"], "stdout": " line 1\nline 2\n",
                              "stderr": "note\n", "exit": 3}]})");
  fs::create_directories(dir_ / "project");
  const std::string project = (dir_ / "project").string();
  // Everything after the separator belongs to docker, so "--tail" is passed on and not read as an
  // option of the engine.
  auto run = engine({"docker", "compose", "--compose-file", "x.yml", "--project-dir", project, "--", "logs", "--tail",
                     "5"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(data_text(run), R"({"compose_file":"x.yml","compose_project_dir":")" + project +
                                R"(","args":["logs","--tail","5"],"exit_code":3,)"
                                R"("stdout":" line 1\nline 2\n","stderr":"note\n"})");
  auto call = only_call();
  EXPECT_EQ(call.argv, nlohmann::json({"compose", "-f", "x.yml", "logs", "--tail", "5"}));
  EXPECT_EQ(call.cwd, project);
}

TEST_F(FakeDocker, ComposeUpThenPsThroughARelativeComposeFile) {
  fs::create_directories(dir_ / "project");
  // The file exists only in the project directory while the engine starts in the work directory,
  // so the relative path works only if docker is run in the project directory.
  write_file(dir_ / "project/c.yaml", "services:\n  svc:\n    image: repo/a:1\n");
  const std::string project = (dir_ / "project").string();
  auto up = engine({"docker", "compose", "--project-dir=" + project, "--compose-file=c.yaml", "--", "up", "-d", "svc"});
  ASSERT_EQ(up.data()["exit_code"], 0) << up.out;
  EXPECT_EQ(up.data()["args"], nlohmann::json({"up", "-d", "svc"}));

  // The double keeps started services in the state directory, so this second engine run sees what
  // "up" did in the first.
  auto ps = engine({"docker", "ps", "--compose-file", "c.yaml", "--project-dir", project, "--service", "svc"});
  ASSERT_EQ(ps.data()["exit_code"], 0) << ps.out;
  ASSERT_EQ(ps.data()["rows"].size(), 1u) << ps.out;
  EXPECT_EQ(ps.data()["rows"][0]["Service"], "svc");
  EXPECT_EQ(ps.data()["rows"][0]["State"], "running");
  // The log was not cleared between the commands, so this covers the calls of both.
  for (const auto& call : calls()) EXPECT_EQ(call.cwd, project);
}

struct RefusalCase {
  const char* label;
  Words words;
  std::string code;
  std::string message;
};

// Streaming a null character pointer is undefined, hence the fallback text.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class DockerRefusals : public FakeDocker, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DockerRefusals, FailBeforeDockerRuns) {
  const RefusalCase& c = GetParam();
  auto run = engine(c.words);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), c.code);
  EXPECT_EQ(run.error_message(), c.message);
  // An empty log proves that the words were refused before docker was started, not that docker
  // itself turned them down.
  EXPECT_TRUE(calls().empty());
}

// A value beginning with "-" would be read by docker as an option, so it is refused by a code that
// names its role. The word after an option is its value even when it looks like an option:
// "--image --help" gives the image "--help". For compose, words before the separator do not count
// as arguments, so a missing separator and one with nothing after it fail alike.
INSTANTIATE_TEST_SUITE_P(
    Table, DockerRefusals,
    ::testing::Values(
        RefusalCase{"inspect_no_name", {"docker", "inspect"}, "missing_name", "--name is required"},
        RefusalCase{"image_no_image", {"docker", "image-exists", "--name", "x"}, "missing_image", "--image is required"},
        RefusalCase{"network_no_name", {"docker", "network-exists"}, "missing_name", "--name is required"},
        RefusalCase{"inspect_option_like", {"docker", "inspect", "--name=--format"}, "invalid_container_name",
                    "container name must not begin with \"-\": --format"},
        RefusalCase{"image_option_like", {"docker", "image-exists", "--image", "--help"}, "invalid_image",
                    "image must not begin with \"-\": --help"},
        RefusalCase{"network_option_like", {"docker", "network-exists", "--name=-f"}, "invalid_network",
                    "network must not begin with \"-\": -f"},
        RefusalCase{"ps_service_option_like", {"docker", "ps", "--service", "--all"}, "invalid_compose_service",
                    "compose service must not begin with \"-\": --all"},
        RefusalCase{"compose_no_options", {"docker", "compose"}, "missing_compose_args",
                    "docker compose command requires arguments after --"},
        RefusalCase{"compose_no_separator", {"docker", "compose", "--compose-file", "x.yml", "logs"},
                    "missing_compose_args", "docker compose command requires arguments after --"},
        RefusalCase{"compose_separator_last", {"docker", "compose", "--compose-file", "x.yml", "--"},
                    "missing_compose_args", "docker compose command requires arguments after --"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- docker missing, or a real client without a daemon -------------------------

struct NoDockerCase {
  const char* label;
  Words words;
  std::string code;
};

void PrintTo(const NoDockerCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class NoDocker : public ::testing::TestWithParam<NoDockerCase> {};

TEST_P(NoDocker, CannotStart) {
  const NoDockerCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "empty-bin");
  RunSpec spec;
  // The only directory on this PATH is empty, so the lookup of docker must fail.
  spec.env = {{"PATH", (dir / "empty-bin").string()}};
  auto run = testing::run_engine(c.words, spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), c.code);
  // Pins only that the system's error is passed on, not its wording.
  EXPECT_NE(run.error_message().find("os error"), std::string::npos) << run.error_message();
}

// The error code depends on the command: ps and compose, which go through docker compose, have a
// code of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, NoDocker,
    ::testing::Values(NoDockerCase{"info", {"docker", "info"}, "docker_unavailable"},
                      NoDockerCase{"inspect", {"docker", "inspect", "--name", "a"}, "docker_unavailable"},
                      NoDockerCase{"image", {"docker", "image-exists", "--image", "a"}, "docker_unavailable"},
                      NoDockerCase{"network", {"docker", "network-exists", "--name", "a"}, "docker_unavailable"},
                      NoDockerCase{"ps", {"docker", "ps"}, "docker_compose_unavailable"},
                      NoDockerCase{"compose", {"docker", "compose", "--", "version"}, "docker_compose_unavailable"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(FakeDocker, AProjectDirThatIsNotThereIsNamedNotTakenForAMissingDocker) {
  write_file(dir_ / "a-file", "x");
  const std::string absent = (dir_ / "absent").string();
  // Starting a program in a missing directory can fail with the same "no such file" error as a
  // missing program, so the directory has to be checked by itself. A path below a regular file is
  // reported as not existing, while the file itself is reported as not a directory.
  const std::string through_file = (dir_ / "a-file" / "sub").string();
  const std::string file = (dir_ / "a-file").string();
  struct Case {
    Words words;
    std::string message;
  };
  const Case cases[] = {
      {{"docker", "ps", "--project-dir", absent}, "project directory does not exist: " + absent},
      {{"docker", "compose", "--project-dir", absent, "--", "ps"}, "project directory does not exist: " + absent},
      {{"docker", "ps", "--project-dir=" + through_file}, "project directory does not exist: " + through_file},
      {{"docker", "compose", "--project-dir", file, "--", "ps"}, "project directory is not a directory: " + file},
  };
  for (const auto& c : cases) {
    auto run = engine(c.words);
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_EQ(run.error_code(), "invalid_project_dir") << run.out;
    EXPECT_EQ(run.error_message(), c.message);
  }
  EXPECT_TRUE(calls().empty());
}

// A compose file docker compose would wait on (a FIFO) or read without end
// is refused before docker runs, as the deployment commands refuse it; a
// relative path is looked at where docker compose reads it, in the project
// directory.
struct SpecialComposeFileCase {
  const char* label;
  Words words;  // PROJECT stands for the project directory
};

void PrintTo(const SpecialComposeFileCase& c, std::ostream* os) { *os << c.label; }

class SpecialComposeFile : public FakeDocker, public ::testing::WithParamInterface<SpecialComposeFileCase> {};

TEST_P(SpecialComposeFile, IsRefusedBeforeDockerRuns) {
  fs::create_directories(dir_ / "project");
  // Opening a FIFO for reading blocks until a writer comes, and here none does, so a plain open of
  // this file would hang.
  ASSERT_EQ(::mkfifo((dir_ / "project/pipe.yaml").c_str(), 0600), 0);
  // Shows that a link is judged by what it points to.
  fs::create_symlink(dir_ / "project/pipe.yaml", dir_ / "project/link.yaml");
  write_file(dir_ / "project/big.yaml", "");
  // One byte over the limit: 64 * 1024 * 1024 + 1 = 67108865 bytes, set without writing any
  // content.
  fs::resize_file(dir_ / "project/big.yaml", std::uintmax_t{64} * 1024 * 1024 + 1);
  Words words = GetParam().words;
  for (auto& word : words) {
    // Works on a copy, since the parameter is constant. The 7 is the length of "PROJECT", and one
    // occurrence per word is replaced, as in "--project-dir=PROJECT".
    if (auto at = word.find("PROJECT"); at != std::string::npos) word.replace(at, 7, (dir_ / "project").string());
  }
  RunSpec spec;
  spec.time_limit = std::chrono::seconds(60);  // a hang shows as a kill
  auto run = engine(words, spec);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.error_code(), "compose_read_failed") << run.out;
  // The expected message hangs on the last word, which is why the oversized case ends in "big";
  // another case of that kind must end the same way.
  EXPECT_EQ(run.error_message(), words.back() == "big" ? "file is larger than 64 MiB" : "not a regular file");
  EXPECT_TRUE(calls().empty());
}

// In the relative cases the file exists only in the project directory, so a check made from the
// engine's own working directory would find nothing there and let docker start.
INSTANTIATE_TEST_SUITE_P(
    Table, SpecialComposeFile,
    ::testing::Values(
        SpecialComposeFileCase{"compose_fifo", {"docker", "compose", "--compose-file", "PROJECT/pipe.yaml", "--", "config"}},
        SpecialComposeFileCase{"compose_link_to_fifo",
                               {"docker", "compose", "--compose-file", "PROJECT/link.yaml", "--", "ps"}},
        SpecialComposeFileCase{"compose_relative_fifo_in_project_dir",
                               {"docker", "compose", "--project-dir", "PROJECT", "--compose-file=pipe.yaml", "--",
                                "logs"}},
        SpecialComposeFileCase{"compose_over_64_mib",
                               {"docker", "compose", "--compose-file", "PROJECT/big.yaml", "--", "logs", "big"}},
        SpecialComposeFileCase{"ps_fifo", {"docker", "ps", "--compose-file", "PROJECT/pipe.yaml"}},
        SpecialComposeFileCase{"ps_relative_fifo_in_project_dir",
                               {"docker", "ps", "--project-dir=PROJECT", "--compose-file", "link.yaml"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The docker client of this machine, when there is one (never the double).
std::optional<fs::path> real_docker_client() {
  // The fixed places are tried before PATH, so an installed client there wins over one found
  // through the environment.
  std::vector<fs::path> candidates{"/usr/local/bin/docker", "/usr/bin/docker"};
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : split(path, ':')) {
      // An empty PATH entry means the current directory and is skipped.
      if (!dir.empty()) candidates.push_back(fs::path(dir) / "docker");
    }
  }
  const fs::path fakes = fs::weakly_canonical(testing::fakes_dir());
  for (const auto& c : candidates) {
    std::error_code ec;
    if (::access(c.c_str(), X_OK) != 0) continue;
    // Compares resolved paths, so a link that leads into the doubles' directory is passed over as
    // well. The error code overload keeps an unresolvable path from throwing.
    if (fs::weakly_canonical(c, ec).parent_path() == fakes) continue;
    return c;
  }
  return std::nullopt;
}

struct DaemonlessCase {
  const char* label;
  Words words;
  std::string exists_key;  // "" when the result has no "exists"
};

void PrintTo(const DaemonlessCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class RealDockerWithoutDaemon : public ::testing::TestWithParam<DaemonlessCase> {};

TEST_P(RealDockerWithoutDaemon, NonZeroExitIsData) {
  auto client = real_docker_client();
  if (!client) GTEST_SKIP() << "no docker client on this machine";
  const DaemonlessCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "bin");
  // The bin directory holds just this link and comes first on the PATH below, so the engine runs
  // exactly the client that was picked.
  fs::create_symlink(*client, dir / "bin/docker");
  RunSpec spec;
  // A socket nobody serves, and a private client configuration.
  spec.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
              {"DOCKER_HOST", "unix://" + (dir / "no-daemon.sock").string()},
              {"DOCKER_CONFIG", (dir / "docker-config").string()}};
  spec.cwd = dir.str();
  auto run = testing::run_engine(c.words, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0);
  // The engine succeeded, but its data must carry the client's failure.
  EXPECT_NE(run.data()["exit_code"], 0) << run.out;
  if (!c.exists_key.empty()) {
    // False here does not mean that docker looked and found nothing; only the stderr text tells an
    // unreachable daemon from an absent object.
    EXPECT_EQ(run.data()[c.exists_key], false);
  }
  EXPECT_FALSE(run.data()["stderr"].get<std::string>().empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealDockerWithoutDaemon,
    ::testing::Values(DaemonlessCase{"info", {"docker", "info"}, ""},
                      DaemonlessCase{"inspect", {"docker", "inspect", "--name", "kelv-none"}, "exists"},
                      DaemonlessCase{"image", {"docker", "image-exists", "--image", "kelv/none:1"}, "exists"},
                      DaemonlessCase{"network", {"docker", "network-exists", "--name", "kelv-none"}, "exists"},
                      DaemonlessCase{"ps", {"docker", "ps", "--compose-file", "absent.yml"}, ""},
                      DaemonlessCase{"compose", {"docker", "compose", "--compose-file", "absent.yml", "--", "ps"}, ""}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Every docker client a Debian 12 machine may have: Debian's docker.io
// (20.10, which fills the template without a daemon and complains about the
// template) and a current one (which names the socket it could not reach).
// Whatever the client says goes on unchanged in "stderr".
class RealInfoWithoutDaemon : public ::testing::TestWithParam<const char*> {};

TEST_P(RealInfoWithoutDaemon, ReportsTheClientsComplaint) {
  const fs::path client = GetParam();
  if (::access(client.c_str(), X_OK) != 0) GTEST_SKIP() << "no docker client at " << client;
  TempDir dir;
  fs::create_directory(dir / "bin");
  fs::create_symlink(client, dir / "bin/docker");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DOCKER_HOST", "unix://" + (dir / "no-daemon.sock").string()},
      {"DOCKER_CONFIG", (dir / "docker-config").string()}};
  // What the client itself answers to the engine's two questions.
  std::string own_stderr;
  int own_exit_code = 0;
  for (const char* format : {"{{.ServerVersion}}", "{{json .Runtimes}}"}) {
    // Asks the client directly by its full path, with the same words, order and docker settings
    // the engine will use, so the two results can be compared.
    Command own(client.string(), {"info", "--format", format});
    own.extra_env = env;
    auto answer = run_capture(own, "spawn_failed");
    // Only a client that could not be run is an error here; a nonzero exit is an ordinary answer.
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The exit code is taken only while no complaint has been collected. If the first question
    // fails with a message, the second leaves that code alone.
    if (own_stderr.empty()) own_exit_code = answer->exit_code;
    own_stderr += answer->stderr_bytes;
  }
  // Without a failure and a complaint there is nothing to compare, so both are checked before the
  // engine runs.
  ASSERT_NE(own_exit_code, 0) << "the client reached a daemon";
  ASSERT_FALSE(trim_unicode(own_stderr).empty());

  RunSpec spec;
  spec.env = env;
  spec.env.emplace_back("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  auto run = testing::run_engine({"docker", "info"}, spec);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["exit_code"], own_exit_code);
  EXPECT_EQ(run.data()["version"], "");
  EXPECT_EQ(run.data()["nvidia_runtime"], false);
  // The raw texts were simply joined, and trimming the ends gives the engine's form: "one\n" and
  // "two\n" become "one\ntwo".
  EXPECT_EQ(run.data()["stderr"], trim_unicode(own_stderr)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Clients, RealInfoWithoutDaemon,
                         ::testing::Values("/usr/bin/docker", "/usr/local/bin/docker"),
                         [](const auto& case_info) {
                           // Test names may not contain slashes, so the paths are mapped to words.
                           // Every path but the first gets "usr_local"; a third client needs its
                           // own branch, because names must be unique.
                           return std::string(case_info.param) == "/usr/bin/docker" ? std::string("debian_docker_io")
                                                                                     : std::string("usr_local");
                         });

}  // namespace
}  // namespace kelv
