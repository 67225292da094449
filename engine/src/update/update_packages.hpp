// `update verify-package`, `update install-deb` and `update rollback`: a
// checked file, a Debian package installed through `dpkg -i`, a rollback as
// the install of the package the caller names.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The check alone: --path and --sha256 (both required; a blank digest is
// refused, since nothing would have been verified).
Result<std::string> update_verify_package_cmd(const Options& options);

// --path (required), --sha256, --dry-run.
Result<std::string> update_install_deb(const Options& options);

// --deb-path (required), --sha256, --dry-run: the install's result with
// "action" "rollback" and "rollback" true unless it was a dry run.
Result<std::string> update_rollback(const Options& options);

// The install both commands share: check, the .deb extension test, then
// `dpkg -i` unless `dry_run`. Its result object (keys sorted when written).
Result<nlohmann::json> install_deb_package(const std::string& path,
                                           const std::optional<std::string>& sha256, bool dry_run);

}  // namespace kelv
