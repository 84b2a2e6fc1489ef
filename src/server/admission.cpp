// Listening, accepting, per-address turns and the descriptor budget.
#include "server/admission.h"

#include <linux/filter.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/endpoint.h"
#include "server/network.h"
#include "server/service.h"

namespace natter::server {
namespace {

// How soon to try accepting again after the system ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The listener stays readable, so what is left waits for the next turn:
// clients that connect as fast as they are served must not keep the loop from
// the connections it has already taken.
constexpr int kAcceptsPerTurn = 64;
// Listening sockets for each address, in one SO_REUSEPORT group, so that
// thousands of natters reconnecting at once after a post find room: each
// backlog holds net.core.somaxconn. A filter sends every connection from one
// peer address (an IPv6 peer by a prefix no longer than --ipv6-prefix) to the
// same backlog, where the kernel keeps them in their order, so the main loop
// still takes each address's connections, and its posts, in the order sent.
constexpr unsigned kBacklogs = 8;

// A listening socket on `address`. The first of an address binds before it
// joins the group, so that an address another server holds is refused as
// taken; the others (`sibling`) join it.
Result<UniqueFd> listen_on(const SocketAddress& address, bool sibling) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_system());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (address.family() == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (sibling && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (::bind(fd.get(), address.get(), address.length) != 0) return fail(Error::last_system());
  if (!sibling && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Error::last_system());
  return fd;
}

// Picks a group member by the peer's address: IPv4's whole source address,
// or the first 32 (or 16) bits of IPv6's, taken from the network header.
bool pick_backlog_by_peer(int fd, int family, unsigned ipv6_prefix, unsigned members) {
  const auto net = static_cast<std::uint32_t>(SKF_NET_OFF);
  std::vector<sock_filter> code;
  if (family == AF_INET) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 12));
  } else if (ipv6_prefix >= 32) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 8));
  } else {
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, net + 8));
  }
  code.push_back(BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, members));
  code.push_back(BPF_STMT(BPF_RET | BPF_A, 0));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace

Admission::Admission(const Options& options, Log& log, EventLoop& loop, Door& door,
                     Clients& clients, MainCounters& counters)
    : options_(options),
      log_(log),
      loop_(loop),
      door_(door),
      clients_(clients),
      counters_(counters) {}

// The networks let in, said at start: naming any --allow leaves loopback out
// unless it is named too.
void Admission::say_who_may_connect() const {
  if (options_.allow.empty()) return;
  std::string networks;
  for (const Network& network : options_.allow)
    networks += (networks.empty() ? "" : ", ") + format_network(network);
  sockaddr_storage local{};
  reinterpret_cast<sockaddr_in&>(local).sin_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool loopback = allowed(options_.allow, local);
  log_.line(Cause::kStatus,
            "allowing " + networks + (loopback ? "" : "; loopback is not among them"));
}

std::expected<void, std::string> Admission::listen() {
  say_who_may_connect();
  auto handed = service::inherited_listeners();
  if (!handed) return std::unexpected(handed.error());
  if (!handed->empty()) {
    inherited_ = true;
    if (!options_.listen.empty())
      log_.line(Cause::kStatus, "--listen is ignored: serving on the sockets handed over");
    for (UniqueFd& fd : *handed) {
      SocketAddress bound;
      socklen_t length = sizeof bound.storage;
      if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound.storage), &length) != 0)
        return std::unexpected("getsockname: " + Error::last_system().description());
      bound.length = length;
      addresses_.push_back(format_socket_address(bound));
      if (!allowed(loopback_networks(), bound.storage) && options_.allow.empty() &&
          bound.family() != AF_UNIX)
        log_.line(Cause::kStatus, "only loopback clients are allowed; add --allow");
      listeners_.push_back(std::make_unique<Listener>(*this, std::move(fd)));
    }
    return {};
  }
  std::vector<SocketAddress> addresses;
  const bool by_default = options_.listen.empty();
  if (by_default) {
    for (const char* text : {"127.0.0.1:11234", "[::1]:11234"})
      addresses.push_back(*parse_socket_address(text));
  } else {
    auto resolved = resolve_endpoint(options_.listen);
    if (!resolved)
      return std::unexpected("cannot listen on " + options_.listen + ": " +
                             resolved.error().description());
    if (resolved->empty())
      return std::unexpected("cannot listen on " + options_.listen + ": no address");
    addresses = std::move(*resolved);
  }
  bool beyond_loopback = false;
  for (const SocketAddress& address : addresses) {
    const std::string text = format_socket_address(address);
    if (std::find(addresses_.begin(), addresses_.end(), text) != addresses_.end()) continue;
    auto fd = listen_on(address, false);
    if (!fd) {
      // The default includes ::1 only where the machine has it.
      const int code = fd.error().code();
      const bool absent = code == EADDRNOTAVAIL || code == EAFNOSUPPORT;
      if (by_default && absent && address.family() == AF_INET6) continue;
      return std::unexpected("cannot listen on " + text + ": " + fd.error().description());
    }
    // Port 0 asks for any free port: report the one the system chose.
    SocketAddress bound;
    socklen_t length = sizeof bound.storage;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound.storage), &length) != 0)
      return std::unexpected("getsockname: " + Error::last_system().description());
    bound.length = length;
    beyond_loopback = beyond_loopback || !allowed(loopback_networks(), bound.storage);
    const int primary = fd->get();
    listeners_.push_back(std::make_unique<Listener>(*this, std::move(*fd)));
    addresses_.push_back(format_socket_address(bound));
    // The other backlogs, if the filter that keeps each address's order can
    // be had; else the one.
    std::vector<std::unique_ptr<Listener>> siblings;
    for (unsigned i = 1; i < kBacklogs; ++i) {
      auto sibling = listen_on(bound, true);
      if (!sibling) break;
      siblings.push_back(std::make_unique<Listener>(*this, std::move(*sibling)));
    }
    if (siblings.size() + 1 == kBacklogs &&
        pick_backlog_by_peer(primary, bound.family(), static_cast<unsigned>(options_.ipv6_prefix),
                             kBacklogs)) {
      for (auto& sibling : siblings) listeners_.push_back(std::move(sibling));
    }
  }
  if (beyond_loopback && options_.allow.empty())
    log_.line(Cause::kStatus, "only loopback clients are allowed; add --allow");
  return {};
}

