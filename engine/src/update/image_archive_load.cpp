#include "update/image_archive_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/pipe_drain.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "update/package_verification.hpp"

namespace kelv {

namespace {

EngineError docker_load_failed(const ProcessOutput& docker) {
  return EngineError::make("docker_load_failed", command_output_text(docker.stderr_bytes));
}

// zstd -dc <path> | docker load. zstd's standard error is read while docker
// runs: left unread, a zstd with much to say would block on it and never
// finish the stream docker waits for. Every pipe end is close-on-exec, so each
// child holds only the ends it was given.
Result<ProcessOutput> load_compressed(const std::string& path) {
  SpawnOptions zstd_options;
  // zstd keeps the engine's own standard input (when there is one).
  zstd_options.stdin_fd = ::fcntl(STDIN_FILENO, F_GETFD) >= 0 ? STDIN_FILENO : -1;
  KELV_TRY(ChildProcess zstd, spawn_process(Command("zstd", {"-dc", path_argument(path)}),
                                            zstd_options, "zstd_unavailable"));
  UniqueFd stream = std::move(zstd.stdout_pipe());
  if (!stream) return EngineError::make("zstd_pipe_failed", "failed to capture zstd stdout");

  SpawnOptions docker_options;
  docker_options.stdin_fd = stream.get();
  auto docker = spawn_process(Command("docker", {"load"}), docker_options, "docker_unavailable");
  // Only docker reads the stream from here on: a zstd that writes after
  // docker stopped reading finds the pipe broken and ends.
  stream.reset();
  if (!docker.ok()) return std::move(docker).error();

  ProcessOutput output;
  std::string zstd_stderr;
  PipeSink pipes[] = {{&docker->stdout_pipe(), &output.stdout_bytes, "docker_unavailable"},
                      {&docker->stderr_pipe(), &output.stderr_bytes, "docker_unavailable"},
                      {&zstd.stderr_pipe(), &zstd_stderr, "zstd_failed"}};
  auto drained = drain_pipes(pipes);
  KELV_TRY(output.exit_code, docker->wait("docker_unavailable"));
  KELV_TRY(const int zstd_exit, zstd.wait("zstd_failed"));
  KELV_CHECK(drained);
  // zstd is judged first: a broken stream explains a failed load.
  if (zstd_exit != 0) return EngineError::make("zstd_failed", command_output_text(zstd_stderr));
  if (!output.success()) return docker_load_failed(output);
  return output;
}

Result<ProcessOutput> load_by_path(const std::string& path) {
  KELV_TRY(auto output, run_capture(Command("docker", {"load", "-i", path_argument(path)}),
                                    "docker_unavailable"));
  if (!output.success()) return docker_load_failed(output);
  return output;
}

}  // namespace

bool is_zstd_archive(std::string_view path) {
  const std::string_view name = last_component(path);
  return is_valid_utf8(name) && ends_with(name, ".zst");
}

Result<std::string> update_load_images(const Options& options) {
  KELV_TRY(const std::string path, require_arg(options, "--path"));
  const auto sha256 = arg_value(options, "--sha256");
  const bool dry_run = arg_flag(options, "--dry-run");
  KELV_TRY(VerifiedPackage package, verify_update_package(path, sha256));

  nlohmann::json result = update_result("load-images", dry_run, package);
  if (dry_run) {
    result["loaded"] = false;
    return json_dump(result);
  }
  KELV_TRY(ProcessOutput docker,
           is_zstd_archive(path) ? load_compressed(path) : load_by_path(path));
  result["loaded"] = true;
  add_program_outputs(result, docker);
  return json_dump(result);
}

}  // namespace kelv
