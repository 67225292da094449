#include "update/image_archive_load.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/pipe_drain.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "update/archive_lease.hpp"
#include "update/package_verification.hpp"

namespace kelv {

namespace {

EngineError docker_load_failed(const ProcessOutput& docker) {
  return EngineError::make("docker_load_failed", command_output_text(docker.stderr_bytes));
}

// A program reading the archive (or its stream): it ends with the engine
// however the engine ends, and its group is killed at once when the lease is
// broken.
Result<ChildProcess> start_reader(ArchiveLease& lease, const Command& command, SpawnOptions options,
                                  std::string_view error_code) {
  options.ends_with_engine = true;
  const ArchiveLease::StartGuard registered_first;
  KELV_TRY(ChildProcess child, spawn_process(command, options, error_code));
  lease.guard_reader(child.pid());
  return child;
}

// Blocks until the child has ended, without reaping it.
Result<void> wait_ended(const ChildProcess& child, std::string_view error_code) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return EngineError::make(std::string(error_code), os_error_text(errno));
  }
  return Ok{};
}

// zstd -dc - | docker load, zstd reading the checked file. zstd's standard error is read while
// docker runs: left unread, a zstd with much to say would block on it and never finish the stream
// docker waits for. Every pipe end is close-on-exec, so each child holds only the ends it was
// given.
Result<ProcessOutput> load_compressed(const VerifiedPackage& archive, ArchiveLease& lease) {
  SpawnOptions zstd_options;
  KELV_TRY(zstd_options.stdin_fd, package_input(archive, "zstd_failed"));
  KELV_TRY(ChildProcess zstd,
           start_reader(lease, Command("zstd", {"-dc", "-"}), zstd_options, "zstd_unavailable"));
  UniqueFd stream = std::move(zstd.stdout_pipe());
  if (!stream) return EngineError::make("zstd_pipe_failed", "failed to capture zstd stdout");

  SpawnOptions docker_options;
  docker_options.stdin_fd = stream.get();
  auto docker =
      start_reader(lease, Command("docker", {"load"}), docker_options, "docker_unavailable");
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
  KELV_CHECK(wait_ended(*docker, "docker_unavailable"));
  KELV_CHECK(wait_ended(zstd, "zstd_failed"));
  std::optional<int> zstd_status;
  {
    // Both have ended; reaped with the break notice held back, so that it
    // never signals a pid that is free again.
    const ArchiveLease::StartGuard reaping;
    lease.forget_readers();
    KELV_TRY(output.exit_code, docker->wait("docker_unavailable"));
    KELV_TRY(zstd_status, zstd.poll_wait_status("zstd_failed"));
  }
  if (lease.broken()) return ArchiveLease::changed_error();
  KELV_CHECK(drained);
  if (!zstd_status) return EngineError::make("zstd_failed", "zstd did not end");
  const bool zstd_ok = WIFEXITED(*zstd_status) && WEXITSTATUS(*zstd_status) == 0;
  // A docker that failed without reading (no daemon, say) breaks the pipe,
  // and zstd dies of SIGPIPE with nothing to say: the failure is docker's.
  const bool stream_broken = WIFSIGNALED(*zstd_status) && WTERMSIG(*zstd_status) == SIGPIPE;
  if (!output.success() && stream_broken) return docker_load_failed(output);
  // Otherwise zstd is judged first: a broken stream explains a failed load.
  if (!zstd_ok) return EngineError::make("zstd_failed", command_output_text(zstd_stderr));
  if (!output.success()) return docker_load_failed(output);
  return output;
}

// docker load reading the checked file as its standard input.
Result<ProcessOutput> load_uncompressed(const VerifiedPackage& archive, ArchiveLease& lease) {
  SpawnOptions options;
  KELV_TRY(options.stdin_fd, package_input(archive, "docker_load_failed"));
  KELV_TRY(ChildProcess docker,
           start_reader(lease, Command("docker", {"load"}), options, "docker_unavailable"));
  ProcessOutput output;
  PipeSink pipes[] = {{&docker.stdout_pipe(), &output.stdout_bytes, "docker_unavailable"},
                      {&docker.stderr_pipe(), &output.stderr_bytes, "docker_unavailable"}};
  auto drained = drain_pipes(pipes);
  KELV_CHECK(wait_ended(docker, "docker_unavailable"));
  {
    const ArchiveLease::StartGuard reaping;
    lease.forget_readers();
    KELV_TRY(output.exit_code, docker.wait("docker_unavailable"));
  }
  if (lease.broken()) return ArchiveLease::changed_error();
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
  // The archive is streamed, not copied: a read lease, taken before the
  // digest and held to the end of the load, keeps its bytes as verified.
  std::unique_ptr<ArchiveLease> lease;
  const PackageHold hold = [&lease](VerifiedPackage& package) -> Result<void> {
    KELV_TRY(lease, ArchiveLease::take(package.file.get()));
    return Ok{};
  };
  KELV_TRY(VerifiedPackage package, verify_update_package(path, sha256, hold));
  if (lease->broken()) return ArchiveLease::changed_error();

  nlohmann::json result = update_result("load-images", dry_run, package);
  if (dry_run) {
    result["loaded"] = false;
    return json_dump(result);
  }
  KELV_TRY(ProcessOutput docker, is_zstd_archive(path) ? load_compressed(package, *lease)
                                                       : load_uncompressed(package, *lease));
  result["loaded"] = true;
  add_program_outputs(result, docker);
  return json_dump(result);
}

}  // namespace kelv
