/*
 * Gives the window tests a network namespace with a working loopback, and probes whether a
 * loopback port is free by binding it. Both functions turn errno into readable text, and their
 * sockets close on return. The probe sees whichever namespace the calling thread is in at that
 * moment.
 */
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/unique_fd.hpp"

namespace kelv::testing {

bool enter_private_network(std::string& why) {
  // unshare moves the calling thread alone; threads and children created afterwards inherit the
  // namespace, so this has to come before other threads start.
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("no network namespace of its own: unshare: ") + std::strerror(errno);
    return false;
  }
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock || ::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    why = std::string("the new network's loopback: ") + std::strerror(errno);
    return false;
  }
  // A new namespace starts with its loopback down. The flags read above are kept and IFF_UP is
  // added, since SIOCSIFFLAGS writes the whole set.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
    why = std::string("bringing the new network's loopback up: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::string loopback_port_taken(std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return address + ": no socket: " + std::strerror(errno);
  // A connection of an earlier test still in TIME_WAIT does not count.
  const int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is enough, without listening: on Linux SO_REUSEADDR does not get past a listening
  // socket.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    return address + " is taken (" + std::strerror(errno) +
           "): the window tests serve their backend stand-in there, and another program "
           "listening on it would answer the console under test; stop it, or run the tests as "
           "root, which gives them a network of their own";
  }
  return {};
}

}  // namespace kelv::testing
