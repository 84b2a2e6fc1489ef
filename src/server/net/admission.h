// Who gets read and when: the per-address seats (an address is read on at
// most --max-per-address connections at once; the rest wait, first come
// first served) and the descriptor budget, with the eviction that keeps one
// host from using it up. The history loops accept (see net/accept_client.h)
// and pass on what is not a history request; the listening sockets are
// Listeners'.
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
#include "server/ops/options.h"

namespace natter::server {

struct Seats {
  std::size_t served = 0;  // clients of the address being read on the main loop
  Queue<Client> waiting;   // accepted, not yet read
  bool dirty = false;      // a seat came free this turn
};

class Admission {
 public:
  // What to do with a connection let in.
  class Door {
   public:
    virtual void take_passed(PassedToMain arrival) = 0;
    // Descriptors ran out and no client waits: answer the held requests now,
    // so that their descriptors come back within an exchange, not a hold.
    virtual void release_held() = 0;
    // And close one seated post that holds a descriptor without ending: the
    // slowest for its size of the address that holds the most. False if
    // there is none.
    virtual bool evict_seated() = 0;

   protected:
    ~Door() = default;
  };

  Admission(const Options& options, Door& door, Clients& clients);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The budget is what the server can hold besides the descriptors it has now.
  void start(std::size_t clients_limit);
  FdBudget& budget() noexcept { return budget_; }
  // A loop found the budget spent: one waiting client of the address that
  // holds the most goes, or else the held requests are answered and one
  // seated post goes (see Door::evict_seated()), so that neither waiting
  // nor seated connections can keep a watching natter out.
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
  // Connections open on the main loop now (seated or waiting), by address
  // key, for natter-admin.
  std::vector<std::pair<AddressKey, std::size_t>> open_by_address() const;

 private:
  bool evict_one();

  const Options& options_;
  Door& door_;
  Clients& clients_;
  std::unordered_map<AddressKey, Seats, AddressKeyHash> seats_;
  std::vector<AddressKey> dirty_;
  FdBudget budget_;
  std::size_t waiting_ = 0;  // in all the waiting queues
  bool freed_ = false;       // a descriptor came back this turn
};

}  // namespace natter::server
