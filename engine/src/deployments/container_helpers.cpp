#include "deployments/container_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::string_view kDockerUnavailable = "docker_unavailable";

Result<ProcessOutput> run_docker(std::vector<std::string> args) {
  return run_capture(Command("docker", std::move(args)), kDockerUnavailable);
}

// `docker inspect` of the container of exactly that name, `format` after its
// name: a word that names no container is, to a plain inspect, an image or
// the beginning of another container's id, so only a container whose own
// name it is answers. The text `format` gave; none when no container has
// that name.
Result<std::optional<std::string>> inspect_named_container(std::string_view name, const std::string& format) {
  KELV_TRY(ProcessOutput output,
           run_docker({"inspect", std::string(name), "--format", "{{.Name}} " + format, "--type", "container"}));
  if (!output.success()) return std::optional<std::string>();
  const std::string text = utf8_lossy(output.stdout_bytes);
  const std::string own = "/" + std::string(name) + " ";
  if (!starts_with(text, own)) return std::optional<std::string>();
  return std::optional<std::string>(text.substr(own.size()));
}

}  // namespace

Result<void> check_model_host_path(std::string_view path) {
  if (path.find(':') == std::string_view::npos) return Ok{};
  return EngineError::make("invalid_model_path",
                           "model host path must not contain \":\" (docker would end the volume's host path "
                           "there): " + std::string(path));
}

Result<void> run_docker_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EngineError::make("missing_docker_command", "docker command is empty");
  Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  KELV_TRY(ProcessOutput output, run_capture(command, kDockerUnavailable));
  if (output.success()) return Ok{};
  std::string text = command_output_text(output.stderr_bytes);
  if (text.empty()) text = command_output_text(output.stdout_bytes);
  return EngineError::make("docker_run_failed", "docker run failed: " + text);
}

Result<void> maybe_replace_container(std::string_view name, bool replace) {
  if (!replace) return Ok{};
  return remove_container(name);
}

Result<void> remove_container(std::string_view name) {
  KELV_TRY(ProcessOutput output, run_docker({"rm", "-f", std::string(name)}));
  if (output.success()) return Ok{};
  std::string stderr_text = command_output_text(output.stderr_bytes);
  if (contains(stderr_text, "No such container")) return Ok{};
  return EngineError::make("docker_rm_failed",
                           "docker rm -f " + std::string(name) + " failed: " + stderr_text);
}

Result<std::string> docker_container_state(std::string_view name) {
  KELV_TRY(const std::optional<std::string> state, inspect_named_container(name, "{{.State.Status}}"));
  if (!state) return std::string();
  return trim_unicode(command_output_text(*state));
}

Result<std::optional<NamedContainer>> docker_named_container(std::string_view name) {
  KELV_TRY(const std::optional<std::string> text, inspect_named_container(name, "{{.Id}} {{json .Config.Labels}}"));
  if (!text) return std::optional<NamedContainer>();
  const std::size_t id_end = text->find(' ');
  if (id_end == std::string::npos) return std::optional<NamedContainer>();
  auto labels = nlohmann::json::parse(text->substr(id_end + 1), nullptr, false);
  if (!labels.is_object()) labels = nlohmann::json::object();
  return std::optional<NamedContainer>(NamedContainer{text->substr(0, id_end), std::move(labels)});
}

Result<std::optional<nlohmann::json>> docker_container_labels(std::string_view name) {
  KELV_TRY(std::optional<NamedContainer> container, docker_named_container(name));
  if (!container) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(container->labels));
}

namespace {

// One reading of a container: its state word, when it last started and how
// often docker restarted it, taken from one inspect call so that the three
// belong together.
struct RunMark {
  std::string status;
  std::string started_at;
  std::string restart_count;
  bool operator==(const RunMark&) const = default;
};

Result<RunMark> read_run_mark(std::string_view name) {
  KELV_TRY(const std::optional<std::string> text,
           inspect_named_container(name, "{{.State.Status}} {{.State.StartedAt}} {{.RestartCount}}"));
  if (!text) return RunMark{};
  const std::vector<std::string> words = split(command_output_text(*text), ' ');
  if (words.size() != 3) return RunMark{};
  return RunMark{words[0], words[1], words[2]};
}

}  // namespace

Result<bool> wait_for_container_running(std::string_view name, std::uint64_t timeout_secs) {
  using Clock = std::chrono::steady_clock;
  // Clamp so that a huge limit cannot overflow the clock.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 100ULL * 365 * 24 * 3600));
  const auto deadline = Clock::now() + limit;
  // A container that keeps crashing under a restart policy is seen "running"
  // for a moment after each start. It counts as running only when two reads
  // in a row, one poll apart, both find it running from the same start.
  std::optional<RunMark> previous;
  for (;;) {
    KELV_TRY(RunMark mark, read_run_mark(name));
    if (mark.status == "running") {
      if (previous && *previous == mark) return true;
      previous = std::move(mark);
    } else {
      previous.reset();
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace kelv
