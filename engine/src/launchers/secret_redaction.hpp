// Masking of secret environment values in the docker command a launcher
// reports. The reported copy is shown by the backend and kept in the replica
// orchestration's step records; docker itself always gets the real values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelv {

inline constexpr std::string_view kRedactedValue = "***";

// True when the variable name contains TOKEN, SECRET, PASSWORD, PASSWD,
// API_KEY, ACCESS_KEY, PRIVATE_KEY or CREDENTIAL, in any letter case.
bool is_secret_variable_name(std::string_view name);

// A copy of a docker argument list in which every word following "--env"
// whose variable name is secret reads "NAME=***". Other words are unchanged.
std::vector<std::string> redact_secret_env_words(const std::vector<std::string>& docker_args);

}  // namespace kelv
