// Accepting, the PROXY header and the request byte, and where each
// connection goes from the door.
#include "server/history/front_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/endpoint.h"
#include "common/error.h"
#include "server/address/network.h"
#include "server/history/history_loop.h"
#include "server/history/tunables.h"

namespace natter::server {
namespace {

// How many connections wait in a listening socket's backlog now.
std::size_t backlog_waiting(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_state == TCP_LISTEN ? info.tcpi_unacked : 0;
}

// A listening socket bound to every address: its connections' own
// addresses differ.
bool any_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  if (address.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return true;
}

}  // namespace

FrontDoor::FrontDoor(const Options& options, Log& log, EventLoop& loop, PeerOwners* owners,
                     Behind& behind, const HistoryLoop& home)
    : options_(options),
      log_(log),
      loop_(loop),
      owners_(owners),
      behind_(behind),
      home_(home),
      first_byte_wait_(StallRules::for_limits(options.stall_timeout, options.min_rate).first_byte /
                       2) {}

Result<void> FrontDoor::accept_on(const std::vector<int>& listeners, FdBudget& budget,
                                  MainCounters& counters, Acceptance& acceptance, const Bans* bans,
                                  ReturnWindow* window) {
  budget_ = &budget;
  window_ = window;
  if (bans != nullptr) bans_.emplace(*bans);
  main_counters_ = &counters;
  acceptance_ = &acceptance;
  for (const int fd : listeners) {
    const std::size_t door = window != nullptr ? window->door_of(fd) : kNoDoor;
    auto& listening = *listening_.emplace_back(std::make_unique<Listening>(*this, fd, door));
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && !any_address(local))
      listening.local = local;
    if (auto added = loop_.add(fd, EPOLLIN, listening); !added) return added;
  }
  listening_on_ = !listening_.empty();
  accepting_.store(listening_on_, std::memory_order_release);
  return {};
}

void FrontDoor::share_with(std::vector<HistoryLoop*> peers) {
  peers_ = std::move(peers);
  passing_.resize(peers_.size());
}

// A history request is served here, without passing the main loop; whatever
// else arrives goes on there, each address's connections in the order they
// were accepted, for its per-address seats and the order of posts. The
// request byte comes a moment after the connection, later when thousands of
// natters reconnect at once on a busy client host: a connection waits for it
// in unread_ for half the time the byte is allowed, and then goes on to the
// main loop, which watches it for the rest of that time.
void FrontDoor::accept_ready(Listening& listening) {
  if (!listening_on_) return;  // let go of earlier in this turn
  std::size_t arrived = 0;
  int taken = 0;
  const bool now_quiet = behind_.quiet();
  const bool gather = owners_ != nullptr && options_.hold.count() != 0 && !behind_.finishing();
  for (; taken < kAcceptsPerTurn; ++taken) {
    Accepted accepted = accept_client(listening.fd, *budget_, options_.allow, options_.proxy_from,
                                      bans_ ? &*bans_ : nullptr, *main_counters_, log_);
    if (accepted.outcome == Accepted::Outcome::kRefused) continue;
    if (accepted.outcome == Accepted::Outcome::kOutOfDescriptors) {
      pause_accepting(true);
      acceptance_->out_of_descriptors();
    }
    if (accepted.outcome != Accepted::Outcome::kAccepted) break;
    HistoryConn& conn = behind_.admit(PassedToHistory{std::move(accepted.socket), accepted.address,
                                                      std::nullopt, std::nullopt, listening.door});
    conn.queued_since = loop_.now();
    conn.proxied = accepted.proxied;
    unread_.push_back(conn);
    ++arrived;
    read_request(conn, now_quiet, gather);
  }
  identify_gathered(listening, now_quiet);
  // What still waits is asked only when this turn could not take it all.
  if (window_ != nullptr && arrived != 0)
    window_->arrived(listening.door, arrived,
                     taken == kAcceptsPerTurn ? backlog_waiting(listening.fd) : 0, loop_.now());
}

// The request byte of a connection in unread_, if it is here.
void FrontDoor::read_request(HistoryConn& conn, bool now_quiet, bool gather) {
  if (conn.proxied && !read_header(conn)) return;
  char request;
  const ssize_t n = ::recv(conn.socket.get(), &request, 1, 0);
  if (n == 0) return behind_.close(conn);  // left before asking anything
  if (n == 1 && request == 0x00) {
    // A loopback natter's owner is asked with the others of this accept.
    if (gather && !conn.identified && !conn.named_by_header &&
        allowed(loopback_networks(), conn.address))
      return identifying_.push_back(conn);
    return serve_here_or_pass(conn, now_quiet);
  }
  if (n == 1) return pass_to_main(conn, static_cast<unsigned char>(request));
  if (try_again(errno) && !conn.watched) {
    (void)watch(conn);
    return;
  }
  if (!try_again(errno)) pass_to_main(conn, -1);  // the main loop reports it
}

