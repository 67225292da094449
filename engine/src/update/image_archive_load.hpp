// `update load-images`: a checked image archive loaded into docker. A ".zst"
// archive is decompressed by `zstd` and streamed into `docker load` through a
// pipe (nothing on disk, nothing in the engine); any other file is given to
// `docker load` as its standard input. Both read the file opened by the check.
#pragma once

#include <string>
#include <string_view>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// --path (required), --sha256, --dry-run.
Result<std::string> update_load_images(const Options& options);

// Whether the archive goes through zstd: its last path component is valid
// UTF-8 and ends in ".zst" (exact lower case).
bool is_zstd_archive(std::string_view path);

}  // namespace kelv
