// Building local runtime images (kelvmanager/<name>:local) from the runtime
// Dockerfiles under deploy/runtimes, after making their base images present.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

struct LocalBuildOutput {
  std::string stdout_text;
  int exit_code = 0;  // docker build's; -1 for a signal; 1 when the tag is missing afterwards
  std::string stderr_text;
};

// Environment variables passed to docker build as build arguments, in order.
inline constexpr const char* kBuildArgVariables[] = {
    "APT_MIRROR",          "APT_DEBIAN_MIRROR",       "APT_UBUNTU_MIRROR", "PIP_INDEX_URL",
    "PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST",        "PIP_DEFAULT_TIMEOUT", "PIP_RETRIES",
    "CARGO_REGISTRY_INDEX", "CARGO_REGISTRY_PROTOCOL",
};

// Nothing when no build was made (switched off, not a buildable name, no
// Dockerfile found). Errors: `dockerfile_read_failed`, `docker_unavailable`,
// `local_image_build_cycle`, and those of base-image pulls.
Result<std::optional<LocalBuildOutput>> build_local_runtime_image(std::string_view image);

// The <name> of kelvmanager/<name>:local on the default registry, or nothing.
std::optional<std::string> local_runtime_image_name(std::string_view image);

// deploy/runtimes/<name>/Dockerfile from the working directory, else the
// first one found under the working directory or one of its parents.
std::optional<std::filesystem::path> find_runtime_dockerfile(std::string_view name);

// "--build-arg NAME=VALUE" words for the set, non-blank build variables.
std::vector<std::string> local_build_arg_words();

// The base images of FROM lines, ARG defaults and ${VAR} / ${VAR:-default}
// substituted; byte order, no duplicates.
std::vector<std::string> dockerfile_base_images_from_text(std::string_view text);

}  // namespace kelv
