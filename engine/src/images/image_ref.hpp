// Image references: taking a reference apart, telling local runtime images
// from published ones, asking docker whether an image is present, and the
// on/off rule of the image pipeline's environment switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The registry docker assumes for a reference without a registry part.
inline constexpr std::string_view kDefaultRegistry = "docker.io";

struct ImageRef {
  std::string registry;    // host (with port when given), or kDefaultRegistry
  std::string repository;  // without tag; "library/" added for single names on the default registry
  std::string tag;         // "latest" when none is given

  bool operator==(const ImageRef&) const = default;
};

// Fails with `invalid_image` (empty text, empty repository, empty repository
// or tag) or `unsupported_image_digest` (a reference holding "@").
Result<ImageRef> parse_image_ref(std::string_view image);

// "registry/repository:tag" of a parsed reference.
std::string image_ref_text(const ImageRef& ref);

// True when the trimmed text ends with ":local" or begins with "localhost/"
// or "localhost:". Case-sensitive; the text need not parse.
bool is_local_runtime_image(std::string_view image);

// Runs "docker image inspect IMAGE"; true exactly on a normal exit with 0.
// Docker that cannot be started gives `docker_unavailable`; an image word
// that begins with "-" is refused with `invalid_image`.
Result<bool> docker_image_exists_locally(std::string_view image);

// The value of an environment variable that also has a mixed-case twin: the
// upper-case variable when it is set and valid UTF-8, else the twin under the
// same condition, else nothing.
std::optional<std::string> env_twin_value(const char* upper_name, const char* mixed_name);

// On unless the value (upper-case variable first, then the twin), trimmed and
// lower-cased, is exactly "0", "no", "off" or "false".
bool env_switch_enabled(const char* upper_name, const char* mixed_name);

}  // namespace kelv
