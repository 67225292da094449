// `update load-images`: a checked image archive loaded into docker. A ".zst"
// archive is decompressed by `zstd` and streamed into `docker load` through a
// pipe (nothing on disk, nothing in the engine); any other file is given to
// `docker load` as its standard input. Both read the file opened by the check,
// under a read lease taken before the digest and held to the end of the load
// (update/archive_lease.hpp): whoever opens the archive for writing meanwhile
// ends the load (image_archive_changed) before any byte of theirs is read.
// zstd and docker end with the engine (SpawnOptions::ends_with_engine).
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
