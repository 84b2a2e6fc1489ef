// A connection on a history loop, from its accept (or its arrival from
// another loop) until it is closed: the fields each stage of it keeps. The
// loop's front door (accepting, the PROXY header, the request byte) and its
// serving (holding, answering) share it; the queue it stands in says whose
// it is.
//
// Thread rules: a HistoryConn belongs to the thread of the loop that owns
// it; a PassedToHistory moves between loops through the loop's inbox.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "common/endpoint.h"
#include "server/address/network.h"
#include "server/history/history_tail.h"
#include "server/history/hold_rule.h"
#include "server/loop/client_socket.h"
#include "server/loop/try_again.h"
#include "server/net/loop_connection.h"
#include "server/net/sender.h"

namespace natter::server {

class HistoryLoop;

// The listening socket a connection came through, as the return window
// counts it; kNoDoor when it came by the main loop.
inline constexpr std::size_t kNoDoor = SIZE_MAX;

// A connection passed to a history loop: accepted by one, or its request
// byte 0x00 read by the main loop or another loop.
struct PassedToHistory {
  ClientSocket socket;
  sockaddr_storage address;
  // Who the hold rule counts it as, when the loop that accepted it asked.
  std::optional<Sender> sender;
  // The hold rule's verdict, when the loop that accepted it asked already.
  std::optional<HoldRule::Verdict> verdict;
  std::size_t door = kNoDoor;
};

struct HistoryConn final : LoopConnection {
  enum class Step : std::uint8_t {
    kGoAhead,   // the size field sent, waits for the go-ahead byte
    kSending,   // sending the history text and the catch-up bytes
    kDraining,  // all sent, waits for the client to close first
  };
  HistoryConn(HistoryLoop& owner, PassedToHistory passed, unsigned ipv6_prefix)
      : LoopConnection(std::move(passed.socket), passed.address,
                       group_key(address_key(passed.address), ipv6_prefix)),
        owner(owner),
        sender(passed.sender.value_or(Sender{})),
        identified(passed.sender.has_value()),
        door(passed.door) {}
  void on_event(unsigned events) override;  // to its loop

  // The peer as the log names it, with its login where it has one.
  std::string label() const { return format_peer(address) + login_label(sender); }

  HistoryLoop& owner;
  std::list<HistoryConn>::iterator self;
  Step step = Step::kGoAhead;  // while busy
  // When it entered the queue it stands in (unread, a hold or the batch):
  // each queue's limit runs from it.
  Clock::time_point queued_since{};
  Sender sender;  // what the hold rule counts it by, once identified
  bool identified = false;
  std::size_t door;           // the listening socket it came through, for the return window
  bool holding = false;       // counted as held by the rule
  std::uint64_t repairs = 0;  // the address's repair count when it was held
  std::uint64_t token = 0;    // the rule's token for the answer, once sent in whole
  std::uint64_t carried = 0;  // the version of the history it answered with
  bool waited = false;        // its answer ended a hold
  HistoryTail::Snapshot reply;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;  // the text and its catch-up bytes
  bool writing = false;     // EPOLLOUT is watched
  bool watched = false;     // in the loop's epoll set
  bool proxied = false;     // from a balancer, its PROXY header not read whole yet
  std::string header;       // what has come of that header
};

}  // namespace natter::server
