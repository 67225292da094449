// The backend service's environment file: the platform version is recorded
// there as one NAME=value line, the file replaced whole (temporary file beside
// it, synced, renamed, directory synced).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

inline constexpr std::string_view kServiceEnvFile = "/etc/kelvmanager/kelvmanager.env";
inline constexpr std::string_view kPlatformVersionKey = "kelvManager_PLATFORM_VERSION";

// Whether `text` may be written as the platform version: one or more of the
// characters of a package version (ASCII letters, digits and . _ + ~ : -).
// Anything else could add a line or a continuation to the service's
// environment.
bool is_platform_version_text(std::string_view text);
// The refusal of a version that fails the test above (bundle_version_invalid).
EngineError platform_version_invalid();

// Sets kelvManager_PLATFORM_VERSION=<value> in the service environment file:
// every assignment line of the key is replaced in place, or one is appended;
// all other lines are kept. The new file keeps the old one's permission bits,
// owner and group. Errors: bundle_version_invalid, env_read_failed,
// env_chmod_failed, env_write_failed, env_replace_failed; the old file is left
// whole on each of them but a failed directory sync.
Result<void> update_env_value(std::string_view value);

// The same on another file (the tests' stand-in for the fixed path).
Result<void> update_env_value_at(const std::string& path, std::string_view value);

// The new content for the old one (lines split at "\n", "\r" before it
// dropped): matching lines replaced by the key line, else the key line
// appended; always ends with one "\n".
std::string env_content_with_value(std::string_view old_content, std::string_view value);

}  // namespace kelv
