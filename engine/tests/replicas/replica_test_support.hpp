// Shared by the replica tests: a node step's script, member rows and a free
// template port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/shell_quote.hpp"
#include "launchers/node_step_guard.hpp"
#include "store/state_store.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

// The one word after "sh" "-lc" of a node step's ssh: the built engine
// (as KELV_ENGINE_REMOTE_BIN names it to the nodes), the flag that guards the
// step on the node and, when given, the moment its command began
// ("--caller-began-at" and the word), then the step's words.
inline std::string node_step_script(const std::vector<std::string>& words,
                                    const std::string& caller_began = {}) {
  std::vector<std::string> script{engine_path(), std::string(kEndWithStdinFlag)};
  if (!caller_began.empty()) {
    script.emplace_back(kCallerBeganFlag);
    script.push_back(caller_began);
  }
  script.insert(script.end(), words.begin(), words.end());
  return shell_quote(shell_join(script));
}

// The moment a step's script (or any text) says its command began, as this
// host writes it: BOOT_ID:NANOS; empty when the text holds none.
inline std::string caller_began_in(const std::string& text) {
  const auto now = command_began_now();
  if (!now) return {};
  const auto at = text.find(now->boot_id + ":");
  if (at == std::string::npos) return {};
  const auto end = text.find_first_not_of("0123456789", at + now->boot_id.size() + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A stopped member of replica "rep-1".
inline ReplicaMemberRow member(std::string id, std::string node_id, std::string role,
                               std::vector<std::int64_t> gpus,
                               std::optional<std::int64_t> pipeline_rank = std::nullopt) {
  return ReplicaMemberRow{std::move(id),   "rep-1",      std::move(node_id), std::move(role),
                          std::move(gpus), std::nullopt, pipeline_rank,      "stopped"};
}

// A template host port P with P + 1000 (the Ray port) free on 127.0.0.1
// too, and P + 2000 a valid port.
inline int free_template_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = unused_local_port();
    if (port + 2000 > 65535) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port + 1000));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free template port";
  return 0;
}

}  // namespace kelv::testing
