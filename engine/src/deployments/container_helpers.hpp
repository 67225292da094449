// Small operations on containers of the local docker host, shared by the
// deployment lifecycle and the node launchers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

// A host model directory is mounted as "<path>:/model:ro", and docker ends
// the host part of a volume at its first ":": a path holding one fails with
// invalid_model_path before any container is made.
Result<void> check_model_host_path(std::string_view path);

// Runs a prepared command (program word first, normally "docker", "run",
// "-d", ...). Fails with missing_docker_command for an empty list,
// docker_unavailable when it cannot start, docker_run_failed on a non-zero
// exit ("docker run failed: " + stderr, else stdout).
Result<void> run_docker_detached(const std::vector<std::string>& argv);

// With `replace`, runs "docker rm -f <name>"; a missing container is fine.
// Other failures give docker_rm_failed.
Result<void> maybe_replace_container(std::string_view name, bool replace);

// "docker rm -f <name>": the container is gone afterwards, whatever its state
// (also one that was only created). A missing container is fine ("No such
// container"); other failures give docker_rm_failed.
Result<void> remove_container(std::string_view name);

// docker's state word for the container ("running", "exited", ...), or the
// empty text when no container has that name.
Result<std::string> docker_container_state(std::string_view name);

// The container of exactly that name: its full id and its labels (an
// object, empty when it has none); none when no container has that name (an
// image of that name, or a container whose id only begins with it, is none).
struct NamedContainer {
  std::string id;
  nlohmann::json labels;
};
Result<std::optional<NamedContainer>> docker_named_container(std::string_view name);

// The labels of docker_named_container.
Result<std::optional<nlohmann::json>> docker_container_labels(std::string_view name);

// Polls the container every 500 ms until two reads in a row find it running
// with the same start time and restart count (true), or the time is up
// (false). It is read at least once; a crash-looping container, seen
// "running" now and then with a new start time, never counts as running.
Result<bool> wait_for_container_running(std::string_view name, std::uint64_t timeout_secs);

}  // namespace kelv
