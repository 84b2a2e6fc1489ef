// The admin socket's listener and its connections.
#include "server/admin/admin_socket.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.h"

namespace natter::server {
namespace {

// Serves admin requests over a Unix socket, one per connection. accept_ready checks the peer's uid
// and adds a Conn; on_conn gathers bytes until the peer ends its sending side; ask parses them and
// passes the command to Commands::run. The result returns through answer, which finds the
// connection by its ticket and starts send_reply. finish only marks a connection and takes it off
// the loop, and end_turn frees it, so references to a Conn hold for the whole turn. on_time closes
// connections whose deadline has passed.
std::string login_of(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    return found->pw_name;
  return std::to_string(uid);
}

// Whether a server still answers at `address`: a socket file left behind by
// one that is gone refuses.
bool answered_at(const sockaddr_un& address) {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::expected<std::unique_ptr<AdminSocket>, std::string> AdminSocket::open(
    const std::string& path, EventLoop& loop, Log& log, Commands& commands, UniqueFd handed) {
  const auto failed = [&](const std::string& what) {
    return std::unexpected("--admin " + path + ": " + what);
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte, which the zeroed `address` already supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return failed("a path of 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes");
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd listener = std::move(handed);
  if (!listener) {
    // bind fails on a path that exists, so a leftover socket file has to go first. lstat does not
    // follow a symbolic link, so a link here is refused as not a socket.
    struct stat at_path {};
    if (::lstat(path.c_str(), &at_path) == 0) {
      if (!S_ISSOCK(at_path.st_mode)) return failed("exists and is not a socket");
      if (answered_at(address)) return failed("in use by another natter-server");
      if (::unlink(path.c_str()) != 0) return failed(Error::last_system().description());
    }
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return failed(Error::last_system().description());
    // The file is made 0600 from the start: no moment in which another
    // user could connect. The mask is set only while the threads that
    // create files have not started.
    const mode_t mask = ::umask(0177);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Taken at once, before a later call can change errno. The mask goes back before the error
    // return, so a failed bind does not leave it set for the process.
    const int bind_error = errno;
    ::umask(mask);
    if (bound != 0) return failed(Error::system(bind_error).description());
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0)
      return failed(Error::last_system().description());
  } else {
    // A handed-over listener is already bound, so only its mode is set: accept_ready loops until
    // accept4 would block, and a blocking listener would hang the main loop there.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return failed(Error::last_system().description());
  }
  std::unique_ptr<AdminSocket> admin(
      new AdminSocket(path, loop, log, commands, std::move(listener)));
  struct stat made {};
  // Read by path, since fstat on the descriptor would describe the socket and not its file. The
  // destructor compares these two values before it unlinks.
  if (::stat(path.c_str(), &made) == 0) {
    admin->device_ = made.st_dev;
    admin->inode_ = made.st_ino;
  }
  if (auto added = loop.add(admin->listener_.get(), EPOLLIN, admin->listening_); !added)
    return failed("epoll_ctl: " + added.error().description());
  return admin;
}

AdminSocket::AdminSocket(std::string path, EventLoop& loop, Log& log, Commands& commands,
                         UniqueFd listener)
    : path_(std::move(path)),
      loop_(loop),
      log_(log),
      commands_(commands),
      listener_(std::move(listener)) {}

AdminSocket::~AdminSocket() {
  conns_.clear();
  if (keep_file_) return;
  // Only the file this server made: a new server may have replaced it.
  struct stat at_path {};
  if (::lstat(path_.c_str(), &at_path) == 0 && at_path.st_dev == device_ &&
      at_path.st_ino == inode_)
    (void)::unlink(path_.c_str());
}

// Connections already accepted are still served. The flag also stops accept_ready if an event for
// the listener is still delivered.
void AdminSocket::handed_over() noexcept {
  keep_file_ = true;
  (void)loop_.remove(listener_.get());
}

void AdminSocket::accept_ready() {
  if (keep_file_) return;
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // These errors are passing ones: nothing waits, a signal came, or the peer left before it
      // was taken.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        log_.line(Cause::kSystem, "admin socket: accept: " + Error::last_system().description());
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    if (credentials.uid != ::geteuid() && credentials.uid != 0) {
      log_.line(Cause::kNotAllowed, "admin socket: uid " + std::to_string(credentials.uid) +
                                        " is not this server's user, closed");
      continue;
    }
    // Finished connections stay in the list until end_turn, so its size would count too many: with
    // 8 listed and 2 done, `live` is 6 and the new one is let in.
    const auto live = static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Conn& conn) { return !conn.done; }));
    if (live >= kMostConnections) {
      log_.line(Cause::kStalled, "admin socket: " + std::to_string(kMostConnections) +
                                     " requests at once already, closed");
      continue;
    }
    // The loop is given a reference to this element, so its address must not change; a std::list
    // keeps it when others are added or removed.
    Conn& conn = conns_.emplace_back(*this, std::move(fd));
    conn.peer.uid = credentials.uid;
    conn.peer.login = login_of(credentials.uid);
    conn.until = loop_.now() + kWithin;
    if (auto added = loop_.add(conn.fd.get(), EPOLLIN, conn); !added) {
      log_.line(Cause::kSystem, "admin socket: epoll_ctl: " + added.error().description());
      conn.done = true;
    }
  }
}

