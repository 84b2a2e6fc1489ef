// Who gets in and when: the listening sockets, --allow, the per-address turns
// (an address is read on at most --max-per-address connections at once; the
// rest wait, first come first served) and the descriptor budget, with the
// eviction that keeps one host from using it up.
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

#include "server/client.h"
#include "server/client_socket.h"
#include "server/event_loop.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/options.h"

namespace natter::server {

struct Turn {
  std::size_t served = 0;  // clients of the address being read on the main loop
  Queue<Client> waiting;   // accepted, not yet read
  bool dirty = false;      // a turn came free this turn
};

class Admission {
 public:
  // What to do with a connection let in.
  class Door {
   public:
    virtual void admitted(ClientSocket socket, const sockaddr_storage& address) = 0;
    // Descriptors ran out and no client waits: answer the held requests now,
    // so that their descriptors come back within an exchange, not a hold.
    virtual void release_held() = 0;

   protected:
    ~Door() = default;
  };

  Admission(const Options& options, Log& log, EventLoop& loop, Door& door, Clients& clients,
            MainCounters& counters);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Listens on the sockets a service manager handed over, or else where the
  // options say; the error is the line to show the user.
  std::expected<void, std::string> listen();
  // A stop: no more accepts. Sockets of our own take what waits in their
  // backlog first and are closed; handed-over ones, and all of them when
  // `hand_over` (a restart in place), keep their backlog for the next server.
  void stop_accepting(bool hand_over);
  // The listening sockets, for the program that follows.
  std::vector<UniqueFd> release_listeners();
  bool inherited() const noexcept { return inherited_; }
  // Starts watching the listeners; the budget is what the server can hold
  // besides the descriptors it has now.
  std::expected<void, std::string> start(std::size_t clients_limit);
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }
  FdBudget& budget() noexcept { return budget_; }

  // A new client: true if its turn is now, else it waits in its address's queue.
  bool enter(Client& client);
  // The client no longer holds or waits for a turn (closed or handed over).
  void leave(Client& client);
  // Clients whose turn came since the last call, now holding it.
  std::vector<Client*> next_turns();
  bool has_follow_ups() const noexcept { return !dirty_.empty() || freed_; }
  std::size_t waiting() const noexcept { return waiting_; }

  void on_time(Clock::time_point now);
  Clock::time_point next_deadline() const noexcept;

 private:
  struct Listener final : EventLoop::Handler {
    Listener(Admission& owner, UniqueFd fd) : owner(owner), fd(std::move(fd)) {}
    void on_event(unsigned /*events*/) override { owner.accept_ready(*this); }
    Admission& owner;
    UniqueFd fd;
  };
  void accept_ready(Listener& listener);
  void say_who_may_connect() const;
  bool evict_one();
  void set_listening(bool on);

  const Options& options_;
  Log& log_;
  EventLoop& loop_;
  Door& door_;
  Clients& clients_;
  MainCounters& counters_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::string> addresses_;
  std::unordered_map<AddressKey, Turn, AddressKeyHash> turns_;
  std::vector<AddressKey> dirty_;
  FdBudget budget_;
  std::size_t waiting_ = 0;  // in all the waiting queues
  bool freed_ = false;       // a descriptor came back this turn
  bool listening_ = true;
  bool inherited_ = false;  // the listeners came from the service manager
  bool accepting_ = true;   // false once stopping
  Clock::time_point retry_accept_{};
};

}  // namespace natter::server
