// A connection on the main loop, from its accept until it is closed or handed
// to a history loop. Where it is, is the queue it stands in: its address's
// waiting queue (Admission), the requests whose byte has not come yet
// (Server), the posts being read or paused (Posts), or closing (Server,
// freed at the end of the turn). Each part keeps its own fields here. Its
// post, once ended, outlives it in its address's order (Posts), waiting for
// an earlier request or for its sender's token.
//
// Thread rules: a Client belongs to the main loop's thread.
#pragma once

#include <netinet/in.h>

#include <list>
#include <string>

#include "common/endpoint.h"
#include "server/address/network.h"
#include "server/net/loop_connection.h"
#include "server/net/sender.h"
#include "server/ops/log.h"

namespace natter::server {

struct Client;

// What the parts of the main loop ask of the loop that owns the clients.
class Clients {
 public:
  virtual void on_client(Client& client, unsigned events) = 0;
  // Marks a client closed, with a line for the log; `reset` aborts the
  // connection, so that a sender still sending learns of it.
  virtual void drop(Client& client, Cause cause, const std::string& why, bool reset = false) = 0;
  // Marks a client closed that has done nothing wrong.
  virtual void close(Client& client) = 0;

 protected:
  ~Clients() = default;
};

struct Seats;    // Admission's record of one address
struct Pending;  // Posts' record of one request in its address's order
struct Order;    // Posts' record of one address

// Who sent a post is known only at its end (Posts), so a Client counts by
// its address until then.
struct Client final : LoopConnection {
  Client(Clients& owner, ClientSocket socket, const sockaddr_storage& address, AddressKey key)
      : LoopConnection(std::move(socket), address, key), owner(owner) {}
  void on_event(unsigned events) override { owner.on_client(*this, events); }

  Clients& owner;
  std::list<Client>::iterator self;
  // Server: the request byte when it came with the connection, else -1.
  int request = -1;
  // Who owned a post's connection when it was young (PassedToMain::seen).
  std::uint32_t seen = Sender::kNoLogin;
  // Admission: the address's record while the client holds or waits for a seat.
  Seats* seats = nullptr;
  // Posts: its place in the address's order while it may still store a line.
  Order* order = nullptr;
  std::list<Pending>::iterator pending;
  std::string post;
  // Posts: when its post began to be read.
  Clock::time_point post_began{};
  // Posts: since when its bytes count against the budget without a pause
  // that the server chose (its start, or its last resume).
  Clock::time_point holding_since{};
};

}  // namespace natter::server
