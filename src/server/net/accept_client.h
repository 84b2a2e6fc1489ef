// Taking one connection off a listening socket: the descriptor budget's slot,
// --allow, the bans and their counters, and the PROXY header of a connection from a
// balancer that --proxy-from trusts. Every loop that accepts uses it.
//
// Thread rules: any thread; the budget, the counters and the log are shared
// by their own rules.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "server/address/network.h"
#include "server/loop/client_socket.h"
#include "server/moderation/bans.h"
#include "server/net/proxy_header.h"
#include "server/net/sender.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"

namespace natter::server {

struct Accepted {
  enum class Outcome : std::uint8_t {
    kAccepted,          // `socket` and `address` are the new connection
    kRefused,           // not allowed, or gone before it was taken: try the next
    kEmpty,             // nothing waits
    kOutOfDescriptors,  // the budget is spent, or the process or the system has none left
    kFailed,            // anything else, logged
  };
  Outcome outcome = Outcome::kEmpty;
  ClientSocket socket;
  sockaddr_storage address{};
  // From a --proxy-from network: its PROXY header, not yet read, names the
  // peer, and --allow is asked only then (let_in()).
  bool proxied = false;
};

// A connection let in, on its way to the loop that reads it.
struct PassedToMain {
  ClientSocket socket;
  sockaddr_storage address;      // the peer's, or the one its PROXY header named
  bool named_by_header = false;  // `address` came from a PROXY header
  int request = -1;              // the request byte if it came with the connection, else -1
  // The login that owned a post's connection as it was passed on, asked
  // only while the machine is slowed, for the log: Sender::kNoLogin when not
  // asked, Sender::kMachine when gone.
  std::uint32_t seen = Sender::kNoLogin;
};

// `bans` may be null (no bans are asked).
Accepted accept_client(int listener, FdBudget& budget, const std::vector<Network>& allow,
                       const std::vector<Network>& proxy_from, Bans::View* bans,
                       MainCounters& counters, Log& log);

// --allow and the bans for a peer (or the address a PROXY header gave):
// false, counted and logged, if it may not come in.
bool let_in(const sockaddr_storage& peer, const std::vector<Network>& allow, Bans::View* bans,
            MainCounters& counters, Log& log);

// Reads a proxied connection's PROXY header as far as it has come, and no
// byte past it. `so_far` keeps what was read of it between readinesses.
struct ProxyRead {
  enum class Outcome : std::uint8_t {
    kDone,     // `header` was read whole; the request follows
    kWaiting,  // more is to come: wait for the socket to be readable
    kClosed,   // the peer closed, or the connection failed, before the end of it
    kBad,      // not a PROXY header: `why`
  };
  Outcome outcome = Outcome::kWaiting;
  ProxyHeader header;
  std::string why;
};
ProxyRead read_proxy_header(int fd, std::string& so_far);

}  // namespace natter::server