// The owners of the loopback history requests this accept read, asked in one
// exchange with the kernel; then each is served, in the order they came.
void FrontDoor::identify_gathered(const Listening& listening, bool now_quiet) {
  if (identifying_.empty()) return;
  const std::vector<HistoryConn*> gathered = identifying_.snapshot();
  // Only a door with the diagnostics gathers; without them the loop asks
  // for each as the rule needs it.
  if (owners_ != nullptr) {
    std::vector<PeerOwners::Ask> asks;
    asks.reserve(gathered.size());
    const sockaddr_storage* local = listening.local ? &*listening.local : nullptr;
    for (HistoryConn* conn : gathered)
      asks.push_back({conn->socket.get(), &conn->address, local, false, Sender{}});
    owners_->identify_all(asks, static_cast<unsigned>(options_.ipv6_prefix));
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      gathered[i]->sender = asks[i].sender;
      gathered[i]->identified = true;
    }
  }
  for (HistoryConn* conn : gathered) serve_here_or_pass(*conn, now_quiet);
}

// A balancer's connection: its PROXY header, as far as it has come. True once
// it has been read whole and the peer it names is let in: the connection is
// then that peer's, for every rule. Under the same deadline as the request
// byte, since a balancer sends the header as soon as it connects.
bool FrontDoor::read_header(HistoryConn& conn) {
  const ProxyRead read = read_proxy_header(conn.socket.get(), conn.header);
  switch (read.outcome) {
    case ProxyRead::Outcome::kWaiting:
      if (!conn.watched) (void)watch(conn);
      return false;
    case ProxyRead::Outcome::kClosed:
      behind_.close(conn);
      return false;
    case ProxyRead::Outcome::kBad:
      bump_shared(main_counters_->refused_proxy);
      behind_.drop(conn, Cause::kProtocol, read.why + ", closed");
      return false;
    case ProxyRead::Outcome::kDone:
      break;
  }
  conn.proxied = false;
  std::string().swap(conn.header);
  if (read.header.source) {
    conn.address = *read.header.source;
    conn.named_by_header = true;
  }
  if (!let_in(conn.address, options_.allow, bans_ ? &*bans_ : nullptr, *main_counters_, log_)) {
    behind_.close(conn);
    return false;
  }
  conn.key = group_key(address_key(conn.address), static_cast<unsigned>(options_.ipv6_prefix));
  return true;
}

// Out of unread_ before its request byte came: on to the main loop, which
// watches for the byte; a balancer's connection whose header has not come
// whole is not served.
void FrontDoor::pass_unread_to_main(HistoryConn& conn) {
  if (!conn.proxied) return pass_one_to_main(conn, -1);
  behind_.drop(conn, Cause::kStalled, "no whole PROXY header in time, closed");
}

// Sends a connection in unread_ on to the main loop. Those of its address
// accepted before it go first: whatever they sent came before its connect.
void FrontDoor::pass_to_main(HistoryConn& conn, int request) {
  for (HistoryConn* earlier : unread_.snapshot()) {
    if (earlier == &conn) break;
    if (earlier->proxied || earlier->key != conn.key) continue;
    char byte;
    const ssize_t n = ::recv(earlier->socket.get(), &byte, 1, 0);
    if (n == 0) {
      behind_.close(*earlier);
    } else if (n == 1 && byte == 0x00) {
      serve_here_or_pass(*earlier, behind_.quiet());
    } else {
      pass_one_to_main(*earlier, n == 1 ? static_cast<unsigned char>(byte) : -1);
    }
  }
  pass_one_to_main(conn, request);
}

