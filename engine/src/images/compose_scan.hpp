// Reading compose files as a YAML reader does: service images,
// build services and the Dockerfiles their builds use.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv {

// (service, image) for every "image:" key of a service's own (not one of a
// mapping nested in it, such as an environment variable), in file order; the
// value without its comment and quotes.
std::vector<std::pair<std::string, std::string>> compose_service_images_from_text(std::string_view text);

// The first non-empty image of the service's own "image:" keys in the file;
// nothing when the file cannot be read or the service has none.
std::optional<std::string> compose_service_image(const std::string& compose_file, std::string_view service);

// The images of services that have a build section of their own.
std::set<std::string> compose_build_service_images(std::string_view text,
                                                   const std::map<std::string, std::string>& service_images);

// The services that have a build section, whether or not they name an image.
std::set<std::string> compose_build_services(std::string_view text);

// base dir / context / dockerfile of every build service, sorted, unique.
std::vector<std::string> compose_build_dockerfiles_from_text(const std::string& compose_file,
                                                             std::string_view text);

}  // namespace kelv
