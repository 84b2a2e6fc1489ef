// The one loopback connect of the tests and benchmarks: a TCP connection to
// 127.0.0.1:port, from any address of 127.0.0.0/8 when asked, with the socket
// options a test or benchmark needs set before it connects.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace natter::testing {

struct LoopbackOptions {
  const char* source = nullptr;  // a local address such as "127.0.0.2"
  int receive_buffer = 0;        // SO_RCVBUF in bytes; 0 keeps the system's
  int time_limit_seconds = 0;    // SO_SNDTIMEO and SO_RCVTIMEO; 0 for none
};

// A connected socket, or -1.
inline int connect_loopback(std::uint16_t port, const LoopbackOptions& options = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (options.source != nullptr) {
    // The port is chosen at the connect, by the whole address pair, as for a
    // client without a source: a bind to port 0 would take a port of its own
    // for good, and thousands of those in TIME_WAIT leave no port free for a
    // server that asks for any port on 0.0.0.0.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (options.receive_buffer != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  if (options.time_limit_seconds != 0) {
    const timeval limit{options.time_limit_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace natter::testing
