// The server's sockets and state machine. Level-triggered epoll; every socket is
// non-blocking, so no client can hold up another.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "client/endpoint.h"

namespace natter::server {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Marks epoll data that holds a descriptor (listening or signal) rather than a
// client pointer.
constexpr std::uint64_t kTagFd = 1ULL << 63;

std::string errno_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

std::string format_address(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  std::string result = "[";
  result += text;
  result += "]:";
  result += std::to_string(ntohs(in6->sin6_port));
  return result;
}

void log_line(const std::string& line) {
  const std::string text = "natter-server: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// A listening socket on `address`, or the errno of the step that failed.
std::expected<int, int> listen_on(const SocketAddress& address) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  return fd;
}

}  // namespace

struct Server::Client {
  enum class State { kRequest, kPost, kGoAhead, kSending, kDraining };

  int fd = -1;
  sockaddr_storage peer{};
  State state = State::kRequest;
  std::string message;
  std::uint64_t size = 0;   // history bytes promised by the size field
  std::uint64_t total = 0;  // those plus the catch-up bytes
  std::uint64_t sent = 0;
  Clock::time_point deadline;
  std::list<Client>::iterator self;
};

Server::Server(const Options& options) : options_(options), history_(options.max_history) {}

Server::~Server() {
  for (Client& client : clients_) ::close(client.fd);
  for (int fd : listen_fds_) ::close(fd);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(const Options& options) {
  std::unique_ptr<Server> server(new Server(options));

  std::vector<SocketAddress> addresses;
  const bool by_default = options.listen.empty();
  if (by_default) {
    for (const char* text : {"127.0.0.1:11234", "[::1]:11234"})
      addresses.push_back(*parse_socket_address(text));
  } else {
    auto resolved = resolve_endpoint(options.listen);
    if (!resolved)
      return std::unexpected("cannot listen on " + options.listen + ": " +
                             resolved.error().description());
    if (resolved->empty())
      return std::unexpected("cannot listen on " + options.listen + ": no address");
    addresses = std::move(*resolved);
  }
  for (const SocketAddress& address : addresses) {
    const std::string text = format_address(address.storage);
    if (std::find(server->addresses_.begin(), server->addresses_.end(), text) !=
        server->addresses_.end())
      continue;
    auto fd = listen_on(address);
    if (!fd) {
      // The default includes ::1 only where the machine has it.
      const bool absent = fd.error() == EADDRNOTAVAIL || fd.error() == EAFNOSUPPORT;
      if (by_default && absent && address.family() == AF_INET6) continue;
      return std::unexpected("cannot listen on " + text + ": " + errno_text(fd.error()));
    }
    // Port 0 asks for any free port: report the one the system chose.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length);
    server->listen_fds_.push_back(*fd);
    server->addresses_.push_back(format_address(bound));
  }

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t spare = files.rlim_cur > 64 ? files.rlim_cur - 32 : 16;
  server->max_clients_ = static_cast<std::size_t>(std::min<rlim_t>(spare, 4096));

  server->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (server->epoll_fd_ < 0) return std::unexpected("epoll: " + errno_text(errno));
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  server->signal_fd_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (server->signal_fd_ < 0) return std::unexpected("signalfd: " + errno_text(errno));
  for (int fd : server->listen_fds_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kTagFd | static_cast<std::uint64_t>(fd);
    ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kTagFd | static_cast<std::uint64_t>(server->signal_fd_);
  ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->signal_fd_, &event);
  return server;
}

int Server::run() {
  std::array<epoll_event, 256> events;
  for (;;) {
    const int ready =
        ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), next_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      log_line("epoll_wait: " + errno_text(errno));
      return 1;
    }
    // Each client appears at most once in a round and is closed only by its own
    // event, so no pointer here can be stale.
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if ((event.data.u64 & kTagFd) == 0) {
        on_event(*static_cast<Client*>(event.data.ptr));
        continue;
      }
      const int fd = static_cast<int>(event.data.u64 & ~kTagFd);
      if (fd == signal_fd_) return 0;
      accept_clients(fd);
    }
    const auto now = Clock::now();
    while (!clients_.empty() && clients_.front().deadline <= now) {
      drop(clients_.front(),
           "no progress for " + std::to_string(options_.stall_timeout.count()) + " ms");
    }
  }
}

