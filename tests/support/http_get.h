// A plain HTTP GET on loopback, for the metrics listener: the status code and
// the body, or status 0 when nothing answered.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/loopback.h"

namespace natter::testing {

// Sends one GET over a fresh loopback connection, reads until the peer closes, an error comes or a
// receive waits 5 s, and then splits what arrived at the first blank line. A status of 0 covers a
// failed connect and also a reply whose header never ended.
struct HttpReply {
  int status = 0;
  std::string body;
};

inline HttpReply http_get(std::uint16_t port, const std::string& path,
                          const char* source = nullptr) {
  HttpReply reply;
  const int fd = connect_loopback(port, {.source = source, .time_limit_seconds = 5});
  if (fd < 0) return reply;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto space = text.find(' ');
  const auto blank = text.find("\r\n\r\n");
  if (space == std::string::npos || blank == std::string::npos) return reply;
  // Reads from the first space on: "HTTP/1.0 200 OK" gives 200, as strtol stops at the next space.
  reply.status = static_cast<int>(std::strtol(text.c_str() + space + 1, nullptr, 10));
  reply.body = text.substr(blank + 4);
  return reply;
}

}  // namespace natter::testing
