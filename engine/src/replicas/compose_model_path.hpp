// The host directory that a deployment's compose service mounts at "/model",
// read from the deployment compose file as compose's reader reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// The service's "volumes" list (compose's merge keys applied, as the image
// scans apply them) is read in order; the first entry that mounts something
// at exactly "/model" wins: a short entry "SOURCE:/model" with options after
// a further ":" allowed ("SOURCE:/model:ro"), or a long one of type "bind" or
// "volume" with a "source" and "target: /model". The source is given as
// written: a relative host path or a named volume is not resolved. An entry
// mounting "/models" or "/model/sub" is not a match, nor one without a
// source. Nothing when the file cannot be read as UTF-8 text or compose's
// reader refuses it (no guess from its lines), the service has no such
// entry, or the source is empty.
std::optional<std::string> compose_text_model_host_path(std::string_view text,
                                                        std::string_view service);
std::optional<std::string> compose_service_model_host_path(const std::string& compose_file,
                                                           std::string_view service);

}  // namespace kelv
