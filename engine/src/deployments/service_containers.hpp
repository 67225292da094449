// The containers of one service of the deployment compose file, found as
// compose made them: compose labels every container with the service
// (com.docker.compose.service) and the files it was given
// (com.docker.compose.project.config_files, comma-separated), whether or not
// the service is still in the file; the generated services also give their
// container the service's name. A container of another file is never taken
// for this one's, even where compose gives both the same project.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

// The compose file as the engine names it to docker compose: absolute
// against the engine's working directory, without "." or doubled slashes,
// and without "..": the folder before one is resolved through its links, as
// the kernel does when the engine reads the file, so that compose (which
// normalises the path it labels, and v2 the path it reads, as text) reads
// and labels the file the engine reads. compose writes it into
// config_files. The path as given when the working directory cannot be
// found; past a name that is no folder (not there, a file), where the
// kernel finds nothing, the ".." go and the path names nothing for compose
// either, however it reads it.
std::string compose_file_argument(const std::string& compose_file);

// Whether the labels are those compose gives a container of `service` made
// from `compose_file` (with or beside other files): an entry of config_files
// names it by the same text, or is the same file (device and inode) by any
// other spelling.
bool made_from_compose_file(const nlohmann::json& labels, const std::string& compose_file,
                            std::string_view service);

// The names of the containers, in any state, that compose made for the
// service from this file. Failure: docker_unavailable.
Result<std::vector<std::string>> compose_labelled_containers(const std::string& compose_file,
                                                             std::string_view service);

// "docker rm -f" of every container compose made for the service from this
// file, the one named as the service among them; a container of that name
// that compose did not make so (another program's docker run, another
// file's) is left alone. Missing ones are fine. Failures: docker_unavailable, docker_rm_failed.
Result<void> remove_service_containers(const std::string& compose_file, std::string_view service);

// The container to read the service by: the one with the service's name
// when compose made it for the service from this file, else the first
// labelled one, with that container's "kelvm.health_path" label;
// none when there is no such container. Failure: docker_unavailable.
struct ServiceContainer {
  std::string name;
  std::optional<std::string> label_health_path;  // its "kelvm.health_path" label
};
Result<std::optional<ServiceContainer>> find_service_container(const std::string& compose_file,
                                                               std::string_view service);

}  // namespace kelv
