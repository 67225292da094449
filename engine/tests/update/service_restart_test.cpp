/*
 * Checks the scheduling of a service restart through systemd-run and the reload of systemd's
 * units, with SystemdDouble in place of the real programs. The double records its calls and keeps
 * its state under the test's temporary directory, where calls() and kept() read them back. The
 * restart tests run the engine as a process of its own and read its JSON answer. The reload tests
 * call systemctl_daemon_reload() inside the test process, so they have to change that process's
 * own PATH. Failures are staged by a scenario written before the run, by a PATH without the
 * program, or by a script found ahead of the double.
 */
#include "update/service_restart.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "support/test_support.hpp"
#include "update/systemd_double.hpp"

namespace kelv {
namespace {

namespace fs = std::filesystem;
using testing::fakes_dir;
using testing::run_engine;
using testing::RunSpec;
using testing::SystemdDouble;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

// The name is passed with a blank on each side and must come out trimmed everywhere: in the
// description, in the systemctl arguments and in the answer.
TEST(RestartService, SchedulesTheRestartInAUnitNamedForTheEngineProcess) {
  TempDir dir;
  SystemdDouble systemd(dir.path());
  const auto run = run_engine({"update", "restart-service", "--service", " kelvmanager.service "},
                              systemd.spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const auto calls = systemd.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["prog"], "systemd-run");
  // The double's parent is the engine itself.
  const std::string unit = "kelvmanager-restart-" + std::to_string(calls[0]["ppid"].get<long>());
  // The list is compared whole, so order and extra options count. --on-active=1s makes systemd-run
  // set a timer and return without waiting for the restart. --collect lets systemd drop the unit
  // even when it failed. systemctl is named by its full path, so the unit does not depend on a
  // PATH.
  EXPECT_EQ(calls[0]["argv"],
            Json({"--collect", "--unit", unit, "--description", "Restart kelvmanager.service",
                  "--on-active=1s", "/bin/systemctl", "restart", "kelvmanager.service"}));
  // systemd-run writes its notice to standard error on success too, so a filled "stderr" is no
  // sign of failure here.
  const Json want = {{"action", "restart-service"},
                     {"dry_run", false},
                     {"exit_code", 0},
                     {"restarted", true},
                     {"scheduled", true},
                     {"scheduler_unit", unit},
                     {"service", "kelvmanager.service"},
                     {"stderr", "Running timer as unit: " + unit +
                                    ".timer\nWill run service as unit: " + unit + ".service"},
                     {"stdout", ""}};
  EXPECT_EQ(run.data(), want);
  // Key order as written: sorted, compact.
  EXPECT_NE(run.out.find(R"({"action":"restart-service","dry_run":false,"exit_code":0,)"),
            std::string::npos);
  EXPECT_TRUE(systemd.kept()["units"].contains(unit));
}

TEST(RestartService, AUnitThatAlreadyExistsIsAFailureWithSystemdRunsMessage) {
  TempDir dir;
  SystemdDouble systemd(dir.path());
  // The shell seeds a unit named for its own process id and then becomes the
  // engine, so the engine's scheduler unit is already there.
  RunSpec spec = systemd.spec();
  const std::string scenario = (systemd.state / "scenario.json").string();
  // With sh -c the first word after the script becomes $0, here the scenario's path, and the
  // engine's command line becomes "$@". exec keeps the process id, so the $$ printed before it is
  // the id the engine then puts in its unit name.
  spec.launcher = {"/bin/sh", "-c",
                   "printf '{\"units\": [\"kelvmanager-restart-%s\"]}' $$ > \"$0\"; "
                   "exec \"$@\"",
                   scenario};
  const auto run = run_engine({"update", "restart-service", "--service=worker@2"}, spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "service_restart_failed");
  const auto calls = systemd.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Built from the parent id the double recorded, so a match also shows that the seeded unit and
  // the engine's unit had the same number.
  EXPECT_EQ(run.error_message(), "Failed to start transient timer unit: Unit kelvmanager-restart-" +
                                     std::to_string(calls[0]["ppid"].get<long>()) +
                                     ".timer already exists.");
}

// PATH names just the empty temporary directory, so the lookup of systemd-run ends in ENOENT, 2. A
// program that cannot start has its own code, apart from service_restart_failed for one that ran
// and failed.
TEST(RestartService, ProgramThatCannotStartIsUnavailable) {
  TempDir dir;
  RunSpec spec;
  spec.env = {{"PATH", dir.str()}};
  const auto run = run_engine({"update", "restart-service", "--service", "x"}, spec);
  EXPECT_EQ(run.error_code(), "systemd_run_unavailable");
  EXPECT_EQ(run.error_message(), "No such file or directory (os error 2)");
}

struct NameCase {
  const char* name;
  std::string service;
  const char* message;  // "" accepted
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ServiceNames : public ::testing::TestWithParam<NameCase> {};

// The dry run keeps accepted names from starting a program too, so the final check for no calls
// holds in both branches.
TEST_P(ServiceNames, CheckedBeforeAnythingRuns) {
  TempDir dir;
  SystemdDouble systemd(dir.path());
  const auto& c = GetParam();
  const auto run =
      run_engine({"update", "restart-service", "--service", c.service, "--dry-run"}, systemd.spec());
  if (std::string(c.message).empty()) {
    ASSERT_TRUE(run.ok()) << run.out;
    // With nothing started, the answer has no exit code, output or scheduler unit.
    EXPECT_EQ(run.data(), Json({{"action", "restart-service"},
                                {"dry_run", true},
                                {"restarted", false},
                                {"service", run.data()["service"]}}));
  } else {
    EXPECT_EQ(run.error_code(), "invalid_service");
    EXPECT_EQ(run.error_message(), c.message);
  }
  EXPECT_TRUE(systemd.calls().empty());
}

// Each letter is two bytes in UTF-8, so a count of 100 gives 200 bytes.
std::string two_byte_letters(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xc3\xa9";
  return out;
}

// The length limit is 128 bytes, not letters: 100 two-byte letters are too long. They get the
// length message, so length is checked before characters. Blanks are trimmed first, which makes "
// " empty and lets " --user" be caught by the dash rule. That rule is needed because a dash is
// allowed inside a name, while systemctl would read one in front as an option.
INSTANTIATE_TEST_SUITE_P(
    Rules, ServiceNames,
    ::testing::Values(
        NameCase{"plain", "kelvmanager.service", ""},
        NameCase{"template_instance", "worker@2", ""},
        NameCase{"exactly_128", std::string(128, 'a'), ""},
        NameCase{"too_long_129", std::string(129, 'a'), "service name is empty or too long"},
        NameCase{"empty", "", "service name is empty or too long"},
        NameCase{"only_blanks", "   ", "service name is empty or too long"},
        NameCase{"hundred_two_byte_letters", two_byte_letters(100),
                 "service name is empty or too long"},
        NameCase{"blank_inside", "kelv manager", "service name contains unsupported characters"},
        NameCase{"slash", "a/b", "service name contains unsupported characters"},
        NameCase{"non_ascii_letter", "k\xc3\xa9lv", "service name contains unsupported characters"},
        NameCase{"leading_dash", "-H", "service name must not begin with \"-\""},
        NameCase{"leading_dash_after_blank", " --user", "service name must not begin with \"-\""},
        NameCase{"inner_dash", "kelv-manager", ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Leaving the option out has its own code; an empty value given with it is invalid_service
// instead.
TEST(RestartService, MissingServiceOption) {
  const auto run = run_engine({"update", "restart-service", "--dry-run"});
  EXPECT_EQ(run.error_code(), "missing_service");
  EXPECT_EQ(run.error_message(), "--service is required");
}

// systemctl daemon-reload in this process, against the double.
class DaemonReload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_SYSTEMD_STATE", systemd.state.c_str(), 1);
    // PATH may be unset, and building a string from a null pointer is undefined, hence the
    // fallback. The double's directory goes in front so that its systemctl is found before the
    // system's.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  TempDir dir;
  // Built from dir's path, so it has to stay declared below dir.
  SystemdDouble systemd{dir.path()};
};

TEST_F(DaemonReload, ReturnsTheStep) {
  const auto step = systemctl_daemon_reload();
  ASSERT_TRUE(step.ok()) << step.error().message;
  EXPECT_EQ(*step, Json({{"action", "daemon-reload"}, {"exit_code", 0}, {"stderr", ""},
                         {"stdout", ""}}));
  ASSERT_EQ(systemd.calls().size(), 1u);
  // The recorded argv starts after the program's name.
  EXPECT_EQ(systemd.calls()[0]["argv"], Json({"daemon-reload"}));
  EXPECT_EQ(systemd.kept()["reloads"].size(), 1u);
}

// The message is systemctl's standard error without the blanks and newline around it: "  Access
// denied\n" becomes "Access denied".
TEST_F(DaemonReload, FailureCarriesSystemctlsStandardError) {
  systemd.scenario(R"({"systemctl": {"daemon-reload": {"exit": 1, "stderr": "  Access denied\n"}}})");
  const auto step = systemctl_daemon_reload();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().code, "systemd_daemon_reload_failed");
  EXPECT_EQ(step.error().message, "Access denied");
}

// A systemd-run or systemctl ended by a signal has failed, whatever it wrote.
struct SignalledCase {
  const char* name;
  // Names the script the test writes and also chooses which of the two code paths is run.
  const char* program;
  int signal_number;
};

void PrintTo(const SignalledCase& c, std::ostream* os) { *os << c.name; }

class SignalledProgram : public ::testing::TestWithParam<SignalledCase> {};

// A process ended by a signal has no exit code, and reading one anyway gives 0: SIGKILL leaves the
// wait status 9, whose exit byte is 0. The signal itself has to be looked at, or the run would
// pass for a success.
TEST_P(SignalledProgram, IsAFailureWithItsStandardError) {
  const SignalledCase& c = GetParam();
  TempDir dir;
  SystemdDouble systemd(dir.path());
  // The text goes out before the signal, so there is a message to carry. Should the signal not end
  // the shell, "exit 0" would report success and fail the test.
  write_file(dir / c.program,
             "#!/bin/sh\necho ' cut short ' >&2\nkill -" + std::to_string(c.signal_number) +
                 " $$\nexit 0\n");
  fs::permissions(dir / c.program, fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied into a string because a later setenv can make the pointer from getenv invalid.
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  const std::string path = dir.str() + ":" + fakes_dir() + ":" + saved;
  if (std::string(c.program) == "systemd-run") {
    RunSpec spec = systemd.spec();
    // The first directory in PATH wins, so the script has to stand ahead of the double's
    // directory.
    spec.path_prepend.insert(spec.path_prepend.begin(), dir.str());
    const auto run = run_engine({"update", "restart-service", "--service", "kelvm"}, spec);
    EXPECT_EQ(run.error_code(), "service_restart_failed") << run.out;
    EXPECT_EQ(run.error_message(), "cut short");
  } else {
    ::setenv("PATH", path.c_str(), 1);
    const auto step = systemctl_daemon_reload();
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is put back before this check, since a failed ASSERT leaves the test at once and would
    // skip the restoring.
    ASSERT_FALSE(step.ok()) << step->dump();
    EXPECT_EQ(step.error().code, "systemd_daemon_reload_failed");
    EXPECT_EQ(step.error().message, "cut short");
  }
  EXPECT_TRUE(systemd.calls().empty());  // the stand-in ran, not the double
}

// Both programs meet both signals: SIGTERM, which a process can catch, and SIGKILL, which it
// cannot.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalledProgram,
    ::testing::Values(SignalledCase{"systemd_run_terminated", "systemd-run", SIGTERM},
                      SignalledCase{"systemd_run_killed", "systemd-run", SIGKILL},
                      SignalledCase{"systemctl_terminated", "systemctl", SIGTERM},
                      SignalledCase{"systemctl_killed", "systemctl", SIGKILL}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
