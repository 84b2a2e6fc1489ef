// Which history requests to hold: only those whose natter already has the
// newest history.
//
// The protocol names no natter, but a natter's next request follows the
// answer it got: it closes and connects again at once. So for each sender
// (a login the kernel names, the machine, or else an address, an IPv6 peer
// by its prefix) the rule remembers the answers given lately,
// each with the history version it carried, as tokens: an answer leaves one
// when it has been sent in whole, stamped again when its reader closes, and
// none when it was cut short. A request takes one token:
//   - a token older than the newest history, stamped within `live`, exists:
//     the sender has a natter that missed a change, so the request is
//     answered at once. Where at most kFewUnderWay (4) of its natters are under way, it
//     takes the token of an answer given within the last `moment` (5 ms) if
//     there is one, its own unless two natters closed within that moment, so
//     that a quick natter never takes the stale token of a slow one;
//     otherwise the oldest, since natters on paths alike come back in the
//     order they closed. A stale token counts for `live` only;
//   - otherwise a token of the newest version stamped within the last
//     `live` (300 ms) exists: its natter has the newest history, and the
//     request takes the oldest and is held until the history changes or the hold ends. The hold
//     is the long one (--hold) only when the token is that of an answer that
//     ended a hold (by a change or by its end): the answer of a natter that
//     was waiting. Any other token (an answer given at once) gets the short
//     hold (240 ms), so that a client that connects right after another
//     client's one fetch and takes its token waits no longer than that;
//   - otherwise (a new natter, one more behind the same sender, a natter
//     whose answer was cut short or whose path is slower than `live`) it is
//     answered at once. If the sender had no token at all but has requests
//     held, one of those may have taken a token that was not its own: they
//     are all answered at once too (a repair), so a request wrongly held
//     costs its natter about one round trip of another natter of its
//     sender, never a whole hold. Repairs come at most once per
//     `repair_every` (150 ms) for one sender: a later one waits for the end
//     of that time, so that requests closed as soon as they are sent cannot
//     make the server answer the sender's held requests at will.
// Tokens are forgotten after `remembered` (1 s). The guarantee: a natter
// whose path takes less than `live` from its close to its next request sees
// every change within one round trip of it, and one on a slower path is
// answered at once every time. The one case left is a client that starts on a
// machine within `live` of another one's last answer there, when that one has
// just quit: it may wait for the next change or the short hold, or the long
// one if the other had been waiting.
//
// Thread rules: every member may be called from any thread. The table is cut
// into shards by sender, each under a lock of its own, so that the history
// loops answering a release together seldom wait for each other. The repair
// callback runs on the caller's thread, outside every lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "server/loop/deadlines.h"
#include "server/net/sender.h"

namespace natter::server {

class HoldRule {
 public:
  // Every value the rule and the loops that hold go by, each with its
  // reason.
  struct Times {
    // A natter's close to its next request takes less than this on any path
    // the rule promises a change within one round trip to; a slower one is
    // answered at once every time, which costs it nothing but polls.
    std::chrono::milliseconds live{300};
    // Long past `live`, so that a token outlives every natter that may still
    // come for it; short enough that the table stays small.
    std::chrono::milliseconds remembered{1000};
    // A natter on loopback or a LAN is back this soon after its close.
    std::chrono::milliseconds moment{5};
    // A sender's repairs come at most this often; a wrongly held request
    // waits this long at most for one, beyond the round trip.
    std::chrono::milliseconds repair_every{150};
    // The hold of a request whose token is that of an answer given at once:
    // a client that connects right after another client's one fetch and
    // takes its token waits no longer than this.
    std::chrono::milliseconds short_hold{240};
  };
  // Where at most this many of a sender's natters are under way, a
  // request takes the token of an answer given within the last `moment`,
  // since that is its own; beyond it the oldest, since so many natters come
  // back in the order they closed.
  static constexpr std::size_t kFewUnderWay = 4;
  enum class Decision : std::uint8_t {
    kHoldLong,
    kHoldShort,
    kAnswer,
    kAnswerAndRepair,
    kAnswerAndRepairLater,  // the repair is owed: repair_owed() at `repair_at`
  };
  struct Verdict {
    Decision decision;
    std::uint64_t repairs;  // the sender's repair count, for a request held
    Clock::time_point repair_at{};
  };

