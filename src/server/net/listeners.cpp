// The listening sockets: their group per address, the sockets a service
// manager hands over, and what waits in their backlogs at the start and at a
// stop.
#include "server/net/listeners.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/endpoint.h"
#include "server/address/network.h"
#include "server/net/accept_client.h"
#include "server/net/service.h"
#include "server/net/tunables.h"
#include "server/ops/handover.h"

namespace natter::server {
namespace {

// A listening socket on `address`. The first of an address binds before it
// joins the group, so that an address another server holds is refused as
// taken; the others (`sibling`) join it.
Result<UniqueFd> listen_on(const SocketAddress& address, bool sibling) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_system());
  const int one = 1;
  // A fixed port is taken again at once after a stop, past its TIME_WAIT
  // connections. Port 0 asks for a fresh one: without SO_REUSEADDR the kernel
  // gives it to no other socket that binds between this bind and the listen.
  if (address.port() != 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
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

// Sends every connection to the group's first socket: while the group forms,
// so that no address's connections are spread over its backlogs before the
// filter above is in place.
bool pick_first_backlog(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace

Listeners::Listeners(const Options& options, Log& log, Admission& admission, Admission::Door& door,
                     MainCounters& counters, const Bans& bans)
    : options_(options),
      log_(log),
      admission_(admission),
      door_(door),
      counters_(counters),
      bans_(bans) {}

// The networks let in, said at start: naming any --allow leaves loopback out
// unless it is named too.
void Listeners::say_who_may_connect() const {
  if (!options_.proxy_from.empty()) {
    std::string balancers;
    for (const Network& network : options_.proxy_from)
      balancers += (balancers.empty() ? "" : ", ") + format_network(network);
    log_.line(Cause::kStatus, "taking the peer from the PROXY header of " + balancers);
  }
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

// A reload keeps the sockets it hands over: a --listen changed since (in the
// options file) waits for a restart, and the log says so.
void Listeners::say_if_listen_changed() {
  auto named = resolve_endpoint(options_.listen);
  if (!named) return;
  for (const SocketAddress& address : *named) {
    if (address.port() == 0) return;  // any port: whichever was chosen at the start
    if (std::find(addresses_.begin(), addresses_.end(), format_socket_address(address)) ==
        addresses_.end()) {
      std::string serving;
      for (const std::string& text : addresses_) serving += (serving.empty() ? "" : ", ") + text;
      log_.line(Cause::kStatus, "--listen " + options_.listen +
                                    " takes effect at a restart; a reload serves on " + serving);
      return;
    }
  }
}

std::expected<void, std::string> Listeners::listen(unsigned loops) {
  const unsigned backlogs = std::clamp(loops, 1U, kMostBacklogs);
  say_who_may_connect();
  auto handed = service::handed_listeners();
  if (!handed) return std::unexpected(handed.error());
  if (!handed->empty()) {
    handed_ = true;
    // A reload's new program is handed the very sockets that --listen named.
    if (!options_.listen.empty() && !started_by_reload())
      log_.line(Cause::kStatus, "--listen is ignored: serving on the sockets handed over");
    bool beyond_loopback = false;
    for (UniqueFd& fd : *handed) {
      SocketAddress bound;
      socklen_t length = sizeof bound.storage;
      if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound.storage), &length) != 0)
        return std::unexpected("getsockname: " + Error::last_system().description());
      bound.length = length;
      // A group of sockets on one address is one address.
      std::string text = format_socket_address(bound);
      if (std::find(addresses_.begin(), addresses_.end(), text) == addresses_.end())
        addresses_.push_back(std::move(text));
      if (!allowed(loopback_networks(), bound.storage) && bound.family() != AF_UNIX)
        beyond_loopback = true;
      listeners_.push_back(std::move(fd));
    }
    if (beyond_loopback && options_.allow.empty())
      log_.line(Cause::kStatus, "only loopback clients are allowed; add --allow");
    if (!options_.listen.empty() && started_by_reload()) say_if_listen_changed();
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
    listeners_.push_back(std::move(*fd));
    addresses_.push_back(format_socket_address(bound));
    // The other backlogs, if the filter that keeps each address's order can
    // be had; else the one. What comes while they join waits in the first,
    // and is taken from there before any loop accepts (take_early()).
    primaries_.push_back(primary);
    std::vector<UniqueFd> siblings;
    const bool grouped = backlogs > 1 && pick_first_backlog(primary);
    for (unsigned i = 1; grouped && i < backlogs; ++i) {
      auto sibling = listen_on(bound, true);
      if (!sibling) break;
      siblings.push_back(std::move(*sibling));
    }
    if (backlogs > 1 && siblings.size() + 1 == backlogs &&
        pick_backlog_by_peer(primary, bound.family(), static_cast<unsigned>(options_.ipv6_prefix),
                             backlogs)) {
      for (auto& sibling : siblings) listeners_.push_back(std::move(sibling));
    }
  }
  if (beyond_loopback && options_.allow.empty())
    log_.line(Cause::kStatus, "only loopback clients are allowed; add --allow");
  return {};
}

// Connections that came while a group formed are all in its first socket,
// and earlier than any that the filter sent elsewhere: they are taken here,
// in their order, before the loops accept.
void Listeners::take_early() {
  for (const int primary : primaries_)
    while (accept_ready(primary)) {
    }
  primaries_.clear();
}

std::size_t Listeners::backlog_of(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      info.tcpi_state != TCP_LISTEN || info.tcpi_sacked == 0)
    return SIZE_MAX;
  return info.tcpi_sacked;
}

