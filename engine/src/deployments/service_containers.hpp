// The containers of one service of the deployment compose file, found as
// compose finds them: by the labels compose gives every container it makes
// (the file's project and the service), whether or not the service is still
// in the file, and also by the service's name, which the generated services
// give their container.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

// The names of the containers, in any state, labelled
// com.docker.compose.project=<a project name compose derives for the file>
// and com.docker.compose.service=<service>. Failure: docker_unavailable.
Result<std::vector<std::string>> compose_labelled_containers(const std::string& compose_file,
                                                             std::string_view service);

// "docker rm -f" of the container named as the service and of every
// labelled one; missing ones are fine. Failures: docker_unavailable,
// docker_rm_failed.
Result<void> remove_service_containers(const std::string& compose_file, std::string_view service);

// The name to read the service's container by: the service's own when a
// container has it, else the first labelled one, with that container's
// "kelvm.health_path" label; none when there is no container. Failure:
// docker_unavailable.
struct ServiceContainer {
  std::string name;
  std::optional<std::string> label_health_path;  // its "kelvm.health_path" label
};
Result<std::optional<ServiceContainer>> find_service_container(const std::string& compose_file,
                                                               std::string_view service);

}  // namespace kelv