  HoldRule() : HoldRule(Times{}) {}
  explicit HoldRule(Times times) : times_(times) {}
  HoldRule(const HoldRule&) = delete;
  HoldRule& operator=(const HoldRule&) = delete;

  // The rule for a request from `sender` now, with the newest history at
  // `version`. A request held is counted as held until unheld().
  Verdict decide(const Sender& sender, std::uint64_t version, Clock::time_point now);
  // A request that decide() held is held no more (answered or gone).
  void unheld(const Sender& sender);
  // Requests held before the sender's repair count passed `repairs` are to
  // be answered now.
  std::uint64_t repairs(const Sender& sender) const;
  // The repair that a kAnswerAndRepairLater verdict put off, if it is still
  // owed: true if it is made now, and whoever holds requests is to be woken.
  bool repair_owed(const Sender& sender, Clock::time_point now);
  // How long ago a request may have been held for a repair to answer it.
  Clock::duration repair_reach() const noexcept { return times_.live + times_.repair_every; }

  // An answer carrying `version` was sent in whole; the token's id.
  // `waited`: it ended a hold.
  std::uint64_t sent(const Sender& sender, std::uint64_t version, bool waited,
                     Clock::time_point now);
  // Its reader closed: its natter asks again about now.
  void closed(const Sender& sender, std::uint64_t token, Clock::time_point now);
  // It was cut short: its natter does not have what it carried.
  void revoke(const Sender& sender, std::uint64_t token);

  // Called after a decision that repairs, to wake whoever holds requests.
  void on_repair(std::function<void()> repair) { repair_ = std::move(repair); }
  void repair_all() const {
    if (repair_) repair_();
  }

  std::size_t senders() const;  // for tests: the table's size
  // The requests held now, by sender, for natter-admin; any thread.
  std::vector<std::pair<Sender, std::uint64_t>> held_by_sender() const;
  const Times& times() const noexcept { return times_; }

 private:
  struct Token {
    std::uint64_t id;
    std::uint64_t version;
    Clock::time_point stamp;
    bool waited;
  };
  // A sender's tokens in the order their answers were sent in whole,
  // which is about the order of their histories and of their closes, so
  // every decision looks at the two ends only, however many natters share
  // the sender.
  struct SenderTokens {
    std::list<Token> tokens;
    std::unordered_map<std::uint64_t, std::list<Token>::iterator> by_id;
    std::map<std::uint64_t, std::uint64_t> versions;  // tokens of each history
    std::uint64_t held = 0;
    std::uint64_t repairs = 0;
    Clock::time_point last_repair{};
    bool owed = false;  // a repair put off
    void erase(std::list<Token>::iterator token);
  };
  // Senders spread over this many locks, so that loops deciding for
  // different senders at once seldom meet on one; more than the loops there
  // are by default, few enough that a sweep of them all stays cheap.
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Sender, SenderTokens, SenderHash> table NATTER_GUARDED_BY(mutex);
  };
  Shard& shard(const Sender& sender) { return shards_[SenderHash{}(sender) % kShards]; }
  const Shard& shard(const Sender& sender) const { return shards_[SenderHash{}(sender) % kShards]; }
  // Forgets tokens past `remembered`, and stale ones past `live`.
  void forget_old(SenderTokens& address, std::uint64_t version, Clock::time_point now) const;
  // Addresses nobody asked from for a while, dropped by a look at every
  // shard about once per `remembered`, by whichever caller finds it due.
  void sweep(Clock::time_point now);

  Times times_;
  std::function<void()> repair_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> next_token_{1};
  std::atomic<Clock::rep> next_sweep_{0};
  std::atomic<std::uint64_t> version_{0};  // the newest seen
};

}  // namespace natter::server
