// The generated docker compose service of one single-node model deployment
// and the `runtime compose-service` command that prints it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// {"compose_service":{...},"engine_type":..,"metadata":{..},"runtime":..,
// "service":..} for the runtimes "vllm", "sglang", "torchrun_transformers"
// and "standard_http" (exact words). Every "$" in a value of the compose
// service is written "$$", as docker compose reads it back. Errors: missing_service,
// invalid_compose_service, missing_image, invalid_image, unsupported_runtime,
// missing_torchrun_entrypoint, ambiguous_torchrun_entrypoint and those of the
// torchrun command builder.
Result<nlohmann::json> build_runtime_compose_service(std::string_view runtime,
                                                     const nlohmann::json& input);

// runtime compose-service --runtime R --input-json J
Result<std::string> runtime_compose_service_command(const Options& options);

}  // namespace kelv
