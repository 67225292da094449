// The docker commands the double answers. Each handler ends by throwing its
// answer (Exit); an argument shape it does not know is refused with 125.
#pragma once

#include "os_util.hpp"
#include "state.hpp"

#include <string>
#include <vector>

namespace fake_docker {

using Args = std::vector<std::string>;

[[noreturn]] void die_unsupported(const Args& argv);
Json args_json(const Args& argv);

// commands.cpp
void cmd_version(Store& store, const Args& argv);
void cmd_info(Store& store, const Args& argv);
void cmd_image(Store& store, const Args& argv);
void cmd_tag(Store& store, const Args& argv);
void cmd_build(Store& store, const Args& argv);
void cmd_inspect(Store& store, const Args& argv);
void cmd_rm(Store& store, const Args& argv);
void cmd_start_stop(Store& store, const Args& argv);
void cmd_run(Store& store, const Args& argv);
void cmd_network(Store& store, const Args& argv);
void cmd_ps(Store& store, const Args& argv);
void cmd_load(Store& store, const Args& argv);
// probes.cpp
void cmd_manifest(Store& store, const Args& argv);
void cmd_pull(Store& store, const Args& argv);
// compose_commands.cpp
void cmd_compose(Store& store, const Args& argv);

// probes.cpp: the signal a scenario names ("KILL", "TERM", ...); throws for a name of none.
int signal_of(const Json& name);
// probes.cpp: waits the tests script.
bool wait_for_file(const std::string& path, double timeout);
// A child of the double in its process group, output closed, that waits like the rule and exits.
void leave_child(const Json& rule);

// Health servers (health_server.cpp) as the state records them.
bool is_fake_server(long long pid);
// Stops the server of `key` (if any) and forgets it; true when one was recorded.
bool kill_server(Json& state, const std::string& key);
// Starts a detached HTTP server; the server's pid, or the error text in `error`.
long long start_health_server(const Json& spec, int port, const std::string& state_dir, const std::string& name,
                              std::string& error);

}  // namespace fake_docker
