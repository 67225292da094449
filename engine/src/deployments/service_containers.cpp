#include "deployments/service_containers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "deployments/compose_project.hpp"
#include "deployments/container_helpers.hpp"

namespace kelv {

namespace {

std::optional<std::string> health_path_label(const nlohmann::json& labels) {
  const auto it = labels.find("kelvm.health_path");
  if (it == labels.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<std::string>> compose_labelled_containers(const std::string& compose_file,
                                                             std::string_view service) {
  std::vector<std::string> names;
  for (const std::string& project : compose_project_names(compose_file)) {
    Command ps("docker", {"ps", "-a", "--filter", "label=com.docker.compose.project=" + project, "--filter",
                          "label=com.docker.compose.service=" + std::string(service), "--format", "{{.Names}}"});
    KELV_TRY(ProcessOutput output, run_capture(ps, "docker_unavailable"));
    // A docker that cannot list (no daemon) finds nothing here; the calls
    // that follow report it.
    if (!output.success()) continue;
    for (const std::string& line : split_lines(utf8_lossy(output.stdout_bytes))) {
      std::string name = trim_unicode(line);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

Result<void> remove_service_containers(const std::string& compose_file, std::string_view service) {
  KELV_CHECK(remove_container(service));
  KELV_TRY(const std::vector<std::string> labelled, compose_labelled_containers(compose_file, service));
  for (const std::string& name : labelled) {
    if (name != service) KELV_CHECK(remove_container(name));
  }
  return Ok{};
}

Result<std::optional<ServiceContainer>> find_service_container(const std::string& compose_file,
                                                               std::string_view service) {
  KELV_TRY(std::optional<nlohmann::json> labels, docker_container_labels(service));
  if (labels) return std::optional<ServiceContainer>(ServiceContainer{std::string(service), health_path_label(*labels)});
  KELV_TRY(const std::vector<std::string> labelled, compose_labelled_containers(compose_file, service));
  for (const std::string& name : labelled) {
    KELV_TRY(labels, docker_container_labels(name));
    if (labels) return std::optional<ServiceContainer>(ServiceContainer{name, health_path_label(*labels)});
  }
  return std::optional<ServiceContainer>();
}

}  // namespace kelv
