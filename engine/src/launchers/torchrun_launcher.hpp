// `torchrun start-node`: one container of a torchrun job on this host, in
// which torchrun runs the model server.
#pragma once

#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"
#include "launchers/torchrun_node_spec.hpp"

namespace kelv {

std::vector<std::string> build_torchrun_docker_args(const TorchrunNodeSpec& spec,
                                                    const std::vector<std::string>& torchrun_command);

Result<std::string> torchrun_start_node(const Options& options);

}  // namespace kelv