// The filter gives each address one backlog, so one machine's natters all
// come to one loop: held there together, a post's release would answer them
// one after another. A loop that holds clearly more than the least busy one
// (by the counts loops publish each turn, and what this turn gave them)
// passes the request there; one whose addresses weigh alike keeps its own.
void FrontDoor::serve_here_or_pass(HistoryConn& conn, bool now_quiet) {
  std::size_t least = 0;
  std::size_t fewest = SIZE_MAX;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const std::size_t count =
        peers_[i] == &home_ ? behind_.connections() - 1 : peers_[i]->load() + passing_[i].size();
    if (count < fewest) {
      fewest = count;
      least = i;
    }
  }
  if (peers_.empty() || peers_[least] == &home_ ||
      behind_.connections() - 1 <= fewest + fewest / kShareAbove + kShareSlack)
    return behind_.serve(conn, now_quiet);
  // The rule is asked here, in the order the address's requests came: it
  // matches them to the answers its natters got by that order.
  const std::optional<HoldRule::Verdict> verdict = behind_.decide(conn);
  if (conn.watched) (void)loop_.remove(conn.socket.get());
  passing_[least].push_back({std::move(conn.socket), conn.address,
                             conn.identified ? std::optional(conn.sender) : std::nullopt, verdict,
                             conn.door});
  behind_.close(conn);
}

// A post is passed on young, when a natter's socket may still be open: while
// the machine is slowed, its owner is asked then, so that the log can name
// who floods. It decides nothing, since it is there by chance.
void FrontDoor::pass_one_to_main(HistoryConn& conn, int request) {
  if (conn.watched) (void)loop_.remove(conn.socket.get());
  std::uint32_t seen = Sender::kNoLogin;
  if (request == 0x01 && owners_ && !conn.named_by_header &&
      main_counters_->machine_slowed.load(std::memory_order_relaxed) != 0 &&
      allowed(loopback_networks(), conn.address)) {
    const auto uid = owners_->login_of(conn.socket.get(), conn.address);
    seen = uid ? static_cast<std::uint32_t>(*uid) : Sender::kMachine;
  }
  passing_to_main_.push_back(
      {std::move(conn.socket), conn.address, conn.named_by_header, request, seen});
  behind_.close(conn);
}

void FrontDoor::pause_accepting(bool paused) {
  if (!listening_on_) return;
  if (paused == (paused_until_ != Clock::time_point::max())) return;
  paused_until_ = paused ? loop_.now() + kAcceptPause : Clock::time_point::max();
  for (const auto& listening : listening_) {
    if (auto changed = loop_.change(listening->fd, paused ? 0U : EPOLLIN, *listening); !changed)
      log_.line(Cause::kSystem, "epoll_ctl: " + changed.error().description());
  }
}

bool FrontDoor::watch(HistoryConn& conn) {
  if (auto added = loop_.add(conn.socket.get(), EPOLLIN, conn); !added) {
    behind_.drop(conn, Cause::kSystem, "epoll_ctl: " + added.error().description());
    return false;
  }
  conn.watched = true;
  return true;
}

// The listeners' handlers stay: an event of this turn's batch may still
// name one. accepting() turns false in end_turn(), once no event of the
// batch can reach a listener, so the caller's close cannot race an accept.
void FrontDoor::stop_accepting() {
  if (!listening_on_) return;
  for (const auto& listening : listening_) (void)loop_.remove(listening->fd);
  listening_on_ = false;
  while (HistoryConn* conn = unread_.front()) pass_unread_to_main(*conn);
  paused_until_ = Clock::time_point::max();
}

void FrontDoor::accept_again() {
  if (listening_on_) return;
  for (const auto& listening : listening_) {
    if (auto added = loop_.add(listening->fd, EPOLLIN, *listening); !added)
      log_.line(Cause::kSystem, "epoll_ctl: " + added.error().description());
  }
  listening_on_ = !listening_.empty();
  accepting_.store(listening_on_, std::memory_order_release);
}

void FrontDoor::pass_unread() {
  while (HistoryConn* conn = unread_.front()) pass_unread_to_main(*conn);
}

void FrontDoor::on_time(Clock::time_point now) {
  if (now >= paused_until_) pause_accepting(false);
  while (HistoryConn* conn = unread_.front()) {
    if (conn->queued_since + first_byte_wait_ > now) break;
    pass_unread_to_main(*conn);
  }
}

Clock::time_point FrontDoor::next_deadline() const {
  auto next = paused_until_;
  if (const HistoryConn* conn = unread_.front())
    next = std::min(next, conn->queued_since + first_byte_wait_);
  return next;
}

void FrontDoor::end_turn() {
  if (!passing_to_main_.empty()) acceptance_->pass_in(std::exchange(passing_to_main_, {}));
  for (std::size_t i = 0; i < passing_.size(); ++i)
    if (!passing_[i].empty()) peers_[i]->pass_in(std::exchange(passing_[i], {}));
  if (!listening_on_ && accepting_.exchange(false, std::memory_order_acq_rel) && acceptance_)
    acceptance_->stopped_accepting();
}

}  // namespace natter::server
