#include "update/image_archive_load.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/child_cleanup.hpp"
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

// A child of the load that must not outlive the engine: in its own process
// group (killed by the interrupt handlers while registered here) and bound
// to the engine (killed by the kernel when the engine dies).
struct LoadChild {
  ChildProcess process;
  std::unique_ptr<ChildGroupGuard> group;
};

Result<LoadChild> start_load_child(const Command& command, SpawnOptions options,
                                   std::string_view error_code) {
  kill_child_groups_on_interrupt();
  options.own_process_group = true;
  options.bound_to_parent = true;
  KELV_TRY(ChildProcess process, spawn_process(command, options, error_code));
  auto group = std::make_unique<ChildGroupGuard>(process.pid());
  return LoadChild{std::move(process), std::move(group)};
}

// The raw wait status of a child whose pipes have reached their ends.
Result<int> wait_status(ChildProcess& child, std::string_view error_code) {
  const pid_t pid = child.release();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return EngineError::make(std::string(error_code), os_error_text(errno));
  }
  return status;
}

// zstd -dc - | docker load, zstd reading the checked file. zstd's standard error is read while docker
// runs: left unread, a zstd with much to say would block on it and never
// finish the stream docker waits for. Every pipe end is close-on-exec, so each
// child holds only the ends it was given.
Result<ProcessOutput> load_compressed(const VerifiedPackage& archive) {
  SpawnOptions zstd_options;
  KELV_TRY(zstd_options.stdin_fd, package_input(archive, "zstd_failed"));
  KELV_TRY(LoadChild zstd, start_load_child(Command("zstd", {"-dc", "-"}), zstd_options,
                                            "zstd_unavailable"));
  UniqueFd stream = std::move(zstd.process.stdout_pipe());
  if (!stream) return EngineError::make("zstd_pipe_failed", "failed to capture zstd stdout");

  SpawnOptions docker_options;
  docker_options.stdin_fd = stream.get();
  auto docker = start_load_child(Command("docker", {"load"}), docker_options, "docker_unavailable");
  // Only docker reads the stream from here on: a zstd that writes after
  // docker stopped reading finds the pipe broken and ends.
  stream.reset();
  if (!docker.ok()) return std::move(docker).error();

  ProcessOutput output;
  std::string zstd_stderr;
  PipeSink pipes[] = {{&docker->process.stdout_pipe(), &output.stdout_bytes, "docker_unavailable"},
                      {&docker->process.stderr_pipe(), &output.stderr_bytes, "docker_unavailable"},
                      {&zstd.process.stderr_pipe(), &zstd_stderr, "zstd_failed"}};
  auto drained = drain_pipes(pipes);
  KELV_TRY(output.exit_code, docker->process.wait("docker_unavailable"));
  KELV_TRY(const int zstd_status, wait_status(zstd.process, "zstd_failed"));
  KELV_CHECK(drained);
  const bool zstd_ok = WIFEXITED(zstd_status) && WEXITSTATUS(zstd_status) == 0;
  // A docker that failed without reading (no daemon, say) breaks the pipe,
  // and zstd dies of SIGPIPE with nothing to say: the failure is docker's.
  const bool stream_broken = WIFSIGNALED(zstd_status) && WTERMSIG(zstd_status) == SIGPIPE;
  if (!output.success() && stream_broken) return docker_load_failed(output);
  // Otherwise zstd is judged first: a broken stream explains a failed load.
  if (!zstd_ok) return EngineError::make("zstd_failed", command_output_text(zstd_stderr));
  if (!output.success()) return docker_load_failed(output);
  return output;
}

// docker load reading the checked file as its standard input.
Result<ProcessOutput> load_uncompressed(const VerifiedPackage& archive) {
  SpawnOptions options;
  KELV_TRY(options.stdin_fd, package_input(archive, "docker_load_failed"));
  KELV_TRY(LoadChild docker,
           start_load_child(Command("docker", {"load"}), options, "docker_unavailable"));
  ProcessOutput output;
  PipeSink pipes[] = {{&docker.process.stdout_pipe(), &output.stdout_bytes, "docker_unavailable"},
                      {&docker.process.stderr_pipe(), &output.stderr_bytes, "docker_unavailable"}};
  auto drained = drain_pipes(pipes);
  KELV_TRY(output.exit_code, docker.process.wait("docker_unavailable"));
  KELV_CHECK(drained);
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
           is_zstd_archive(path) ? load_compressed(package) : load_uncompressed(package));
  result["loaded"] = true;
  add_program_outputs(result, docker);
  return json_dump(result);
}

}  // namespace kelv
