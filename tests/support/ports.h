// Loopback ports for tests: one that nothing listens on a moment later.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace natter::testing {

// A port nobody uses now, below the kernel's ephemeral range, so that no
// outgoing connection of any process can take it while a test has stopped
// the server on it and means to start it there again.
std::uint16_t unused_port(int family = AF_INET);

// "127.0.0.1:PORT" where a connect is refused.
std::string refused_endpoint();

}  // namespace natter::testing