int Server::next_timeout_ms() {
  if (clients_.empty()) return -1;
  const auto left = clients_.front().deadline - Clock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

void Server::accept_clients(int listen_fd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) log_line("accept: " + errno_text(errno));
      return;
    }
    if (clients_.size() >= max_clients_) {
      log_line(format_address(peer) + ": refused, " + std::to_string(max_clients_) +
               " clients already");
      ::close(fd);
      continue;
    }
    Client& client = clients_.emplace_back();
    client.fd = fd;
    client.peer = peer;
    client.self = std::prev(clients_.end());
    client.deadline = Clock::now() + options_.stall_timeout;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &client;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  }
}

void Server::progress(Client& client) {
  client.deadline = Clock::now() + options_.stall_timeout;
  clients_.splice(clients_.end(), clients_, client.self);
}

void Server::watch(Client& client, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &client;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, client.fd, &event);
}

void Server::close_client(Client& client) {
  ::close(client.fd);  // also removes it from the epoll set
  clients_.erase(client.self);
}

void Server::drop(Client& client, const std::string& why) {
  log_line(format_address(client.peer) + ": " + why);
  close_client(client);
}

void Server::on_event(Client& client) {
  switch (client.state) {
    case Client::State::kRequest:
      return on_request(client);
    case Client::State::kPost:
      return on_post_bytes(client);
    case Client::State::kGoAhead:
      return on_go_ahead(client);
    case Client::State::kSending:
      return send_history(client);
    case Client::State::kDraining:
      return drain(client);
  }
}

std::optional<char> Server::receive_byte(Client& client) {
  char byte;
  const ssize_t n = ::recv(client.fd, &byte, 1, 0);
  if (n > 0) return byte;
  if (n == 0) {
    close_client(client);  // the client left before this step: nothing to say
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    drop(client, errno_text(errno));
  }
  return std::nullopt;
}

void Server::on_request(Client& client) {
  const auto received = receive_byte(client);
  if (!received) return;
  const char request = *received;
  progress(client);
  if (request == 0x01) {
    client.state = Client::State::kPost;
    return on_post_bytes(client);
  }
  if (request != 0x00) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(request);
    return drop(client,
                std::string("unknown request byte 0x") + kHex[byte >> 4] + kHex[byte & 0x0F]);
  }
  client.size = history_.text().size();
  client.total = client.size + history_.leading_nuls(client.size);
  const std::string field = std::to_string(client.size);
  // Ten bytes at most on a fresh connection: one send takes them all.
  if (::send(client.fd, field.data(), field.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(field.size())) {
    return drop(client, "cannot send the size field: " + errno_text(errno));
  }
  client.state = Client::State::kGoAhead;
}

void Server::on_post_bytes(Client& client) {
  // Read until the socket is empty: a post whose bytes have all arrived is then
  // stored at once, so posts sent one after the other keep their order.
  char buffer[kReadChunk];
  bool moved = false;
  for (;;) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return drop(client, errno_text(errno));
      if (moved) progress(client);
      return;
    }
    if (n == 0) break;
    moved = true;
    client.message.append(buffer, static_cast<std::size_t>(n));
    if (!history_.fits(client.message.size())) break;
  }
  if (history_.fits(client.message.size()) && history_.append(client.message))
    return close_client(client);
  drop(client,
       "post refused: the history would pass " + std::to_string(options_.max_history) + " bytes");
}

void Server::on_go_ahead(Client& client) {
  const auto byte = receive_byte(client);
  if (!byte) return;
  if (*byte != 0x01) return drop(client, "expected the go-ahead byte 0x01");
  progress(client);
  client.state = Client::State::kSending;
  watch(client, EPOLLOUT);
  send_history(client);
}

void Server::send_history(Client& client) {
  static const std::array<char, 4096> kNuls{};
  bool moved = false;
  while (client.sent < client.total) {
    const char* data;
    std::size_t length;
    if (client.sent < client.size) {
      data = history_.text().data() + client.sent;
      length = static_cast<std::size_t>(client.size - client.sent);
    } else {
      data = kNuls.data();
      length = static_cast<std::size_t>(
          std::min<std::uint64_t>(client.total - client.sent, kNuls.size()));
    }
    const ssize_t n = ::send(client.fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return drop(client, errno_text(errno));
    }
    client.sent += static_cast<std::uint64_t>(n);
    moved = true;
  }
  if (moved) progress(client);
  if (client.sent < client.total) return;
  // All sent: end our side and let the client close first, so that nothing it
  // still has to read is lost to a reset.
  ::shutdown(client.fd, SHUT_WR);
  client.state = Client::State::kDraining;
  watch(client, EPOLLIN);
}

void Server::drain(Client& client) {
  char buffer[512];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0) return progress(client);
  close_client(client);
}

}  // namespace natter::server
