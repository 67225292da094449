// `update load-images`: a checked image archive loaded into docker. The
// engine reads the archive once and streams it into `docker load`'s standard
// input, through `zstd -dc -` for a ".zst" archive, while `sha256sum` digests
// the same bytes; the end of docker's stream is held back until the digest
// has matched, and on any failure docker is killed before its stream ends,
// so that it loads nothing but verified bytes. zstd, docker and sha256sum
// end with the engine (SpawnOptions::ends_with_engine).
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
