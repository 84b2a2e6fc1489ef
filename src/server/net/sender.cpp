// Senders, and the owner of a loopback peer by the kernel's socket diagnostics.
#include "server/net/sender.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace natter::server {
namespace {

// The kernel's bit for a socket that reads no more (RCV_SHUTDOWN), as the
// socket diagnostics report it.
constexpr std::uint8_t kReadShutdown = 1;
// The states of a peer socket that can be the other end of a connection the
// server holds. While the server holds its end, no other connection can have
// the same four addresses and ports; but a new connect that reuses them (a
// flood's, once the old socket is in TIME_WAIT) sits in SYN_SENT meanwhile,
// owned by whoever made it, and must not be taken for the post's sender.
constexpr std::uint32_t kConnectedStates = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) |
                                           (1U << TCP_FIN_WAIT2) | (1U << TCP_CLOSE_WAIT) |
                                           (1U << TCP_LAST_ACK) | (1U << TCP_CLOSING);

// An IPv4-mapped IPv6 address as the IPv4 one: the peer's own socket is IPv4.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  return storage;
}

// The port stays in network order, as the diagnostics request wants it.
std::uint16_t port_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

// `to` needs room for four words. An IPv4 address fills only the first, so the caller must have
// zeroed the rest.
void copy_address(const sockaddr_storage& address, std::uint32_t* to) {
  if (address.ss_family == AF_INET) {
    std::memcpy(to, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else {
    std::memcpy(to, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
}

}  // namespace

std::size_t SenderHash::operator()(const Sender& sender) const noexcept {
  // Senders known by login all have the zero address, so the uid must be mixed in to spread them.
  return AddressKeyHash{}(sender.address) ^ (std::size_t{sender.uid} * 0x9E3779B97F4A7C15ULL);
}

Sender sender_of_address(const sockaddr_storage& peer, unsigned ipv6_prefix) noexcept {
  return Sender{group_key(address_key(peer), ipv6_prefix), Sender::kNoLogin};
}

Sender sender_of_login(uid_t uid) noexcept { return Sender{{}, static_cast<std::uint32_t>(uid)}; }

Sender sender_of_machine() noexcept { return Sender{{}, Sender::kMachine}; }

Sender sender_without_owner(const sockaddr_storage& peer, unsigned ipv6_prefix,
                            bool proxied) noexcept {
  if (!proxied && allowed(loopback_networks(), peer)) return sender_of_machine();
  return sender_of_address(peer, ipv6_prefix);
}

std::string describe(const Sender& sender, const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr_storage plain = unmapped(peer);
  const void* address =
      plain.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(plain).sin_addr);
  std::string name =
      ::inet_ntop(plain.ss_family, address, text, sizeof text) != nullptr ? text : "?";
  return name + login_label(sender);
}

std::string login_label(const Sender& sender) {
  return sender.login() ? " (uid " + std::to_string(sender.uid) + ")" : std::string();
}

std::unique_ptr<PeerOwners> PeerOwners::open() {
  // A null result means that the diagnostics socket could not be opened.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return nullptr;
  return std::unique_ptr<PeerOwners>(new PeerOwners(std::move(fd)));
}

namespace {

// A loopback peer by what the kernel said of its owner: gone, the machine;
// the superuser, its address; anyone else, the login.
Sender sender_of_owner(std::optional<uid_t> uid, const sockaddr_storage& peer,
                       unsigned ipv6_prefix) {
  if (!uid) return sender_of_machine();
  if (*uid != 0) return sender_of_login(*uid);
  return sender_of_address(peer, ipv6_prefix);
}

}  // namespace

Sender PeerOwners::identify(int fd, const sockaddr_storage& peer, unsigned ipv6_prefix,
                            bool proxied) {
  if (proxied || !allowed(loopback_networks(), peer)) return sender_of_address(peer, ipv6_prefix);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const auto uid = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0
                       ? owner(local, peer)
                       : std::nullopt;
  return sender_of_owner(uid, peer, ipv6_prefix);
}

std::optional<uid_t> PeerOwners::login_of(int fd, const sockaddr_storage& peer) {
  if (!allowed(loopback_networks(), peer)) return std::nullopt;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  const auto uid = owner(local, peer);
  return uid && *uid != 0 ? uid : std::nullopt;
}

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The request for the one socket whose own end is `peer` and whose other end
// is `local`; false if the two are of different families.
bool make_request(const sockaddr_storage& local_address, const sockaddr_storage& peer_address,
                  std::uint32_t sequence, DiagRequest& message) {
  const sockaddr_storage local = unmapped(local_address);
  const sockaddr_storage peer = unmapped(peer_address);
  if (local.ss_family != peer.ss_family) return false;
  message = DiagRequest{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;  // a lookup of one socket filters by nothing
  message.request.id.idiag_sport = port_of(peer);
  message.request.id.idiag_dport = port_of(local);
  copy_address(peer, message.request.id.idiag_src);
  copy_address(local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return true;
}

// The owner a reply of `n` bytes names: none for NLMSG_ERROR (no such
// socket), a closed socket or one being closed.
std::optional<uid_t> owner_in(const nlmsghdr* header, std::size_t n) {
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      n < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A closed socket keeps no owner: no inode, and uid 0 reported.
  if (found->idiag_inode == 0) return std::nullopt;
  if (found->idiag_state >= 32 || (kConnectedStates & (1U << found->idiag_state)) == 0)
    return std::nullopt;
  // One being closed still has its owner for a moment after its end was
  // sent, but no longer reads: close() shuts both ways before the end goes
  // out, so a post that has ended and is being closed is told apart from
  // a client that has only ended what it sends and waits for the answer.
  // Without that, whether a natter's post had an owner would be chance.
  auto length = static_cast<int>(std::min<std::size_t>(n, header->nlmsg_len) -
                                 NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == INET_DIAG_SHUTDOWN &&
        RTA_PAYLOAD(attribute) >= sizeof(std::uint8_t) &&
        (*static_cast<const std::uint8_t*>(RTA_DATA(attribute)) & kReadShutdown) != 0)
      return std::nullopt;
  }
  return static_cast<uid_t>(found->idiag_uid);
}

// A reply is a few hundred bytes: the message and a few attributes.
constexpr std::size_t kReplyRoom = 512;

}  // namespace

// One request for one socket; the kernel answers it at once, in the same
// call.
std::optional<uid_t> PeerOwners::owner(const sockaddr_storage& local,
                                       const sockaddr_storage& peer) {
  DiagRequest message;
  if (!make_request(local, peer, ++sequence_, message)) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) std::array<char, kReplyRoom> reply;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    // A reply to an earlier request that gave up is passed over.
    if (header->nlmsg_seq != sequence_) continue;
    return owner_in(header, static_cast<std::size_t>(n));
  }
}

