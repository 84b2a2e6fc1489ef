// The connection layer: one TCP connection per request, opened from an endpoint
// text, and the exact send and receive operations that the wire format needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace natter {

// A connect, and a send or receive that makes no progress, gives up after this
// long with ETIMEDOUT, so a silent server cannot freeze the program. The limit
// bounds the time without progress, however many system calls a transfer takes.
inline constexpr std::chrono::milliseconds kIoTimeout{10'000};

// Owns one connected stream socket and closes it exactly once.
class Connection {
 public:
  explicit Connection(int fd, std::chrono::milliseconds timeout = kIoTimeout) noexcept
      : fd_(fd), timeout_(timeout) {}
  Connection(Connection&& other) noexcept : fd_(other.fd_), timeout_(other.timeout_) {
    other.fd_ = -1;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const noexcept { return fd_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // Closes with a reset instead of an end of stream, so that the peer cannot
  // take what it has received for a whole request.
  void abort() noexcept;

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

Result<Connection> open_connection(std::string_view endpoint,
                                   std::chrono::milliseconds timeout = kIoTimeout);

struct SocketAddress;

// Tries the addresses in order; the first that connects wins, otherwise the
// error of the last one tried.
Result<Connection> connect_first(std::span<const SocketAddress> addresses,
                                 std::chrono::milliseconds timeout = kIoTimeout);

// Hands every byte to the system, continuing partial sends; fails with
// ETIMEDOUT once the connection's limit passes without a byte moving.
Result<void> send_all(Connection& connection, std::span<const char> bytes);

// One receive into the front of `buffer`; 0 means the peer closed its side.
Result<std::size_t> receive_once(Connection& connection, std::span<char> buffer);

// One receive, repeated only when interrupted, of 1 to buffer.size() bytes; the
// peer closing first is "failed to fill whole buffer".
Result<std::size_t> receive_some(Connection& connection, std::span<char> buffer);

// Fills all of `buffer`, or fails ("failed to fill whole buffer" at end of stream).
Result<void> receive_exact(Connection& connection, std::span<char> buffer);

}  // namespace natter
