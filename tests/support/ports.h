// Loopback ports for tests: one that nothing listens on a moment later.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace natter::testing {

// A port that the system just handed out and nobody listens on now.
std::uint16_t unused_port(int family = AF_INET);

// "127.0.0.1:PORT" where a connect is refused.
std::string refused_endpoint();

}  // namespace natter::testing
