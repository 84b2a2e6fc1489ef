// A service manager's notification socket, as far as a test needs one: a
// datagram socket at a path of the test's, which a server started with
// NOTIFY_SOCKET naming it tells READY=1, STATUS=, WATCHDOG=1 and the rest.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace natter::testing {

struct NotifyListener {
  explicit NotifyListener(const std::string& path)
      : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (void)std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifyListener() {
    if (fd >= 0) ::close(fd);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Reads what comes, each message a line of `said`, until `needle` is
  // among it or `limit` passes; whether it is.
  bool listen_for(std::string_view needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (said.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      char message[512];
      const ssize_t n = ::recv(fd, message, sizeof message, 0);
      if (n <= 0) continue;
      const std::string text(message, static_cast<std::size_t>(n));
      if (text.find("WATCHDOG=1") != std::string::npos) ++watchdogs;
      said += text + "\n";
    }
    return said.find(needle) != std::string::npos;
  }

  int fd;
  bool bound = false;
  std::string said;   // what the server said so far
  int watchdogs = 0;  // how many of its messages were WATCHDOG=1
};

}  // namespace natter::testing
