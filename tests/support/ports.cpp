// Unused loopback ports.
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace natter::testing {

// Binds a socket to port 0 on the family's loopback address, reads back the port that the system
// chose and closes the socket again. Nothing reserves the port after that, so a caller should use
// it soon.
std::uint16_t unused_port(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  storage.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr = in6addr_loopback;
  }
  // Stays 0 when the bind or getsockname fails, which a failed socket call leads to as well.
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ::close(fd);
  return port;
}

std::string refused_endpoint() { return "127.0.0.1:" + std::to_string(unused_port()); }

}  // namespace natter::testing
