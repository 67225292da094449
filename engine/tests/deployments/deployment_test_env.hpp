// A deployment under test: its own temp directory with a real state database
// made from the backend schema, a compose file, and the docker test double's
// state directory; runs `kelv-engine deployment ...` against them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

// The docker call by which the engine lists the containers compose labelled
// as the service's, of any file, as call_lines shows it.
inline std::string labelled_ps_line(const std::string& service = "kelvm-dep-1") {
  return "ps -a --filter label=com.docker.compose.service=" + service + " --format {{.Names}}";
}

// compose's listing of its project's containers of the service, which the
// engine reads before it hands compose the service, as call_lines shows it.
inline std::string project_ps_line(const std::string& service = "kelvm-dep-1") {
  return "compose -f F ps -a -q " + service;
}

// The beginning of docker's read of one container that listing gave, by its
// full id.
inline constexpr const char* kListedContainerRead =
    "inspect --type container --format {{.Id}} {{.Name}} {{json .Config.Labels}} ";

class DeploymentEnv {
 public:
  DeploymentEnv() : db_(TestDb::create(dir_ / "state.db")) {
    std::filesystem::create_directories(docker_state());
    port_ = unused_local_port();
  }
  ~DeploymentEnv() { stop_fake_servers(); }
  DeploymentEnv(const DeploymentEnv&) = delete;
  DeploymentEnv& operator=(const DeploymentEnv&) = delete;

  const TempDir& dir() const { return dir_; }
  TestDb& db() { return db_; }
  int port() const { return port_; }
  std::string docker_state() const { return (dir_ / "docker-state").string(); }
  std::string compose_path() const { return (dir_ / "compose.yaml").string(); }

  // The row "dep-1" with service "kelvm-dep-1" on this env's port.
  void insert_row(DeploymentFixture row) {
    if (row.host_port == SqlValue(18001)) row.host_port = port_;
    db_.insert_deployment(row);
  }

  // A compose file with the one service publishing this env's port.
  void write_compose(const std::string& service = "kelvm-dep-1",
                     const std::string& image = "vllm/vllm-openai:v0.8.5") {
    std::string text = "services:\n  " + service + ":\n";
    if (!image.empty()) text += "    image: " + image + "\n";
    text += "    container_name: " + service + "\n    ports:\n      - \"127.0.0.1:" + std::to_string(port_) +
            ":8000\"\n";
    write_file(compose_path(), text);
  }

  // The scenario of the docker double; the row's status is recorded on every call.
  void write_scenario(nlohmann::json scenario) {
    if (!scenario.contains("record_db_status")) {
      scenario["record_db_status"] = {{"db", db_.str()}, {"table", "deployments"}, {"id", "dep-1"}};
    }
    write_file(std::filesystem::path(docker_state()) / "scenario.json", scenario.dump());
  }

  std::vector<std::string> words(const std::string& verb, std::vector<std::string> extra = {}) const {
    std::vector<std::string> w = {"deployment", verb, "--db-path", db_.str(), "--deployment-id", "dep-1",
                                  "--compose-file", compose_path()};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }

  RunSpec spec() const {
    RunSpec s;
    s.env = {{"FAKE_DOCKER_STATE", docker_state()}, {"KELVMANAGER_IMAGE_MIRROR_AUTO", "0"}};
    s.cwd = dir_.str();
    s.path_prepend = {fakes_dir()};
    return s;
  }

  // The docker double for a child started by hand (first on the search path,
  // this env's state directory).
  std::vector<std::pair<std::string, std::string>> fake_docker_env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", fakes_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"FAKE_DOCKER_STATE", docker_state()}};
  }

  // A search path on which no docker can be found.
  RunSpec spec_without_docker() const {
    RunSpec s = spec();
    std::filesystem::create_directories(dir_ / "empty-bin");
    s.path_prepend.clear();
    s.env.emplace_back("PATH", (dir_ / "empty-bin").string());
    return s;
  }

  EngineRun run(const std::string& verb, std::vector<std::string> extra = {}) const {
    return run_engine(words(verb, std::move(extra)), spec());
  }

  // The docker double's call log: one object per call.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    auto path = std::filesystem::path(docker_state()) / "calls.log";
    if (!std::filesystem::exists(path)) return out;
    std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // The compose project of this env's compose file, as compose names it: the
  // folder's base name in lower case without other characters than a-z,
  // 0-9, "-" and "_".
  std::string compose_project() const {
    std::string project;
    for (char c : dir_.path().filename().string()) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_') {
        project.push_back(lower);
      }
    }
    return project;
  }

  // The labels compose gives the service's container made from this env's
  // compose file.
  nlohmann::json compose_labels(const std::string& service = "kelvm-dep-1") const {
    return {{"com.docker.compose.project", compose_project()},
            {"com.docker.compose.project.config_files", compose_path()},
            {"com.docker.compose.project.working_dir", dir_.str()},
            {"com.docker.compose.service", service},
            {"com.docker.compose.container-number", "1"},
            {"com.docker.compose.oneoff", "False"}};
  }

  // A container of the docker double's scenario that compose made for the
  // service from this env's compose file, going through `states`.
  nlohmann::json composed(const nlohmann::json& states, const std::string& service = "kelvm-dep-1") const {
    return {{"states", states}, {"labels", compose_labels(service)}};
  }

  // The calls' words joined by spaces, with the compose file path shown as F.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> lines;
    for (const auto& call : calls()) {
      std::string line;
      for (const auto& word : call["argv"]) {
        if (!line.empty()) line.push_back(' ');
        std::string w = word.get<std::string>();
        line += w == compose_path() ? "F" : w;
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Whether the docker double holds a container of that name (in any state).
  bool has_container(const std::string& name) const {
    auto path = std::filesystem::path(docker_state()) / "state.json";
    if (!std::filesystem::exists(path)) return false;
    const auto state = nlohmann::json::parse(read_file(path));
    return state.contains("containers") && state["containers"].contains(name);
  }

  std::string status() { return db_.column("deployments", "status", "dep-1").bytes; }
  SqlValue error_message() { return db_.column("deployments", "error_message", "dep-1"); }

  void stop_fake_servers() const {
    stop_fake_docker_servers(docker_state());
  }

 private:
  TempDir dir_;
  TestDb db_;
  int port_ = 0;
};

// The docker double first on this process's PATH, its state directory that
// of `env`, for a command run in this process; restored at the end.
inline ScopedEnv fake_docker_for(const DeploymentEnv& env) {
  const char* path = std::getenv("PATH");
  return ScopedEnv({{"PATH", fakes_dir() + ":" + (path != nullptr ? path : "")},
                    {"FAKE_DOCKER_STATE", env.docker_state()},
                    {"KELVMANAGER_IMAGE_MIRROR_AUTO", "0"}});
}

// The image of the generated service, and a fake docker that has it and
// whose container runs and answers its health probe.
inline constexpr const char* kImage = "vllm/vllm-openai:v0.8.5";

inline nlohmann::json healthy_scenario() {
  return {{"images", {kImage}},
          {"compose", {{"services", {{"kelvm-dep-1", {{"states", {"running"}}, {"http", {{"status", 200}}}}}}}}}};
}

}  // namespace kelv::testing
