// A request in its address's order (Posts), and once it has ended, a post
// that waits to be stored: behind an earlier request of its address, or for
// its sender's token (Runs).
//
// Thread rules: a value of the main loop's.
#pragma once

#include <cstdint>
#include <string>

#include "server/address/network.h"
#include "server/loop/clock.h"
#include "server/net/sender.h"

namespace natter::server {

struct Client;

// What a run of waiting posts is of (posts/runs.h): an address, and for posts
// the machine keeps apart past its bound, the login seen owning them while
// they were young.
struct RunKey {
  AddressKey address{};
  std::uint32_t login = Sender::kNoLogin;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};

// A request of an address whose posts must be stored in the order accepted:
// one not yet known to be a post or a history request, or a post.
struct Pending {
  Client* client = nullptr;  // null once the post has ended
  std::string line;
  Sender sender;  // once ended
  bool done = false;
  bool slowed = false;   // it waits, or waited, for a token
  bool counted = false;  // in its sender's waiting posts
  // The login that owned its connection when it was young, for the log;
  // kNoLogin when none was seen or none was asked.
  std::uint32_t seen = Sender::kNoLogin;
  Clock::time_point ended{};
  // When its bytes came, and the run it goes to, for a sender that stands
  // for many.
  Clock::time_point arrived{};
  RunKey run{};
};

}  // namespace natter::server
