// `update load-images`: a checked image archive loaded into docker. The
// archive is read once (by the engine, or without a digest by zstd itself
// for a ".zst" archive) and streams into `docker load`'s standard input,
// through `zstd -dc -` for a ".zst" archive and through `gzip -dc`,
// `bzip2 -dc`, `xz -dc` or `zstd -dc -` for any other whose first bytes are
// such a compressed stream (so docker always gets a tar the engine follows),
// while `sha256sum` digests the same bytes; the end of the tar in docker's stream (its end-of-archive
// block, after which docker load needs nothing more) and the end of the
// stream are held back until the digest has matched, and on any failure
// docker is killed before it has either, so that it loads nothing but
// verified bytes. Whatever else fails before the digest is judged, an
// archive whose digest does not match is answered as sha256_mismatch, as
// when the digest is taken first: sha256sum then reads the opened archive
// once more, alone, docker already dead. A decoder for an archive under a plain
// name that cannot be started is named with the Debian package that brings
// it. The decoder, docker and sha256sum end with the engine
// (SpawnOptions::ends_with_engine). docker's stream is followed as a tar by
// update/tar_follower.hpp.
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
