/*
 * Asks docker for its server version and its runtimes in two separate runs and joins both answers
 * in one JSON object.
 */
#include "host/docker_info.hpp"

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

Result<std::string> docker_info() {
  KELV_TRY(auto version, run_capture(Command("docker", {"info", "--format", "{{.ServerVersion}}"}),
                                     "docker_unavailable"));
  // Only the output of the second run matters; its exit status is not judged.
  KELV_TRY(auto runtimes, run_capture(Command("docker", {"info", "--format", "{{json .Runtimes}}"}),
                                      "docker_unavailable"));
  // A substring search over the raw JSON with case ignored: a runtime key "nvidia" counts, and so
  // does a path such as "nvidia-container-runtime".
  const bool nvidia = contains(to_lower_ascii(runtimes.stdout_bytes), "nvidia");
  // exit_code belongs to the version run alone, while stderr joins the text of both runs, version
  // first.
  return "{\"exit_code\":" + std::to_string(version.exit_code) +
         ",\"version\":" + json_str(decoded_trimmed(version.stdout_bytes)) +
         ",\"runtimes\":" + json_str(decoded_trimmed(runtimes.stdout_bytes)) +
         ",\"nvidia_runtime\":" + (nvidia ? "true" : "false") +
         ",\"stderr\":" + json_str(decoded_trimmed(version.stderr_bytes + runtimes.stderr_bytes)) + "}";
}

Result<std::string> docker_info_command(const Options& /*options*/) { return docker_info(); }

}  // namespace kelv
