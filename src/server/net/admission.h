// Who gets in and when: the listening sockets, the per-address seats (an
// address is read on at most --max-per-address connections at once; the rest
// wait, first come first served) and the descriptor budget, with the eviction
// that keeps one host from using it up. The history loops accept (see
// net/accept_client.h) and pass on what is not a history request; at a stop, what is
// left in the backlogs is accepted here.
//
// Thread rules: the main loop's thread only; the budget is shared with the
// history loops by its own rules.
#pragma once

#include <netinet/in.h>

#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/loop/client_socket.h"
#include "server/loop/thread_role.h"
#include "server/net/accept_client.h"
#include "server/net/clients.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"

namespace natter::server {

struct Seats {
  std::size_t served = 0;  // clients of the address being read on the main loop
  Queue<Client> waiting;   // accepted, not yet read
  bool dirty = false;      // a seat came free this turn
};

class Admission {
 public:
  // Listening sockets for each address, at most: one SO_REUSEPORT group
  // with a socket for each loop that accepts, so that thousands of natters
  // reconnecting at once after a post find room (each backlog holds
  // net.core.somaxconn) and are taken on every core. A filter sends every
  // connection from one peer address (an IPv6 peer by a prefix no longer
  // than --ipv6-prefix) to the same backlog, where the kernel keeps them in
  // their order; one loop takes each backlog, so each address's
  // connections, and its posts, still reach the main loop in the order sent.
  static constexpr unsigned kMostBacklogs = 8;

  // What to do with a connection let in.
  class Door {
   public:
    virtual void take_passed(Arrival arrival) = 0;
    // Descriptors ran out and no client waits: answer the held requests now,
    // so that their descriptors come back within an exchange, not a hold.
    virtual void release_held() = 0;

   protected:
    ~Door() = default;
  };

  Admission(const Options& options, Log& log, Door& door, Clients& clients, MainCounters& counters);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Listens on the sockets a service manager handed over, or else where the
  // options say, with a socket for each of `loops` for each address (up to
  // kMostBacklogs); the error is the line to show the user.
  std::expected<void, std::string> listen(unsigned loops) NATTER_REQUIRES(kMainLoop);
  // Each listening socket, for one loop to accept on.
  std::vector<int> listener_fds() const;
  // A stop, once no loop accepts any more. Sockets of our own take what
  // waits in their backlog first and are closed; handed-over ones, and all of
  // them when `hand_over` (a reload), keep their backlog for the
  // next server.
  void stop_accepting(bool hand_over) NATTER_REQUIRES(kMainLoop);
  bool inherited() const noexcept { return inherited_; }
  // The budget is what the server can hold besides the descriptors it has now.
  void start(std::size_t clients_limit);
  // Takes what came to the listeners while they were set up; after start()
  // and before any loop accepts.
  void take_early() NATTER_REQUIRES(kMainLoop);
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }
  FdBudget& budget() noexcept { return budget_; }
  // A loop found the budget spent: one waiting client of the address that
  // holds the most goes, or else the held requests are answered.
  void out_of_descriptors() NATTER_REQUIRES(kMainLoop);

  // A new client: true if it has a seat now, else it waits in its address's queue.
  bool enter(Client& client) NATTER_REQUIRES(kMainLoop);
  // The client no longer holds or waits for a seat (closed, or passed to a
  // history loop).
  void leave(Client& client) NATTER_REQUIRES(kMainLoop);
  // Clients seated since the last call.
  std::vector<Client*> next_seated() NATTER_REQUIRES(kMainLoop);
  bool has_follow_ups() const noexcept { return !dirty_.empty() || freed_; }
  std::size_t waiting() const noexcept { return waiting_; }

 private:
  bool accept_ready(int listener);
  void say_who_may_connect() const;
  bool evict_one();

  const Options& options_;
  Log& log_;
  Door& door_;
  Clients& clients_;
  MainCounters& counters_;
  std::vector<UniqueFd> listeners_;
  std::vector<int> primaries_;  // the first socket of each group, until take_early()
  std::vector<std::string> addresses_;
  std::unordered_map<AddressKey, Seats, AddressKeyHash> seats_;
  std::vector<AddressKey> dirty_;
  FdBudget budget_;
  std::size_t waiting_ = 0;  // in all the waiting queues
  bool freed_ = false;       // a descriptor came back this turn
  bool inherited_ = false;   // the listeners came from the service manager
};

}  // namespace natter::server
