// A test's own fake docker: a state directory in the test's temp dir, the
// scenario written as JSON, the engine run with the fakes first on PATH, and
// the fake's call log read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

class FakeDockerTest : public ::testing::Test {
 protected:
  FakeDockerTest() : state_(dir_ / "docker-state") { fs::create_directories(state_); }

  void scenario(const nlohmann::json& value) { write_file(state_ / "scenario.json", value.dump()); }

  // Runs the engine; variables of the image pipeline that the caller does not
  // set are cleared so that the test's own environment cannot leak in.
  EngineRun run(const std::vector<std::string>& words, Env env = {}, std::optional<std::string> cwd = {}) {
    Env full = {{"FAKE_DOCKER_STATE", state_.string()}};
    for (const char* name : {"KELVMANAGER_IMAGE_MIRROR_AUTO", "kelvManager_IMAGE_MIRROR_AUTO",
                             "KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS",
                             "kelvManager_IMAGE_MIRROR_PROBE_TIMEOUT_SECS", "KELVMANAGER_IMAGE_MIRROR_TABLE_FILE",
                             "KELVMANAGER_LOCAL_RUNTIME_AUTO_BUILD",
                             "kelvManager_LOCAL_RUNTIME_AUTO_BUILD", "APT_MIRROR", "APT_DEBIAN_MIRROR",
                             "APT_UBUNTU_MIRROR", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST",
                             "PIP_DEFAULT_TIMEOUT", "PIP_RETRIES", "CARGO_REGISTRY_INDEX",
                             "CARGO_REGISTRY_PROTOCOL"}) {
      bool given = false;
      for (const auto& [n, v] : env) given = given || n == name;
      if (!given) full.emplace_back(name, "");
    }
    // An empty switch value leaves a switch on and gives the default probe
    // limit, the same as an unset variable.
    for (auto& e : env) full.push_back(std::move(e));
    RunSpec spec;
    spec.env = std::move(full);
    spec.cwd = cwd ? cwd : std::optional<std::string>(dir_.str());
    spec.path_prepend = {fakes_dir()};
    spec.time_limit = time_limit_;
    spec.launcher = launcher_;
    return run_engine(words, spec);
  }

  // A program (the engine, or one that runs it) with its words, for a test
  // that starts and watches it itself: this test's docker state, the fakes
  // first on PATH, the test's directory as working directory.
  Command engine_command(std::vector<std::string> words, Env env) const {
    const char* path = std::getenv("PATH");
    Command command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    command.cwd = dir_.str();
    command.extra_env = {{"FAKE_DOCKER_STATE", state_.string()},
                         {"PATH", fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
    for (auto& e : env) command.extra_env.push_back(std::move(e));
    return command;
  }

  // Every call of the fake, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    const fs::path log = state_ / "calls.log";
    if (!fs::exists(log)) return out;
    for (const auto& line : split_lines(read_file(log))) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The argv words of the calls, each joined by one blank.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      std::string line;
      for (const auto& word : call["argv"]) {
        if (!line.empty()) line.push_back(' ');
        line += word.get<std::string>();
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // A mirror table file of `count` made-up hosts for the engine's benchmark
  // and test hook, tiered as a full default-registry group (three of tier 1,
  // five of tier 2, the rest 3). Returns the hosts in table order.
  std::vector<std::string> write_mirror_table(const fs::path& path, int count) const {
    std::vector<std::string> hosts;
    std::string text = "# made-up mirrors, answered by the fake docker\n";
    for (int i = 1; i <= count; ++i) {
      const std::string host = "mirror-" + std::to_string(i) + ".test.invalid";
      const int tier = i <= 3 ? 1 : (i <= 8 ? 2 : 3);
      text += host + " " + std::to_string(tier) + " test mirror " + std::to_string(i) + "\n";
      hosts.push_back(host);
    }
    write_file(path, text);
    return hosts;
  }

  static std::vector<std::string> lines_of(const std::string& text) { return split_lines(text); }

  static bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : split_lines(text)) {
      if (l == line) return true;
    }
    return false;
  }

  static std::size_t count_prefix(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : split_lines(text)) n += starts_with(l, prefix) ? 1 : 0;
    return n;
  }

  TempDir dir_;
  fs::path state_;
  // The engine is killed at this limit, when one is set.
  std::optional<std::chrono::milliseconds> time_limit_;
  // Words run in front of the engine (RunSpec::launcher), when set.
  std::vector<std::string> launcher_;
};

}  // namespace kelv::testing
