// Who a connection is, for the rules that count per sender: the post rate
// and its waiting bound, the hold rule's tokens and repairs, and the names
// the log gives them. The seats (--max-per-address), eviction and the order
// of posts count by address: they are decided when a connection comes, and
// whether a natter's post is still there to be asked about then is chance,
// so its posts could count as two senders and pass each other.
//
// An address is not one person: every natter on a machine, behind one SSH
// server or one NAT comes from one address, and any local program may pick
// any address of 127.0.0.0/8. So:
//   - a loopback peer is the login (user id) that owns its socket, as the
//     kernel's socket diagnostics tell it (PeerOwners), whatever loopback
//     address it came from. The superuser, who could stop the server anyway,
//     counts by address;
//   - a loopback peer whose socket is gone when it is asked is the machine:
//     natter closes its post at once, and the kernel keeps no owner for a
//     closed socket, so every login's natter posts are this one sender, from
//     whichever of 127.0.0.0/8 and ::1 they came (picking another buys
//     nothing). It stands for many people, so the post rate shares its
//     tokens among its runs (posts/runs.h);
//   - a client behind a balancer that --proxy-from trusts is the address its
//     PROXY header names;
//   - anyone else is its address, an IPv6 peer by its first --ipv6-prefix bits.
//
// Thread rules: a value; a PeerOwners belongs to one thread (each loop that
// asks has its own).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/fd.h"
#include "server/address/network.h"

namespace natter::server {

struct Sender {
  static constexpr std::uint32_t kNoLogin = UINT32_MAX;
  static constexpr std::uint32_t kMachine = UINT32_MAX - 1;
  AddressKey address{};          // all zero for a login and for the machine
  std::uint32_t uid = kNoLogin;  // the login, for a local peer; kMachine

  bool login() const noexcept { return uid < kMachine; }
  // Loopback posts whose owner is gone: whoever is on this machine.
  bool machine() const noexcept { return uid == kMachine; }
  friend bool operator==(const Sender&, const Sender&) = default;
};

struct SenderHash {
  std::size_t operator()(const Sender& sender) const noexcept;
};

Sender sender_of_address(const sockaddr_storage& peer, unsigned ipv6_prefix) noexcept;
Sender sender_of_login(uid_t uid) noexcept;
Sender sender_of_machine() noexcept;
// The sender of a peer whose owner cannot be asked (gone, or no diagnostics):
// the machine for a loopback peer, else its address. `proxied` as below.
Sender sender_without_owner(const sockaddr_storage& peer, unsigned ipv6_prefix,
                            bool proxied) noexcept;

// The sender as the log names it: the peer's address, and the user id for a
// login ("127.0.0.5 (uid 1001)"); the machine by the peer's address alone.
std::string describe(const Sender& sender, const sockaddr_storage& peer);
// " (uid 1001)" for a login, else nothing.
std::string login_label(const Sender& sender);

// Asks the kernel who owns the other end of a loopback connection: a lookup
// is one request on a netlink socket, which the kernel answers within the
// call, and one read of the answer.
class PeerOwners {
 public:
  // Without the diagnostics (a kernel without them, a sandbox that forbids
  // netlink) every peer counts by its address.
  static std::unique_ptr<PeerOwners> open();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The sender of the connection `fd` from `peer`: if `peer` is on
  // loopback, its login if its socket is open and not the superuser's, the
  // machine if its socket is gone; else its address. `proxied`: `peer` came
  // from a PROXY header, and is no socket of this machine's.
  Sender identify(int fd, const sockaddr_storage& peer, unsigned ipv6_prefix, bool proxied);
  // identify() for many connections, with one request to the kernel for all
  // of them. `local`, when given, is the connection's own address (that of
  // the listening socket it came through), which then need not be asked.
  struct Ask {
    int fd;
    const sockaddr_storage* peer;
    const sockaddr_storage* local;
    bool proxied;
    Sender sender;  // the answer
  };
  void identify_all(std::span<Ask> asks, unsigned ipv6_prefix);
  // The login that owns the loopback peer of `fd` now, not the superuser's;
  // none if the peer is elsewhere or its socket is gone.
  std::optional<uid_t> login_of(int fd, const sockaddr_storage& peer);

  // The user id that owns the socket at `peer` connected to `local`, if it
  // is a socket of this machine's still open.
  std::optional<uid_t> owner(const sockaddr_storage& local, const sockaddr_storage& peer);

 private:
  static constexpr std::size_t kBatch = 64;
  explicit PeerOwners(UniqueFd fd) : fd_(std::move(fd)) {}
  void identify_batch(std::span<Ask> asks, unsigned ipv6_prefix);
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

}  // namespace natter::server
