// Thin wrappers over socket, connect, send and recv that turn errno into errors.
#include "client/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "common/endpoint.h"

namespace natter {
namespace {

// The limits ride on SO_SNDTIMEO and SO_RCVTIMEO, which Linux also applies to a
// blocking connect; that keeps each exchange at the system calls it needs.
bool set_timeouts(int fd, std::chrono::milliseconds timeout) noexcept {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(usec / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// An expired SO_*TIMEO shows as EAGAIN on send and recv, and as EINPROGRESS
// (EALREADY when repeated) on connect.
Error io_error(int code) noexcept {
  if (code == EAGAIN || code == EWOULDBLOCK) return Error::system(ETIMEDOUT);
  return Error::system(code);
}

Result<Connection> connect_to(const SocketAddress& address,
                              std::chrono::milliseconds timeout) noexcept {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_system());
  Connection connection(fd);
  if (!set_timeouts(fd, timeout)) return fail(Error::last_system());
  while (::connect(fd, address.get(), address.length) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    if (errno == EINPROGRESS || errno == EALREADY) return fail(Error::system(ETIMEDOUT));
    return fail(Error::last_system());
  }
  return connection;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> open_connection(std::string_view endpoint, std::chrono::milliseconds timeout) {
  auto addresses = resolve_endpoint(endpoint);
  if (!addresses) return fail(addresses.error());
  return connect_first(*addresses, timeout);
}

Result<Connection> connect_first(std::span<const SocketAddress> addresses,
                                 std::chrono::milliseconds timeout) {
  Error last = Error::fixed("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    auto connection = connect_to(address, timeout);
    if (connection) return connection;
    last = connection.error();
  }
  return fail(last);
}

Result<void> send_all(Connection& connection, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fail(Error::fixed("failed to write whole buffer"));
    } else if (errno != EINTR) {
      return fail(io_error(errno));
    }
  }
  return {};
}

Result<std::size_t> receive_once(Connection& connection, std::span<char> buffer) {
  const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
  if (n < 0) return fail(io_error(errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> receive_some(Connection& connection, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(Error::fixed("failed to fill whole buffer"));
    if (errno != EINTR) return fail(io_error(errno));
  }
}

Result<void> receive_exact(Connection& connection, std::span<char> buffer) {
  while (!buffer.empty()) {
    auto received = receive_some(connection, buffer);
    if (!received) return fail(received.error());
    buffer = buffer.subspan(*received);
  }
  return {};
}

}  // namespace natter
