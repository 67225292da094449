// The project name docker compose gives the deployment compose file, as the
// engine runs it (`docker compose -f <file>`, no -p, the engine's
// environment): compose labels every container it makes with that name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// The names compose 1.29 and compose v2 derive for the file, without
// duplicates. Both take COMPOSE_PROJECT_NAME from the environment, else
// from the `.env` file of the file's folder (each reads it by its own
// rules); without it, v2 takes the
// file's top-level `name:` and both fall back to the base name of the
// file's folder (1.29 "default" when there is none). 1.29 lower-cases the
// name and drops every character but a-z, 0-9, "-" and "_"; v2 does the same
// and also drops leading "-" and "_".
std::vector<std::string> compose_project_names(const std::string& compose_file);

// The two normalisations above.
std::string compose_v1_project_name(std::string_view name);
std::string compose_v2_project_name(std::string_view name);

}  // namespace kelv
