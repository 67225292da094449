// update install-bundle: a platform bundle (tar.gz) checked, listed, unpacked
// into a private directory, its manifest read, and each payload directory it
// carries copied onto its fixed place on the host with rsync; then the units
// reloaded when unit files were copied and the platform version recorded.
#pragma once

#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// --path (required), --sha256, --dry-run. A dry run checks, lists and unpacks
// the bundle and reports the planned copies; nothing on the host changes.
// Nothing is undone after a failure: rows copied before it stay copied.
// A row whose host directories (the target, those it writes into or removes,
// and the directories and links on the way to them) another user could
// change fails `bundle_copy_failed` before its rsync runs.
Result<std::string> update_install_bundle(const Options& options);

}  // namespace kelv
