// Unused loopback ports, chosen below the ephemeral range.
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace natter::testing {
namespace {

// Ports from here up to the ephemeral range are nobody's by convention on a
// test machine; below are the well-known and registered services.
constexpr int kLowest = 10000;

int ephemeral_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  if (range >> first && first > kLowest + 1000) return first;
  return 32768;
}

// Binds without SO_REUSEADDR, so a port in TIME_WAIT counts as used too.
bool bindable(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage{};
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  storage.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
  }
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t unused_port(int family) {
  // Tests run in parallel processes, each picking at random: two picking the
  // same free port in the moment between the check and the server's bind is
  // as unlikely as it was with the kernel's choice.
  static thread_local std::mt19937 random(std::random_device{}() ^
                                          static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(kLowest, ephemeral_start() - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (bindable(family, port)) return port;
  }
  return 0;
}

std::string refused_endpoint() { return "127.0.0.1:" + std::to_string(unused_port()); }

}  // namespace natter::testing
