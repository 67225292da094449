// The world of an update test: a temp dir, a bin dir first on PATH for the
// wrappers a test puts there (logging ones around the real programs, or
// stand-ins that fail), the fake docker's state, and engine runs in the temp
// dir.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : bin_(dir_ / "bin"), state_(dir_ / "docker-state"), tmp_(dir_ / "tmp") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    fs::create_directories(tmp_);
  }

  // An executable script in the bin dir.
  void tool(const std::string& name, const std::string& body) {
    const fs::path path = bin_ / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // A wrapper that logs its arguments (one line per call, words joined by
  // "|") to <dir>/<name>.log, then runs the real program.
  void logging_tool(const std::string& name, const std::string& real) {
    tool(
        name,
        "log=" + (dir_ / (name + ".log")).string() +
            "\nfirst=1; for a in \"$@\"; do if [ $first = 1 ]; then printf '%s' \"$a\" >>\"$log\"; "
            "first=0; else printf '|%s' \"$a\" >>\"$log\"; fi; done; echo >>\"$log\"\nexec " +
            real + " \"$@\"\n");
  }

  // The logged calls of a wrapper (empty when it never ran).
  std::vector<std::string> tool_calls(const std::string& name) const {
    const fs::path log = dir_ / (name + ".log");
    if (!fs::exists(log)) return {};
    return split_lines(read_file(log));
  }

  void scenario(const nlohmann::json& value) { write_file(state_ / "scenario.json", value.dump()); }

  // The fake docker's calls, argv only.
  std::vector<std::vector<std::string>> docker_calls() const {
    std::vector<std::vector<std::string>> out;
    const fs::path log = state_ / "calls.log";
    if (!fs::exists(log)) return out;
    for (const auto& line : split_lines(read_file(log))) {
      out.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  nlohmann::json docker_state() const {
    return nlohmann::json::parse(read_file(state_ / "state.json"));
  }

  // The engine in the temp dir with the bin dir and the fakes first on PATH
  // and TMPDIR in the temp dir; `path` replaces the rest of PATH when given.
  EngineRun run(const std::vector<std::string>& words,
                const std::optional<std::string>& path = {}) {
    RunSpec spec;
    spec.cwd = dir_.str();
    spec.env = {{"FAKE_DOCKER_STATE", state_.string()}, {"TMPDIR", tmp_.string()}};
    if (path) spec.env.emplace_back("PATH", *path);
    spec.path_prepend = {bin_.string(), fakes_dir()};
    return run_engine(words, spec);
  }

  // A dir holding links to just the named programs of /usr/bin, for a PATH
  // that lacks everything else.
  std::string path_with_only(const std::vector<std::string>& programs) {
    std::string name = "only";
    for (const auto& p : programs) name += "-" + p;
    const fs::path only = dir_ / name;
    fs::create_directories(only);
    for (const auto& p : programs) fs::create_symlink("/usr/bin/" + p, only / p);
    return only.string();
  }

  TempDir dir_;
  fs::path bin_;
  fs::path state_;
  fs::path tmp_;  // the engine's TMPDIR
};

}  // namespace kelv::testing
