// What the engine reads of a compose file's services, read as compose's
// reader reads the file: each service's image, its build section and the
// Dockerfile that build uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv {

struct ComposeServiceScan {
  std::string service;
  // The service's "image" (merge keys applied) when it is a scalar that is
  // neither null nor empty.
  std::optional<std::string> image;
  // Whether the service has a "build" key, whatever its value.
  bool build = false;
  // With a build: the compose file's folder ("." when the path has none) /
  // the context ("build: dir" or its "context", else ".") / the
  // "dockerfile" (else "Dockerfile"), joined as paths (an absolute part
  // replaces what precedes it).
  std::string dockerfile;
};

// The services of the text's first document in file order. A text that
// compose's reader refuses is a file the engine cannot read:
// compose_read_failed, never a guess.
Result<std::vector<ComposeServiceScan>> scan_compose_services(const std::string& compose_file,
                                                              std::string_view text);

// The service's image in the file; nothing when the file cannot be read or
// the service has none.
std::optional<std::string> compose_service_image(const std::string& compose_file,
                                                 std::string_view service);

}  // namespace kelv
