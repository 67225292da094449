#include "core/ssh_command.hpp"

namespace kelv {

std::string ssh_destination(const std::string& host, const std::optional<std::string>& ssh_user) {
  if (ssh_user && !ssh_user->empty()) return *ssh_user + "@" + host;
  return host;
}

Command ssh_command(const std::string& host, const std::optional<std::string>& ssh_user,
                    std::uint64_t connect_timeout_secs, const std::vector<std::string>& remote_words) {
  std::vector<std::string> args{"-o",
                                "BatchMode=yes",
                                "-o",
                                "ConnectTimeout=" + std::to_string(connect_timeout_secs),
                                "-o",
                                "ServerAliveInterval=15",
                                "-o",
                                "ServerAliveCountMax=4",
                                "-o",
                                "StrictHostKeyChecking=accept-new",
                                "-o",
                                "ControlMaster=no",
                                "-o",
                                "ControlPath=none",
                                "-o",
                                "ControlPersist=no",
                                "--",
                                ssh_destination(host, ssh_user)};
  args.insert(args.end(), remote_words.begin(), remote_words.end());
  return Command("ssh", std::move(args));
}

}  // namespace kelv
