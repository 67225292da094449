// Shared by the launcher tests: a fake docker state directory per test, the
// engine run with the fakes first on PATH, and the docker call log.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace kelv::testing {

// A fake docker for one test: its state directory inside the test's temp
// dir, torn down (health servers stopped) at the end.
class FakeDocker {
 public:
  explicit FakeDocker(const TempDir& dir, const std::string& scenario = "{}")
      : state_(dir / "docker-state") {
    fs::create_directories(state_);
    write_file(state_ / "scenario.json", scenario);
  }
  ~FakeDocker() {
    stop_fake_docker_servers(state_);
  }
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  std::string state_dir() const { return state_.string(); }

  RunSpec spec() const {
    RunSpec run;
    run.env.emplace_back("FAKE_DOCKER_STATE", state_.string());
    run.path_prepend.push_back(fakes_dir());
    return run;
  }

  // The argv (words after "docker") of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(state_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  fs::path state_;
};

inline std::vector<std::string> words_after_docker(const nlohmann::json& docker_args) {
  auto words = docker_args.get<std::vector<std::string>>();
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// The data object of a successful run, failing the test otherwise.
inline nlohmann::json ok_data(const EngineRun& run) {
  EXPECT_TRUE(run.ok()) << run.out << run.err;
  return run.data();
}

// The raw data text of the envelope line (keys as printed).
inline std::string data_text(const EngineRun& run) {
  const std::string prefix = "{\"ok\":true,\"version\":\"0.1.0\",\"data\":";
  std::string line = run.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.rfind(prefix, 0) != 0 || line.empty() || line.back() != '}') return "";
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// The values of the --env options of a dry run's docker_args.
inline std::vector<std::string> env_words(const nlohmann::json& data) {
  std::vector<std::string> out;
  const auto args = data.at("docker_args").get<std::vector<std::string>>();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--env") out.push_back(args[i + 1]);
  }
  return out;
}

}  // namespace kelv::testing