// The requests go in one message and the kernel answers each in that call,
// so the answers are all there to read at once: two system calls for a
// batch instead of two for each. Batches stay small enough for the netlink
// socket's receive buffer to hold all their answers; one that did not come
// anyway is asked for on its own.
void PeerOwners::identify_all(std::span<Ask> asks, unsigned ipv6_prefix) {
  for (std::size_t at = 0; at < asks.size(); at += kBatch)
    identify_batch(asks.subspan(at, std::min(kBatch, asks.size() - at)), ipv6_prefix);
}

void PeerOwners::identify_batch(std::span<Ask> asks, unsigned ipv6_prefix) {
  std::array<DiagRequest, kBatch> requests;
  std::array<std::size_t, kBatch> asked{};  // indices into asks, in the order sent
  std::size_t count = 0;
  const std::uint32_t first = sequence_ + 1;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    Ask& ask = asks[i];
    if (ask.proxied || !allowed(loopback_networks(), *ask.peer)) {
      ask.sender = sender_of_address(*ask.peer, ipv6_prefix);
      continue;
    }
    // The machine until an answer says otherwise.
    ask.sender = sender_of_machine();
    sockaddr_storage local{};
    if (ask.local != nullptr) {
      local = *ask.local;
    } else if (socklen_t length = sizeof local;
               ::getsockname(ask.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      continue;
    }
    if (!make_request(local, *ask.peer, first + static_cast<std::uint32_t>(count), requests[count]))
      continue;
    asked[count++] = i;
  }
  if (count == 0) return;
  sequence_ = first + static_cast<std::uint32_t>(count) - 1;
  std::array<bool, kBatch> answered{};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const std::size_t bytes = count * sizeof(DiagRequest);
  if (::sendto(fd_.get(), requests.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(bytes)) {
    alignas(nlmsghdr) std::array<std::array<char, kReplyRoom>, kBatch> replies;
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> headers{};
    for (std::size_t left = count; left != 0;) {
      for (std::size_t i = 0; i < left; ++i) {
        vectors[i] = {replies[i].data(), replies[i].size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int got =
          ::recvmmsg(fd_.get(), headers.data(), static_cast<unsigned>(left), MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const std::size_t n = headers[i].msg_len;
        if (n < sizeof(nlmsghdr)) continue;
        const auto* header = reinterpret_cast<const nlmsghdr*>(replies[i].data());
        // Answers to an earlier request that gave up are passed over.
        const std::uint32_t at = header->nlmsg_seq - first;
        if (at >= count || answered[at]) continue;
        answered[at] = true;
        Ask& ask = asks[asked[at]];
        ask.sender = sender_of_owner(owner_in(header, n), *ask.peer, ipv6_prefix);
        --left;
      }
    }
  }
  for (std::size_t at = 0; at < count; ++at) {
    Ask& ask = asks[asked[at]];
    if (!answered[at]) ask.sender = identify(ask.fd, *ask.peer, ipv6_prefix, ask.proxied);
  }
}

}  // namespace natter::server
