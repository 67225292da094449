/*
 * Asks docker compose for the containers it counts as the service's, reads the labels of each with
 * docker inspect and ends with an error at the first that was not made from the given file. The
 * listing, the inspect and the second listing after a failed inspect are separate docker calls, so
 * a container can vanish between them. One that is gone is passed over, while one whose maker
 * cannot be told counts as a conflict.
 */
#include "deployments/compose_project_guard.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "deployments/compose_file_edit.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/service_containers.hpp"
#include "images/compose_scan.hpp"

namespace kelv {

namespace {

constexpr const char* kProjectConflict = "compose_project_conflict";

// The name is kept without docker's leading slash, for the error text; labels is a JSON object,
// empty when docker gave none, so lookups in it need no type check.
struct ProjectContainer {
  std::string name;
  nlohmann::json labels;
};

// Whether docker still lists a container of that full id.
Result<bool> container_still_listed(const std::string& id) {
  // --no-trunc makes docker print full ids, without which the comparison with the full id below
  // would never match; -a brings in stopped containers, which still exist.
  KELV_TRY(ProcessOutput output,
           run_capture(Command("docker", {"ps", "-a", "-q", "--no-trunc", "--filter", "id=" + id}),
                       "docker_unavailable"));
  if (!output.success()) return true;  // unknown: not gone
  for (const std::string& line : split_lines(utf8_lossy(output.stdout_bytes))) {
    if (trim_unicode(line) == id) return true;
  }
  return false;
}

// The container of that full id as compose listed it; none when it is gone
// meanwhile (or the word answers as another container's name, which a full
// id never is). A read that fails while the container is still there (a
// daemon error) refuses: whose it is cannot be told.
Result<std::optional<ProjectContainer>> inspect_project_container(const std::string& id) {
  KELV_TRY(ProcessOutput output,
           run_capture(Command("docker", {"inspect", "--type", "container", "--format",
                                          "{{.Id}} {{.Name}} {{json .Config.Labels}}", id}),
                       "docker_unavailable"));
  if (!output.success()) {
    // A failed inspect alone does not tell a removed container from a daemon error, so docker ps
    // decides: absent gives none, present or unknown gives the conflict with inspect's own error
    // text.
    KELV_TRY(const bool listed, container_still_listed(id));
    if (!listed) return std::optional<ProjectContainer>();
    return EngineError::make(kProjectConflict, "docker could not read container " + id +
                                                   ", which docker compose counts as the service's, so whether "
                                                   "another compose file made it is unknown: " +
                                                   command_output_text(output.stderr_bytes));
  }
  const std::string text = trim_unicode(utf8_lossy(output.stdout_bytes));
  // Neither id nor name holds a space, so the first two spaces part the fields and the labels'
  // JSON may hold spaces of its own: in `abc /web-1 {}` they are at 3 and 10, the name is the 6
  // characters between and the JSON starts at 11.
  const std::size_t id_end = text.find(' ');
  const std::size_t name_end = id_end == std::string::npos ? std::string::npos : text.find(' ', id_end + 1);
  if (name_end == std::string::npos || !starts_with(text, id + " ")) return std::optional<ProjectContainer>();
  std::string name = text.substr(id_end + 1, name_end - id_end - 1);
  if (starts_with(name, "/")) name.erase(0, 1);
  // Parses without throwing: text that is not JSON gives a discarded value, and a container
  // without labels may give null; neither is an object, so both become an empty one.
  auto labels = nlohmann::json::parse(text.substr(name_end + 1), nullptr, false);
  if (!labels.is_object()) labels = nlohmann::json::object();
  return std::optional<ProjectContainer>(ProjectContainer{std::move(name), std::move(labels)});
}

// Whether the file holds the service as the engine reads it; a file that is
// not there, or that cannot be read, holds none.
bool file_holds_service(const std::string& compose_file, std::string_view service) {
  const auto text = read_compose_text(compose_file);
  if (!text.ok() || !*text) return false;
  const auto services = scan_compose_services(compose_file, **text);
  return services.ok() && std::any_of(services->begin(), services->end(),
                                       [&](const ComposeServiceScan& s) { return s.service == service; });
}

std::string config_files_of(const nlohmann::json& labels) {
  const auto it = labels.find("com.docker.compose.project.config_files");
  if (it == labels.end() || !it->is_string()) return "(no compose file label)";
  return it->get<std::string>();
}

}  // namespace

Result<void> check_compose_acts_on_this_files_containers(const std::string& compose_file, std::string_view service) {
  // -a lists stopped containers too, since compose would also start, recreate or remove those.
  KELV_TRY(ProcessOutput listed, run_compose_raw(compose_file, {"ps", "-a", "-q", std::string(service)}));
  if (!listed.success()) {
    if (!file_holds_service(compose_file, service)) return Ok{};
    return EngineError::make(kProjectConflict,
                             "docker compose could not list the containers of service " + std::string(service) +
                                 " in the project of " + compose_file_argument(compose_file) +
                                 ", so whether another compose file's container would be taken is unknown: " +
                                 command_output_text(listed.stderr_bytes));
  }
  for (const std::string& line : split_lines(utf8_lossy(listed.stdout_bytes))) {
    const std::string id = trim_unicode(line);
    // A service with no containers yields no ids, so the loop ends without a refusal.
    if (id.empty()) continue;
    KELV_TRY(const std::optional<ProjectContainer> container, inspect_project_container(id));
    if (!container || made_from_compose_file(container->labels, compose_file, service)) continue;
    return EngineError::make(kProjectConflict,
                             "container " + container->name + " of service " + std::string(service) +
                                 " was made by docker compose from " + config_files_of(container->labels) +
                                 ", another file of the compose project of " + compose_file_argument(compose_file) +
                                 "; compose would take it over, stop or remove it for this file's service");
  }
  return Ok{};
}

}  // namespace kelv
