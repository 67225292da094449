// The torchrun record of a single-node torchrun_transformers compose service
// and the service's command line built from it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "deployments/torchrun_command.hpp"

namespace kelv {

// The record of a standalone one-node torchrun service: name and rendezvous
// id from the service name, master 127.0.0.1, API port = container port,
// master port = container port + 1000 (saturating), entry point and served
// model name from the launch overrides. Fails only on an environment value
// no container can be given (invalid_environment_json).
Result<TorchrunNodeSpec> torchrun_service_spec(const nlohmann::json& input, const std::string& health_path,
                                       std::uint16_t container_port);

// The shell-joined torchrun line of that record.
Result<std::string> torchrun_service_command(const nlohmann::json& input, const std::string& health_path,
                                             std::uint16_t container_port);

}  // namespace kelv
