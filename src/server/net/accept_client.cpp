// One accept, with what every accepted connection must pass.
#include "server/net/accept_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/endpoint.h"
#include "common/error.h"

namespace natter::server {

Accepted accept_client(int listener, FdBudget& budget, const std::vector<Network>& allow,
                       const std::vector<Network>& proxy_from, Bans::View* bans,
                       MainCounters& counters, Log& log) {
  Accepted result;
  if (!budget.reserve()) {
    result.outcome = Accepted::Outcome::kOutOfDescriptors;
    return result;
  }
  socklen_t length = sizeof result.address;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&result.address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    budget.give_back();
    if (errno == EINTR || errno == ECONNABORTED) {
      result.outcome = Accepted::Outcome::kRefused;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.outcome = Accepted::Outcome::kEmpty;
    } else if (errno == EMFILE || errno == ENFILE) {
      result.outcome = Accepted::Outcome::kOutOfDescriptors;
    } else {
      log.line(Cause::kSystem, "accept: " + Error::last_system().description());
      result.outcome = Accepted::Outcome::kFailed;
    }
    return result;
  }
  result.socket = ClientSocket(fd, budget, ClientSocket::kReserved);
  // A balancer's connection is let in by the address its header will give.
  result.proxied = !proxy_from.empty() && allowed(proxy_from, result.address);
  if (!result.proxied && !let_in(result.address, allow, bans, counters, log)) {
    result.socket = {};
    result.outcome = Accepted::Outcome::kRefused;
    return result;
  }
  bump_shared(counters.accepted);
  result.outcome = Accepted::Outcome::kAccepted;
  return result;
}

bool let_in(const sockaddr_storage& peer, const std::vector<Network>& allow, Bans::View* bans,
            MainCounters& counters, Log& log) {
  if (!allowed(allow, peer)) {
    bump_shared(counters.refused_allow);
    log.line(Cause::kNotAllowed, format_peer(peer) + ": not allowed, closed");
    return false;
  }
  if (bans == nullptr) return true;
  const Ban* ban = bans->covering(address_key(peer));
  if (ban == nullptr) return true;
  bump_shared(counters.refused_ban);
  log.line(Cause::kNotAllowed, format_peer(peer) + ": banned (" + format_network(ban->network) +
                                   (ban->reason.empty() ? "" : ": " + ban->reason) + "), closed");
  return false;
}

// What has come is peeked at, so that a header that ends inside it is taken
// without the request's first bytes; bytes that are all header so far are
// taken, so that level-triggered readiness does not come back for them.
ProxyRead read_proxy_header(int fd, std::string& so_far) {
  ProxyRead result;
  std::array<std::uint8_t, ProxyHeaderParser::kMostBytes> buffer;
  const std::size_t room = buffer.size() - std::min(so_far.size(), buffer.size());
  std::memcpy(buffer.data(), so_far.data(), buffer.size() - room);
  const ssize_t n = ::recv(fd, buffer.data() + so_far.size(), room, MSG_PEEK);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    result.outcome = ProxyRead::Outcome::kClosed;
    return result;
  }
  if (n < 0) return result;
  const std::size_t have = so_far.size() + static_cast<std::size_t>(n);
  auto parsed = ProxyHeaderParser::parse(std::span(buffer.data(), have));
  if (!parsed) {
    result.outcome = ProxyRead::Outcome::kBad;
    result.why = parsed.error().description();
    return result;
  }
  // Takes the peeked bytes that belong to the header: all of them, or up to its end.
  const std::size_t take =
      *parsed ? (*parsed)->length - so_far.size() : static_cast<std::size_t>(n);
  std::array<std::uint8_t, ProxyHeaderParser::kMostBytes> discard;
  if (::recv(fd, discard.data(), take, 0) != static_cast<ssize_t>(take)) {
    result.outcome = ProxyRead::Outcome::kClosed;
    return result;
  }
  if (!*parsed) {
    so_far.append(reinterpret_cast<const char*>(buffer.data() + so_far.size()), take);
    return result;
  }
  so_far.clear();
  result.outcome = ProxyRead::Outcome::kDone;
  result.header = **parsed;
  return result;
}

}  // namespace natter::server
