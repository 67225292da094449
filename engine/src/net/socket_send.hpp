// Sending a whole request on a connected socket.
#pragma once

#include <string_view>

namespace kelv {

// Sends every byte on a connected socket (no SIGPIPE for a closed peer,
// retried on EINTR); 0 when all went, else the errno of the failure (EPIPE
// for a send that moved nothing).
int send_all_bytes(int fd, std::string_view bytes);

}  // namespace kelv
