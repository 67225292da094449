// Values that end up as words of a docker command line. A value beginning
// with "-" would be read by docker as an option, so it is refused before
// docker runs.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace kelv {

// Codes used for the refusals.
inline constexpr std::string_view kInvalidImage = "invalid_image";
inline constexpr std::string_view kInvalidContainerName = "invalid_container_name";
inline constexpr std::string_view kInvalidNetwork = "invalid_network";
inline constexpr std::string_view kInvalidComposeService = "invalid_compose_service";

// Fails with `code` and "<what> must not begin with \"-\": <value>" when the
// value begins with "-"; every other value passes unchanged.
Result<void> refuse_option_like(std::string_view value, std::string_view code, std::string_view what);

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
