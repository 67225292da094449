#include "deployments/service_containers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"
#include "deployments/container_helpers.hpp"

namespace kelv {

namespace {

constexpr const char* kServiceLabel = "com.docker.compose.service";
constexpr const char* kConfigFilesLabel = "com.docker.compose.project.config_files";
constexpr const char* kProjectLabel = "com.docker.compose.project";

std::optional<std::string> text_label(const nlohmann::json& labels, const char* key) {
  const auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether `list` (compose's files joined by ",") holds `file` as one of its
// entries; a path that itself holds a comma is matched as a whole run.
bool lists_file(std::string_view list, std::string_view file) {
  for (std::size_t at = list.find(file); at != std::string_view::npos; at = list.find(file, at + 1)) {
    const std::size_t end = at + file.size();
    if ((at == 0 || list[at - 1] == ',') && (end == list.size() || list[end] == ',')) return true;
  }
  return false;
}

// A container with the service's name is the service's unless compose made
// it for another file or service; one that compose did not make (docker run,
// docker create) goes by its name as before.
bool named_container_is_the_services(const nlohmann::json& labels, const std::string& compose_file,
                                     std::string_view service) {
  if (!labels.contains(kProjectLabel) && !labels.contains(kServiceLabel)) return true;
  return made_from_compose_file(labels, compose_file, service);
}

}  // namespace

std::string compose_file_argument(const std::string& compose_file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(compose_file), ec);
  if (ec) return compose_file;
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool made_from_compose_file(const nlohmann::json& labels, const std::string& compose_file,
                            std::string_view service) {
  const auto labelled_service = text_label(labels, kServiceLabel);
  const auto files = text_label(labels, kConfigFilesLabel);
  return labelled_service && *labelled_service == service && files &&
         lists_file(*files, compose_file_argument(compose_file));
}

namespace {

struct LabelledContainer {
  std::string name;
  nlohmann::json labels;
};

// Every compose project's containers of that service name, and of those the
// ones made from this file, with their labels. One gone meanwhile is
// nobody's.
Result<std::vector<LabelledContainer>> labelled_containers(const std::string& compose_file, std::string_view service) {
  Command ps("docker", {"ps", "-a", "--filter", std::string("label=") + kServiceLabel + "=" + std::string(service),
                        "--format", "{{.Names}}"});
  KELV_TRY(ProcessOutput output, run_capture(ps, "docker_unavailable"));
  std::vector<LabelledContainer> found;
  // A docker that cannot list (no daemon) finds nothing here; the calls
  // that follow report it.
  if (!output.success()) return found;
  for (const std::string& line : split_lines(utf8_lossy(output.stdout_bytes))) {
    std::string name = trim_unicode(line);
    if (name.empty() || std::any_of(found.begin(), found.end(), [&](const auto& c) { return c.name == name; })) {
      continue;
    }
    KELV_TRY(std::optional<nlohmann::json> labels, docker_container_labels(name));
    if (labels && made_from_compose_file(*labels, compose_file, service)) {
      found.push_back({std::move(name), std::move(*labels)});
    }
  }
  return found;
}

}  // namespace

Result<std::vector<std::string>> compose_labelled_containers(const std::string& compose_file,
                                                             std::string_view service) {
  KELV_TRY(const std::vector<LabelledContainer> found, labelled_containers(compose_file, service));
  std::vector<std::string> names;
  for (const LabelledContainer& c : found) names.push_back(c.name);
  return names;
}

Result<void> remove_service_containers(const std::string& compose_file, std::string_view service) {
  // By the id read with the name: docker's rm, too, takes a word that names
  // no container (this one gone meanwhile) for the beginning of an id.
  KELV_TRY(const std::optional<NamedContainer> named, docker_named_container(service));
  if (named && named_container_is_the_services(named->labels, compose_file, service)) {
    KELV_CHECK(remove_container(named->id));
  }
  KELV_TRY(const std::vector<std::string> labelled, compose_labelled_containers(compose_file, service));
  for (const std::string& name : labelled) {
    if (name != service) KELV_CHECK(remove_container(name));
  }
  return Ok{};
}

Result<std::optional<ServiceContainer>> find_service_container(const std::string& compose_file,
                                                               std::string_view service) {
  KELV_TRY(const std::optional<NamedContainer> named, docker_named_container(service));
  if (named && named_container_is_the_services(named->labels, compose_file, service)) {
    return std::optional<ServiceContainer>(
        ServiceContainer{std::string(service), text_label(named->labels, "kelvm.health_path")});
  }
  KELV_TRY(const std::vector<LabelledContainer> found, labelled_containers(compose_file, service));
  if (found.empty()) return std::optional<ServiceContainer>();
  return std::optional<ServiceContainer>(
      ServiceContainer{found.front().name, text_label(found.front().labels, "kelvm.health_path")});
}

}  // namespace kelv
