// A compose file's folder `.env`, read by the rules of each compose the
// engine may run: compose v2 and compose 1.29 read the same text apart.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelv {

using DotEnvValues = std::map<std::string, std::string, std::less<>>;
// 1.29 keeps a key written without "=": it has no value.
using DotEnv129Values = std::map<std::string, std::optional<std::string>, std::less<>>;

// The variables of a `.env` text as compose v2 reads them.
DotEnvValues dot_env_values(std::string_view raw);

// The variables of a `.env` text as compose 1.29 reads them.
DotEnv129Values dot_env_129_values(std::string_view raw);

// The folder's `.env` text; empty when it cannot be read.
std::string folder_dot_env_text(const std::filesystem::path& folder);

}  // namespace kelv
