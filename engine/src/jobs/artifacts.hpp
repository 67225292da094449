// Job artifacts: files stored as <artifact root>/<job id>/<file name>, kept
// inside the root, written atomically (temporary file, fsync, rename), and the
// `artifact write` / `artifact inspect` commands.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

struct ArtifactPaths {
  std::string job_dir;    // root joined with the job id, not normalised
  std::string file_path;  // job directory joined with the file name
};

// Checks the names and joins the paths; touches no file. The job id is one
// or more normal relative components, the file name exactly one.
// Errors: invalid_artifact_root, invalid_job_id, invalid_filename.
Result<ArtifactPaths> safe_artifact_path(std::string_view artifact_root, std::string_view job_id,
                                         std::string_view file_name);

// Stores `bytes` as the artifact and returns its descriptor (a JSON object
// with content_type, filename, job_id, path, relative_path, size_bytes). An
// empty `content_type` is derived from the file name. A reader of the final
// path sees the previous file or the new one, never a partial one.
Result<nlohmann::json> write_artifact_bytes(std::string_view artifact_root, std::string_view job_id,
                                            std::string_view file_name, std::string_view bytes,
                                            std::string_view content_type);

// By suffix, letter case ignored: .wav, .mp3, .ogg, .json; else
// "application/octet-stream".
std::string content_type_for_filename(std::string_view file_name);
// By containment, letter case ignored: json -> result.json, audio/wav or
// audio/x-wav -> output.wav, audio/mpeg or audio/mp3 -> output.mp3,
// audio/ogg -> output.ogg; else output.bin.
std::string default_output_filename(std::string_view content_type);

// artifact write: the bytes come from standard input, read to its end.
Result<std::string> artifact_write(const Options& options);
// The same, reading the bytes from `input_fd`.
Result<std::string> artifact_write_from(const Options& options, int input_fd);
// artifact inspect: facts about the entry at the file path (not followed when
// it is a symbolic link); a missing entry is data ("exists" false).
Result<std::string> artifact_inspect(const Options& options);

}  // namespace kelv
