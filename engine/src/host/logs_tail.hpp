// `logs tail`: the last part of a file, typically a log. A file that cannot be
// opened is data ("missing" true), not an error.
#pragma once

#include <cstdint>
#include <string>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The byte limit of --kb: 32768 when absent or unparsable, 1024 for 0, else
// min(n, 4096) KiB.
std::uint64_t tail_byte_limit(const Options& options);

// --file (required), --kb. {"path","tail","bytes"} (+ "missing" when the file
// cannot be opened). Errors: missing_file, tail_seek_failed, tail_read_failed.
Result<std::string> logs_tail_command(const Options& options);

}  // namespace kelv