// The order of the tests gives the state: done, sending the reply, waiting for the answer, and
// last, still reading the request.
void AdminSocket::on_conn(Conn& conn, unsigned events) {
  if (conn.done) return;
  if (!conn.reply.empty()) return send_reply(conn);
  if (conn.asked) {
    // Gone before the answer: the act goes on, and nobody is told.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) finish(conn);
    return;
  }
  // A hang-up that comes with EPOLLIN goes on to the read, since the request may still be waiting
  // in the socket.
  if ((events & EPOLLIN) == 0 && (events & (EPOLLHUP | EPOLLERR)) != 0) return finish(conn);
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::recv(conn.fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return finish(conn);
    if (n == 0) return ask(conn);  // the request is whole
    conn.request.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after the append, so a request can pass the limit by at most one buffer, 4096 bytes.
    if (conn.request.size() > kAdminMostRequest) {
      conn.asked = true;
      // The refusal takes a ticket too, because answer finds its connection by nothing else.
      conn.ticket = next_ticket_++;
      answer(conn.ticket, Status::kBad, "the request is longer than any command");
      return;
    }
  }
}

void AdminSocket::ask(Conn& conn) {
  conn.asked = true;
  conn.ticket = next_ticket_++;
  conn.until = loop_.now() + kActWithin;
  // Its end of stream stays readable: watched for nothing until the answer.
  if (auto changed = loop_.change(conn.fd.get(), 0, conn); !changed) return finish(conn);
  const std::vector<std::string_view> words = admin_words(conn.request);
  auto command = parse_admin_command(words);
  if (!command) return answer(conn.ticket, Status::kBad, command.error());
  // run may call answer before it returns, so the ticket, the deadline and the loop's event mask
  // are all set by now.
  commands_.run(conn.ticket, *command, conn.peer);
}

void AdminSocket::answer(std::uint64_t ticket, Status status, const std::string& text) {
  // Tickets given out start at 1, so a connection still sending its request, with ticket 0, is not
  // matched. A second answer to one ticket is dropped, as the reply is no longer empty.
  const auto found = std::find_if(conns_.begin(), conns_.end(), [&](const Conn& conn) {
    return conn.ticket == ticket && !conn.done && conn.reply.empty();
  });
  if (found == conns_.end()) return;  // it gave up meanwhile
  // kDone with the text "ok" gives "0\nok\n", and with no text "0\n". The reply is thus never
  // empty, which is how on_conn knows that it is sending.
  found->reply.push_back(static_cast<char>(status));
  found->reply.push_back('\n');
  found->reply += text;
  if (!text.empty() && text.back() != '\n') found->reply.push_back('\n');
  // Asked for before the first send, so that a reply that does not fit at once is continued by
  // on_conn.
  if (auto changed = loop_.change(found->fd.get(), EPOLLOUT, *found); !changed)
    return finish(*found);
  send_reply(*found);
}

void AdminSocket::send_reply(Conn& conn) {
  while (conn.sent < conn.reply.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of SIGPIPE. `sent`
    // keeps the position between calls.
    const ssize_t n = ::send(conn.fd.get(), conn.reply.data() + conn.sent,
                             conn.reply.size() - conn.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return finish(conn);
    conn.sent += static_cast<std::size_t>(n);
  }
  finish(conn);
}

// Does not erase, since callers still hold the reference and on_time is walking the list. A second
// call changes nothing.
void AdminSocket::finish(Conn& conn) noexcept {
  if (conn.done) return;
  conn.done = true;
  (void)loop_.remove(conn.fd.get());
}

// The maximum time point means that no connection is waiting on a deadline.
Clock::time_point AdminSocket::next_deadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Conn& conn : conns_)
    if (!conn.done) next = std::min(next, conn.until);
  return next;
}

// answer does not renew `until`, so the time set in ask covers sending the reply as well. A
// command still running is not stopped; its late answer finds no connection.
void AdminSocket::on_time(Clock::time_point now) {
  for (Conn& conn : conns_) {
    if (conn.done || now < conn.until) continue;
    if (!conn.asked) log_.line(Cause::kStalled, "admin socket: no whole request in time, closed");
    finish(conn);
  }
}

// Destroying a Conn closes its descriptor, so this must run after the turn's events have been
// delivered.
void AdminSocket::end_turn() {
  conns_.remove_if([](const Conn& conn) { return conn.done; });
}

}  // namespace natter::server
