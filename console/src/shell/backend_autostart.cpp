#include "shell/backend_autostart.hpp"

namespace kelv::console {

void start_backend_if_needed(const std::string& /*console_url*/) {}

}  // namespace kelv::console