std::expected<void, std::string> Admission::start(std::size_t clients_limit) {
  budget_.set_limit(clients_limit);
  for (auto& listener : listeners_) {
    if (auto added = loop_.add(listener->fd.get(), EPOLLIN, *listener); !added)
      return std::unexpected("epoll_ctl: " + added.error().description());
  }
  return {};
}

void Admission::stop_accepting(bool hand_over) {
  const bool keep = inherited_ || hand_over;
  for (auto& listener : listeners_) {
    // Each call takes a bounded number; what is left after these is cut.
    if (!keep)
      for (int round = 0; round < 64; ++round) accept_ready(*listener);
    (void)loop_.remove(listener->fd.get());
  }
  if (!keep) listeners_.clear();
  accepting_ = false;
}

std::vector<UniqueFd> Admission::release_listeners() {
  std::vector<UniqueFd> sockets;
  sockets.reserve(listeners_.size());
  for (auto& listener : listeners_) sockets.push_back(std::move(listener->fd));
  listeners_.clear();
  return sockets;
}

void Admission::accept_ready(Listener& listener) {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    if (budget_.full()) {
      // The evicted client's descriptor comes back at the end of this turn;
      // the rest wait in the kernel's backlog.
      if (!evict_one()) set_listening(false);
      return;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE) {
        if (!evict_one()) set_listening(false);
        return;
      }
      log_.line(Cause::kSystem, "accept: " + Error::last_system().description());
      return;
    }
    ClientSocket socket(fd, budget_);
    if (!allowed(options_.allow, address)) {
      bump(counters_.refused_allow);
      log_.line(Cause::kNotAllowed, format_peer(address) + ": not allowed, closed");
      continue;
    }
    bump(counters_.accepted);
    door_.admitted(std::move(socket), address);
  }
}

bool Admission::enter(Client& client) {
  Turn& turn = turns_[client.key];
  client.turn = &turn;
  if (turn.waiting.empty() && turn.served < options_.max_per_address) {
    ++turn.served;
    return true;
  }
  turn.waiting.push_back(client);
  ++waiting_;
  return false;
}

void Admission::leave(Client& client) {
  Turn* turn = std::exchange(client.turn, nullptr);
  if (turn == nullptr) return;
  freed_ = true;
  if (client.in(turn->waiting)) {
    client.leave();
    --waiting_;
  } else {
    --turn->served;
  }
  if (!turn->dirty) {
    turn->dirty = true;
    dirty_.push_back(client.key);
  }
}

std::vector<Client*> Admission::next_turns() {
  std::vector<Client*> ready;
  for (const AddressKey& key : dirty_) {
    const auto found = turns_.find(key);
    if (found == turns_.end()) continue;
    Turn& turn = found->second;
    turn.dirty = false;
    while (!turn.waiting.empty() && turn.served < options_.max_per_address) {
      Client* next = turn.waiting.front();
      next->leave();
      --waiting_;
      ++turn.served;
      ready.push_back(next);
    }
    if (turn.served == 0 && turn.waiting.empty()) turns_.erase(found);
  }
  dirty_.clear();
  if (std::exchange(freed_, false)) set_listening(true);
  return ready;
}

// Descriptors ran out: close the newest waiting connection of the address that
// holds the most, so that one host cannot shut out the others.
bool Admission::evict_one() {
  Turn* heaviest = nullptr;
  for (auto& [key, turn] : turns_) {
    if (!turn.waiting.empty() &&
        (heaviest == nullptr ||
         turn.served + turn.waiting.size() > heaviest->served + heaviest->waiting.size()))
      heaviest = &turn;
  }
  if (heaviest == nullptr) {
    door_.release_held();
    return false;
  }
  Client& newest = *heaviest->waiting.back();
  clients_.drop(newest, Cause::kEvicted,
                "closed unserved: out of descriptors, and this address holds the most");
  return true;
}

void Admission::set_listening(bool on) {
  if (on == listening_ || !accepting_) return;
  listening_ = on;
  retry_accept_ = loop_.now() + kAcceptRetry;
  for (auto& listener : listeners_) {
    if (auto changed = loop_.change(listener->fd.get(), on ? EPOLLIN : 0U, *listener); !changed)
      log_.line(Cause::kSystem, "epoll_ctl: " + changed.error().description());
  }
}

void Admission::on_time(Clock::time_point now) {
  if (!listening_ && now >= retry_accept_) set_listening(true);
}

Clock::time_point Admission::next_deadline() const noexcept {
  return listening_ || !accepting_ ? Clock::time_point::max() : retry_accept_;
}

}  // namespace natter::server
