// A compose file as the double reads it: line by line, the services' image,
// container_name, build, ports and labels, and the project name compose v2 gives it.
#pragma once

#include "pyjson.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_docker {

struct ComposeService {
  std::optional<std::string> image;
  std::optional<std::string> container_name;
  std::vector<std::string> ports;
  bool build = false;
  Json labels = Json::object();
};

using ComposeServices = std::vector<std::pair<std::string, ComposeService>>;

// The file's text (line ends as Python reads text: \r\n and \r become \n);
// throws Exit 1 "open PATH: ..." when it cannot be read.
std::string read_compose(const std::string& path);
ComposeServices compose_services(const std::string& text);
const ComposeService* find_service(const ComposeServices& services, const std::string& name);
// COMPOSE_PROJECT_NAME, else the top-level name:, else the base name of the
// file's folder; lower-cased, only a-z 0-9 _ - kept, no leading _ or -.
std::string compose_project_name(const std::string& path, const std::string& text);
// The host port of a ports entry ("8001:8000", "127.0.0.1:8001:8000/tcp"), 0 when none.
int host_port_from_mapping(const std::string& mapping);
// A scalar as the file writes it: stripped, without a " #" comment and quotes.
std::string clean(const std::string& v);

}  // namespace fake_docker
