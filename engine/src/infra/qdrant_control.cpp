#include "infra/qdrant_control.hpp"

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

Result<std::string> qdrant_control(std::string_view action) {
  const std::string name(kQdrantContainer);
  KELV_TRY(auto run,
           run_capture(Command("docker", {std::string(action), name}), "docker_unavailable"));
  // Trimmed but not shortened, in the result and in the error alike.
  const std::string out = trim_unicode(utf8_lossy(run.stdout_bytes));
  const std::string err = trim_unicode(utf8_lossy(run.stderr_bytes));
  if (!run.success()) {
    return EngineError::make("qdrant_" + std::string(action),
                             "docker " + std::string(action) + " " + name +
                                 " failed (exit=" + std::to_string(run.exit_code) + "): " + err);
  }
  return "{\"service\":\"qdrant\",\"action\":" + json_str(action) + ",\"name\":" + json_str(name) +
         ",\"exit_code\":" + std::to_string(run.exit_code) + ",\"stdout\":" + json_str(out) +
         ",\"stderr\":" + json_str(err) + "}";
}

Result<std::string> infra_qdrant_start(const Options&) {
  return qdrant_control("start");
}
Result<std::string> infra_qdrant_stop(const Options&) {
  return qdrant_control("stop");
}

}  // namespace kelv
