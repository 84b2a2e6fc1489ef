// What every connection of natter-server is, on whichever loop holds it: a
// handler of that loop's events, a member of the queue that says where it
// is, under the deadlines of its stage, with its socket and budget slot, the
// address it counts by, and whether a PROXY header named that address. The
// main loop's Client and a history loop's Conn add what their stages keep.
//
// Thread rules: a connection belongs to the thread of the loop that holds it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <utility>

#include "common/endpoint.h"
#include "server/address/network.h"
#include "server/loop/client_socket.h"
#include "server/loop/deadlines.h"
#include "server/loop/event_loop.h"
#include "server/loop/queue.h"

namespace natter::server {

struct LoopConnection : EventLoop::Handler, Member, Timed {
  // `key` is what per-address rules count it by (an IPv6 peer by its prefix).
  LoopConnection(ClientSocket socket, const sockaddr_storage& address, AddressKey key)
      : socket(std::move(socket)), address(address), key(key) {}

  // The peer as the log names it.
  std::string label() const { return format_peer(address); }

  ClientSocket socket;
  sockaddr_storage address{};
  // The address, for its seats and the order of posts: one natter's posts
  // come from one.
  AddressKey key{};
  bool named_by_header = false;  // `address` came from a PROXY header
};

}  // namespace natter::server
