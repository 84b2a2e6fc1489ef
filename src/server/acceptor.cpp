// One accept, with what every accepted connection must pass.
#include "server/acceptor.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/endpoint.h"
#include "common/error.h"

namespace natter::server {

// Reserves a budget slot before accept4, so that a spent budget leaves the connection in the
// kernel's backlog. The allow list is checked only after the accept, because the peer's address
// comes with it. Each call takes at most one connection, and the outcome tells the caller whether
// to go on.
Accepted accept_client(int listener, FdBudget& budget, const std::vector<Network>& allow,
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
    // No socket exists yet to hold the reserved slot, so it is returned by hand.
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
  // The slot reserved above goes with the descriptor, so the paths below do not call give_back.
  result.socket = ClientSocket(fd, budget, ClientSocket::kReserved);
  if (!allowed(allow, result.address)) {
    bump_shared(counters.refused_allow);
    log.line(Cause::kNotAllowed, format_peer(result.address) + ": not allowed, closed");
    // Drops the refused connection now; the address stays filled in.
    result.socket = {};
    result.outcome = Accepted::Outcome::kRefused;
    return result;
  }
  bump_shared(counters.accepted);
  result.outcome = Accepted::Outcome::kAccepted;
  return result;
}

}  // namespace natter::server
