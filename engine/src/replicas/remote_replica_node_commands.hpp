// What a remote replica deploy runs on its node: the shell checks before the
// start (model path, docker, host port) and the one `docker run` of the
// replica's container, with the runtime's server words after the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "replicas/remote_replica_spec.hpp"

namespace kelv {

// "test -d <path> && test -r <path>", the path shell-quoted.
std::string remote_model_path_check_script(const std::string& model_path);

// Succeeds when docker on the node answers.
inline constexpr const char* kRemoteDockerCheckScript = "docker info >/dev/null 2>&1";

// Exits 1 when something listens on the port (any address), by `ss`, else
// `netstat`; a node with neither passes.
std::string remote_port_check_script(std::uint16_t port);

// The words shared by every runtime: --gpus, -p host:container, the model
// mount, the extra volumes, one -e per environment entry (keys in byte
// order) and the labels.
void push_remote_common_docker_run_args(std::vector<std::string>& args,
                                        const RemoteReplicaDeploySpec& spec);

// The server words placed after the image: nothing for "standard_http", the
// SGLang launch line, or the vLLM entrypoint's arguments.
std::vector<std::string> remote_replica_runtime_words(const RemoteReplicaDeploySpec& spec);

// The whole detached `docker run` of the replica's container.
std::vector<std::string> remote_replica_docker_args(const RemoteReplicaDeploySpec& spec);

// `text` with every secret-named environment entry of the spec written as
// NAME=*** (also where it appears shell-quoted), for messages the engine
// reports or stores.
std::string mask_secret_environment(const std::string& text, const RemoteReplicaDeploySpec& spec);

}  // namespace kelv
