// Values that end up as words of a docker command line. A value beginning
// with "-" would be read by docker as an option, and a name of a
// "NAME=VALUE" word holding "=" as another name, so they are refused before
// docker runs.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

// Codes used for the refusals.
inline constexpr std::string_view kInvalidImage = "invalid_image";
inline constexpr std::string_view kInvalidContainerName = "invalid_container_name";
inline constexpr std::string_view kInvalidNetwork = "invalid_network";
inline constexpr std::string_view kInvalidComposeService = "invalid_compose_service";
inline constexpr std::string_view kInvalidEnvironmentName = "invalid_environment_name";
inline constexpr std::string_view kInvalidLabelName = "invalid_label_name";

// Fails with `code` and "<what> must not begin with \"-\": <value>" when the
// value begins with "-"; every other value passes unchanged.
Result<void> refuse_option_like(std::string_view value, std::string_view code, std::string_view what);

// The names of a map given to docker as "NAME=VALUE" words (environment
// variables, labels): docker splits such a word at its first "=", so a name
// holding one would set the variable or label named by what comes before
// it, a fixed one of the engine's among them, and an empty one names
// nothing. Either fails with `code` naming it ("<what> name must not be
// empty" / "<what> name must not hold \"=\": NAME"); a value that is not an
// object has no names and passes.
Result<void> check_assignment_names(const nlohmann::json& map, std::string_view code, std::string_view what);

inline Result<void> check_environment_names(const nlohmann::json& map) {
  return check_assignment_names(map, kInvalidEnvironmentName, "environment variable");
}
inline Result<void> check_label_names(const nlohmann::json& map) {
  return check_assignment_names(map, kInvalidLabelName, "label");
}

inline Result<void> check_image_word(std::string_view image) {
  return refuse_option_like(image, kInvalidImage, "image");
}
inline Result<void> check_container_name_word(std::string_view name) {
  return refuse_option_like(name, kInvalidContainerName, "container name");
}
inline Result<void> check_network_word(std::string_view network) {
  return refuse_option_like(network, kInvalidNetwork, "network");
}
inline Result<void> check_compose_service_word(std::string_view service) {
  return refuse_option_like(service, kInvalidComposeService, "compose service");
}

}  // namespace kelv
