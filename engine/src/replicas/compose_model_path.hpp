// The host directory that a deployment's compose service mounts at "/model",
// read from the deployment compose file by a small line scanner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// Only the short volume syntax ("- /host/dir:/model[:ro]") of a service
// under a block-style top-level "services:" map is understood. The first
// entry of the service whose text holds ":/model" wins (so ":/models" and
// ":/model:ro" match too). Nothing when the file cannot be read as UTF-8
// text, the service has no such entry, or the entry's host part is empty.
std::optional<std::string> compose_text_model_host_path(std::string_view text,
                                                        std::string_view service);
std::optional<std::string> compose_service_model_host_path(const std::string& compose_file,
                                                           std::string_view service);

}  // namespace kelv
