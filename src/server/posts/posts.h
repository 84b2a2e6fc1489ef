// Posts on the main loop: reading them, the budget of bytes still arriving
// (--max-pending; past it a post is paused, not read), and the order per
// address: the posts of one address are handed to the rate (rate.h) in the
// order their connections came, so each sender's are stored in that order.
//
// A post's sender (see net/sender.h) is found when its end has come: a natter
// has closed its socket by then, and the kernel keeps no owner for it, so
// natter's posts from anywhere on this machine are the machine, every one of
// them; a client that waits for the server's close is still there, and
// counts as its login. Found earlier, at the connect, the owner of a natter's
// post is there or gone by chance, more often there on a busy machine, and
// one natter's posts would then count as two senders and could pass each
// other. The owner seen while the connection is young is only named in the
// log.
//
// A post over the rate is slowed, never refused: it is read whole and its
// connection closed like any other, since natter's post is over once its
// bytes are in the kernel and it cannot be held back by TCP; its bytes count
// as pending until it is stored. Another sender's posts of the same address
// go on past it.

// A post keeps its deadlines in every state: what its sender moves while it
// is paused is what waits for it in the kernel, and a sender that the server
// itself holds back (a full receive queue, or a post that has all arrived,
// whether the post is paused or waits for the loop to read it) counts as
// moving.
//
// No address may hold more than 1/kAddressShare of the budget with posts
// still being read, but for its oldest open post, which may always read on
// (within the budget), so that its posts finish one by one: a few addresses
// that flood long posts leave room for everyone else's.
//
// The budget cannot be held. While posts wait for it (paused), whatever holds
// its bytes without ending must end within kBudgetHold of when it began to
// (its start, its resume, or the moment posts began to wait, the latest), or
// it is dropped: the time does not depend on the sender's pace, so a trickle
// just over --min-rate buys nothing. Only a paused post that the server holds
// back is spared. Paused posts whose whole rest waits in the kernel read again
// first, since reading one ends it, then the others first come first served;
// the one post that may read past the spent budget (the overdraft) goes first
// to a post that holds others of its address back, then in the same order.
// A stop or a reload drops such holders at once, so that every post the
// server held back is read and stored before the grace runs out.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/loop/deadlines.h"
#include "server/loop/event_loop.h"
#include "server/loop/thread_role.h"
#include "server/moderation/bans.h"
#include "server/net/clients.h"
#include "server/net/sender.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"
#include "server/posts/pending.h"
#include "server/posts/rate.h"
#include "server/posts/sender_tally.h"

namespace natter::server {

struct Order {
  AddressKey key{};
  sockaddr_storage peer{};  // one connection's address, for the log
  std::list<Pending> requests;
  bool dirty = false;    // something changed this turn: flush it
  bool blocked = false;  // ended posts wait behind an open request that moves
  // Bytes of its posts still being read, against its share of the budget.
  std::uint64_t reading = 0;
};

class Posts final : Rate::Store {
 public:
  // Where ended posts go, in order: true if the line is stored now and its
  // bytes are no longer pending, false if a store settles them later.
  class Sink {
   public:
    // `ended` is when the post's end arrived.
    virtual bool commit(std::string line, Clock::time_point ended) = 0;

   protected:
    ~Sink() = default;
  };

  // `deadlines` is the main loop's, which the requests share.
  // `owners` tells who owns a loopback peer; without it every peer is its address.
  Posts(const Options& options, Log& log, EventLoop& loop, Deadlines& deadlines, Clients& clients,
        Sink& sink, MainCounters& counters, PeerOwners* owners);
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  // A client is seated: it takes its place in its address's order.
  void expect(Client& client) NATTER_REQUIRES(kMainLoop);
  // The client will store nothing (a history request, or a close): it
  // holds back no later post of its address.
  void leave_order(Client& client) NATTER_REQUIRES(kMainLoop);
  // The request byte said post.
  void begin(Client& client) NATTER_REQUIRES(kMainLoop);
  bool has(const Client& client) const noexcept {
    return client.in(reading_) || client.in(paused_) || client.in(paused_done_);
  }
  std::size_t size() const noexcept {
    return reading_.size() + paused_.size() + paused_done_.size();
  }
  // Ended posts waiting for a token, of every sender.
  std::size_t rate_waiting() const noexcept { return rate_.waiting(); }
  // What each sender did lately, for natter-admin.
  const SenderTally& tally() const noexcept { return tally_; }
  // Whether the machine's posts are slowed now (see Rate).
  bool machine_slowed() const noexcept { return rate_.machine_slowed(); }
  // A stop or a reload: what waits for the rate is stored at once, and so is
  // every post from now on, until limit_again().
  void store_what_waits() NATTER_REQUIRES(kMainLoop);
  void limit_again() noexcept {
    unlimited_ = false;
    rate_.limit_again();
  }
  // Bytes of posts being read or not yet settled by the store.
  std::uint64_t pending_bytes() const noexcept { return pending_bytes_; }
  // Posts of a network `bans` covers are dropped when they would be
  // stored, however long they waited.
  void ban_with(const Bans& bans) { bans_.emplace(bans); }
  // Posts handed on to be stored, since the start.
  std::uint64_t committed() const noexcept { return committed_; }
  // Nothing being read, waiting in an order or not yet settled by the store.
  bool idle() const noexcept { return size() == 0 && orders_.empty() && pending_bytes_ == 0; }
  void on_event(Client& client, unsigned events) NATTER_REQUIRES(kMainLoop);
  // The client is closing: it leaves the budget, the order and its queue.
  void forget(Client& client) NATTER_REQUIRES(kMainLoop);
  // Bytes of submitted posts that a store has settled.
  void settled(std::uint64_t bytes) NATTER_REQUIRES(kMainLoop);

