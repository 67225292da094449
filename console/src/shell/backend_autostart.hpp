// Starting the local backend service when the console does not answer.
#pragma once

#include <string>

namespace kelv::console {

// Blocks the calling thread until done; never fails.
void start_backend_if_needed(const std::string& console_url);

}  // namespace kelv::console
