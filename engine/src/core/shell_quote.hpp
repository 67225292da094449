// Quoting for command lines that pass through a shell (ssh scripts, "-lc").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelv {

// The word unchanged when it holds only [A-Za-z0-9-./:=_]; otherwise wrapped
// in single quotes with each inner quote written as '\''. The empty word is
// '' so that it survives as an argument of its own.
std::string shell_quote(std::string_view word);
// Each word quoted, joined by single spaces.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace kelv
