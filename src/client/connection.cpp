// Thin wrappers over socket, connect, send and recv that turn errno into errors.
#include "client/connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/endpoint.h"

namespace natter {
namespace {

// The limits ride on SO_SNDTIMEO and SO_RCVTIMEO, which Linux also applies to a
// blocking connect; that keeps each exchange at the system calls it needs. A
// receive returns as soon as any byte arrives, so SO_RCVTIMEO already bounds the
// time without progress; sends keep their own deadline (send_all).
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

using Clock = std::chrono::steady_clock;

// EADDRNOTAVAIL means that every local port is taken, most of them by the
// TIME_WAIT of earlier requests: a passing, local shortage. The connect is
// tried again, a little later each time, until the time limit.
Result<Connection> connect_to(const SocketAddress& address,
                              std::chrono::milliseconds timeout) noexcept {
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::last_system());
    Connection connection(fd, timeout);
    if (!set_timeouts(fd, timeout)) return fail(Error::last_system());
    int code = 0;
    while (::connect(fd, address.get(), address.length) != 0) {
      code = errno;
      if (code == EINTR) continue;
      if (code == EISCONN) code = 0;
      break;
    }
    if (code == 0) return connection;
    if (code == EINPROGRESS || code == EALREADY) return fail(Error::system(ETIMEDOUT));
    if (code != EADDRNOTAVAIL || Clock::now() + pause > deadline) return fail(Error::system(code));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    timeout_ = other.timeout_;
    other.fd_ = -1;
  }
  return *this;
}

void Connection::abort() noexcept {
  if (fd_ < 0) return;
  const linger reset{1, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  fd_ = -1;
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

// The bytes sent but not yet acknowledged by the peer, or -1.
int unacknowledged(int fd) noexcept {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Non-blocking sends and a wait for room in between: a blocking send with
// SO_SNDTIMEO that moves a few bytes returns short and restarts its timer, so a
// stalled peer could hold a large send for a multiple of the limit. Here the
// deadline moves only when the peer takes bytes: when a send moves some, or
// when the peer acknowledges bytes while we wait (a slow link may free less
// room than a wait for writability asks for). A send that fits costs one call.
Result<void> send_all(Connection& connection, std::span<const char> bytes) {
  const int fd = connection.fd();
  Clock::time_point last_progress{};
  int unacked = -1;
  bool waiting = false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      waiting = false;
      continue;
    }
    if (n == 0) return fail(Error::fixed("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(io_error(errno));
    if (!waiting) {
      last_progress = Clock::now();
      unacked = unacknowledged(fd);
      waiting = true;
    }
    // Waits in tenths of the limit, each time looking whether the peer took
    // bytes, so that progress is seen within a tenth of when it happened.
    const auto slice = std::max(connection.timeout() / 10, std::chrono::milliseconds(1));
    for (;;) {
      const auto now = Clock::now();
      const int now_unacked = unacknowledged(fd);
      if (now_unacked >= 0 && unacked >= 0 && now_unacked < unacked) last_progress = now;
      unacked = now_unacked;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(last_progress + connection.timeout() - now);
      if (left.count() <= 0) return fail(Error::system(ETIMEDOUT));
      pollfd room{fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, static_cast<int>(std::min(left, slice).count()));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return fail(Error::last_system());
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
