// Taking one connection off a listening socket: the descriptor budget's slot,
// --allow and their counters. Every loop that accepts uses it.
//
// Thread rules: any thread; the budget, the counters and the log are shared
// by their own rules.
#pragma once

#include <netinet/in.h>

#include <vector>

#include "server/client_socket.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/network.h"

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
};

Accepted accept_client(int listener, FdBudget& budget, const std::vector<Network>& allow,
                       MainCounters& counters, Log& log);

}  // namespace natter::server
