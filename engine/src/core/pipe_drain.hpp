// Reading the output pipes of several running children at once, so that no
// child blocks on a full pipe while the engine waits on another one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

struct PipeSink {
  UniqueFd* fd;                 // closed once it reaches its end
  std::string* text;            // receives every byte read
  std::string_view error_code;  // for a read that fails
};

// Reads every pipe to its end (EINTR-safe). A read that fails closes its pipe
// and the others are still read to their ends; the first failure is then
// returned with its code and the OS text.
Result<void> drain_pipes(std::span<PipeSink> pipes);

}  // namespace kelv