  // Stores what can be stored and reads what may be read again.
  void follow_up() NATTER_REQUIRES(kMainLoop);
  bool has_follow_ups() const noexcept;
  // Descriptors ran out with every seat taken: closes the slowest post for
  // its size of the address that has the most seated. A post whose sender
  // has sent it all is spared: it is read instead, since closing it would
  // lose a line its sender was told was sent. False if no post could go.
  bool evict_slowest(Clock::time_point now) NATTER_REQUIRES(kMainLoop);
  // A post whose deadline has come.
  void judge(Client& client, Clock::time_point now) NATTER_REQUIRES(kMainLoop);
  void on_time(Clock::time_point now) NATTER_REQUIRES(kMainLoop);
  Clock::time_point next_deadline() const noexcept;

 private:
  // An ended post may be stored: to the sink.
  void store(Pending& post) override;
  // Refuses a post of the machine past its bound before it is read whole.
  bool refused_early(Client& client);
  void start_reading(Client& client);
  void read(Client& client);
  bool read_once(Client& client);
  void ended(Client& client);
  void pause(Client& client);
  void resume_paused();
  // Whether the client's address holds its share of the budget, and the
  // client is not the one post of the address that may read on past it.
  bool over_share(const Client& client) const noexcept;
  // Whether the server, not the sender, keeps the post from ending: its
  // bytes (`unread` of them) or its end wait in the kernel for a read.
  bool held_back(const Client& client, std::uint64_t unread) const noexcept;
  // Whether all of the post has been read but its end: reading that costs
  // the budget nothing, so it is read whatever the share or the budget.
  static bool only_end_left(const Client& client) noexcept;
  // Drops what holds the spent budget too long; see the header's comment.
  void reclaim_budget(Clock::time_point now);
  void flush(Order& order, Clock::time_point now);
  void mark(Order& order);

  const Options& options_;
  Log& log_;
  EventLoop& loop_;
  Clients& clients_;
  Sink& sink_;
  Deadlines& deadlines_;
  MainCounters& counters_;
  PeerOwners* owners_;  // none without the kernel's diagnostics
  Queue<Client> reading_;
  Queue<Client> paused_;
  // Paused posts whose sender has sent all: read, each ends at once.
  Queue<Client> paused_done_;
  bool pressed() const noexcept { return !paused_.empty() || !paused_done_.empty(); }
  Clock::time_point pressed_since_{};  // when posts began to wait for the budget
  Clock::time_point next_reclaim_{};
  SenderTally tally_;  // before rate_, which counts into it
  std::optional<Bans::View> bans_;
  Rate rate_;
  bool unlimited_ = false;
  std::unordered_map<AddressKey, Order, AddressKeyHash> orders_;
  std::vector<AddressKey> dirty_;
  std::vector<AddressKey> blocked_;
  Client* overdraft_ = nullptr;  // the one post that may read past the budget
  std::uint64_t pending_bytes_ = 0;
  // Of those, what gives itself back: ended posts that wait for a token
  // only, and posts that the store has not settled yet.
  std::uint64_t in_store_bytes_ = 0;
  std::uint64_t draining() const noexcept { return rate_.waiting_bytes() + in_store_bytes_; }
  std::uint64_t ceiling() const noexcept { return options_.max_pending + options_.max_post; }
  std::uint64_t committed_ = 0;
  bool resume_ = false;
};

}  // namespace natter::server