std::vector<int> Listeners::listener_fds() const {
  std::vector<int> fds;
  fds.reserve(listeners_.size());
  for (const UniqueFd& fd : listeners_) fds.push_back(fd.get());
  return fds;
}

// The loops that accepted have stopped: what waits in the backlogs of
// sockets of our own is taken here and served, the rest is cut.
void Listeners::stop_accepting(bool hand_over) {
  if (handed_ || hand_over) return;
  for (const UniqueFd& listener : listeners_)
    for (int call = 0; call < kCallsAtStop; ++call)
      if (!accept_ready(listener.get())) break;
  listeners_.clear();
}

// At most kAcceptsPerCall; false once the backlog is empty or the budget spent.
bool Listeners::accept_ready(int listener) {
  for (int taken = 0; taken < kAcceptsPerCall; ++taken) {
    if (admission_.budget().full()) {
      admission_.out_of_descriptors();
      return false;
    }
    Accepted accepted = accept_client(listener, admission_.budget(), options_.allow,
                                      options_.proxy_from, &bans_, counters_, log_);
    switch (accepted.outcome) {
      case Accepted::Outcome::kAccepted: {
        // What is taken here was queued before the stop: a balancer has sent
        // its header by then, or it is not served.
        bool named_by_header = false;
        if (accepted.proxied) {
          std::string so_far;
          const ProxyRead header = read_proxy_header(accepted.socket.get(), so_far);
          if (header.outcome != ProxyRead::Outcome::kDone) {
            log_.line(Cause::kProtocol, format_peer(accepted.address) + ": " +
                                            (header.outcome == ProxyRead::Outcome::kBad
                                                 ? header.why
                                                 : std::string("no PROXY header")) +
                                            ", closed");
            break;
          }
          if (header.header.source) {
            accepted.address = *header.header.source;
            named_by_header = true;
          }
          if (!let_in(accepted.address, options_.allow, &bans_, counters_, log_)) break;
        }
        door_.take_passed({std::move(accepted.socket), accepted.address, named_by_header, -1});
        break;
      }
      case Accepted::Outcome::kRefused:
        break;
      case Accepted::Outcome::kOutOfDescriptors:
        admission_.out_of_descriptors();
        return false;
      case Accepted::Outcome::kEmpty:
      case Accepted::Outcome::kFailed:
        return false;
    }
  }
  return true;
}

}  // namespace natter::server
