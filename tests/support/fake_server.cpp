// The fake server: one thread, one connection at a time, every read time-limited
// so that a test can never hang on it.
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace natter::testing {
namespace {

// Runs a scripted server on one background thread: the constructor binds, listens and starts the
// loop, which polls the listening socket beside a pipe and handles one connection to its end
// before it takes the next. The first byte picks the path: 1 collects a post until the client
// closes or goes quiet, 0 runs the current script and then records what the client sent. Tests
// read the records and replace the script under one mutex, and the wait functions sleep on a
// condition variable that each new record signals. The destructor wakes the loop through the pipe
// and joins it.
void set_receive_timeout(int fd, int milliseconds) {
  // The remainder becomes microseconds: 2000 ms gives {2, 0} and 200 ms gives {0, 200000}.
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

void FakePeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Any other failure, the send time limit included, drops the rest, and the script gets no
      // sign of it.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FakePeer::receive(std::size_t count) {
  std::string result;
  char buffer[4096];
  while (result.size() < count) {
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - result.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  // Bytes of a read that was cut short are kept too, as the record of a history exchange is made
  // from received_.
  received_ += result;
  return result;
}

FakeServer::FakeServer(Family family, std::uint16_t port) : family_(family) {
  const int domain = family == Family::kIpv4 ? AF_INET : AF_INET6;
  listen_fd_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == Family::kIpv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  // With port 0 the bind makes the system pick a port, so getsockname has to read the address
  // back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(family == Family::kIpv4 ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  // Set before the thread starts, so no lock is needed; until a test sets a script, a history
  // request gets an empty text.
  script_ = [](FakePeer& peer, std::size_t) { answer_history(peer, ""); };
  thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
  // Joinable only when the whole setup succeeded; the loop must have ended before its descriptors
  // are closed below.
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_fd_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeServer::endpoint() const {
  if (family_ == Family::kIpv4) return "127.0.0.1:" + std::to_string(port_);
  return "[::1]:" + std::to_string(port_);
}

void FakeServer::answer_history(FakePeer& peer, std::string_view text) {
  peer.send(std::to_string(text.size()));
  if (peer.receive(1) != "\x01") return;
  peer.send(text);
  // One NUL follows for each NUL that the text starts with: two NULs and an "a" give 2. A text of
  // nothing but NULs makes the search return npos, which the min turns into the text's size.
  const std::size_t nuls = std::min(text.find_first_not_of('\0'), text.size());
  peer.send(std::string(nuls, '\0'));
}

void FakeServer::serve_history(std::string text) {
  script_history(
      [text = std::move(text)](FakePeer& peer, std::size_t) { answer_history(peer, text); });
}

void FakeServer::serve_histories(std::vector<std::string> texts) {
  script_history([texts = std::move(texts)](FakePeer& peer, std::size_t index) {
    if (index < texts.size()) answer_history(peer, texts[index]);
  });
}

void FakeServer::script_history(HistoryScript script) {
  const std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> FakeServer::posts() const {
  const std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<std::string> FakeServer::history_exchanges() const {
  const std::lock_guard lock(mutex_);
  return exchanges_;
}

bool FakeServer::wait_for_posts(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first sleep, so posts recorded before this call count too.
  return changed_.wait_for(lock, limit, [&] { return posts_.size() >= count; });
}

bool FakeServer::wait_for_history_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return exchanges_.size() >= count; });
}

void FakeServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so that a shutdown wins over a connection that is
    // waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

// Owns fd and closes it on each path, since FakePeer does not; both kinds of record are made only
// after the close.
void FakeServer::handle(int fd) {
  set_receive_timeout(fd, 2000);
  FakePeer peer(fd);
  const std::string request = peer.receive(1);
  if (request == "\x01") {
    std::string message;
    // An empty part means an end of stream, an error or 2 s of silence, and the message then
    // counts as complete.
    for (std::string part; !(part = peer.receive(1 << 16)).empty();) message += part;
    ::close(fd);  // before the record, so that a test that sees it finds no open socket
    const std::lock_guard lock(mutex_);
    posts_.push_back(std::move(message));
    changed_.notify_all();
    return;
  }
  // The length is given because a bare literal would end at its NUL and compare as empty. A client
  // that sent no byte at all lands here too and leaves no record.
  if (request != std::string_view("\0", 1)) {
    ::close(fd);
    return;
  }
  HistoryScript script;
  std::size_t index;
  {
    // The script is copied and then run without the lock, so a slow one holds up no test thread
    // and may be replaced meanwhile. The index is the number of exchanges recorded so far, and
    // only this thread adds to them.
    const std::lock_guard lock(mutex_);
    script = script_;
    index = exchanges_.size();
  }
  script(peer, index);
  // Whatever else the client sends before it closes belongs to the record.
  set_receive_timeout(fd, 200);
  peer.receive(1 << 20);
  ::close(fd);
  const std::lock_guard lock(mutex_);
  exchanges_.push_back(peer.received());
  changed_.notify_all();
}

}  // namespace natter::testing
