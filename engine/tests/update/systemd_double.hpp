// The state directory of the systemctl / systemd-run doubles (tests/fakes),
// inside a test's directory: the environment that points them there, and what
// they logged and kept.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace kelv::testing {

struct SystemdDouble {
  explicit SystemdDouble(const fs::path& dir) : state(dir / "systemd") {
    fs::create_directories(state);
  }

  // FAKE_SYSTEMD_STATE set and the doubles first on PATH.
  RunSpec spec() const {
    RunSpec s;
    s.env = {{"FAKE_SYSTEMD_STATE", state.string()}};
    s.path_prepend = {fakes_dir()};
    return s;
  }

  void scenario(const std::string& json) const { write_file(state / "scenario.json", json); }

  // One object per call: prog, argv, pid, ppid, time.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(state / "calls.log")) return out;
    std::istringstream in(read_file(state / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  nlohmann::json kept() const { return nlohmann::json::parse(read_file(state / "state.json")); }

  fs::path state;
};

}  // namespace kelv::testing
