// The post rate per sender (--post-rate after --post-burst, a token bucket),
// the posts that wait for it, and what the log says of the senders it slows.
//
// A post over the rate is slowed, never refused: its sender was told it was
// sent. It waits in its sender's runs (runs.h) until a token comes, in turn
// with the sender's other runs. Only past --max-waiting posts of one sender
// waiting (or --max-pending / 64 bytes of them) are its further posts
// refused, and for the machine, which stands for many people, only those
// that would join its largest run, up to twice --max-waiting in all, so that
// a line that comes on its own during a flood is kept. A stop or a reload
// stores what waits at once.
//
// The log names a sender when it starts to be slowed (with the count of its
// posts slowed and waiting by the end of that turn), again every few seconds
// while more are slowed, and once it has had nothing waiting for a few
// seconds, with what was slowed and refused in all. For the machine, whose
// posts' owners are gone by their end, the owners seen while its posts'
// connections were young (asked only while it is slowed) are named.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/address/network.h"
#include "server/loop/clock.h"
#include "server/net/sender.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"
#include "server/posts/pending.h"
#include "server/posts/runs.h"
#include "server/posts/sender_tally.h"

namespace natter::server {

class Rate {
 public:
  // Where a post goes once it may be stored.
  class Store {
   public:
    virtual void store(Pending& post) = 0;

   protected:
    ~Store() = default;
  };

  Rate(const Options& options, Log& log, MainCounters& counters, Store& store, SenderTally& tally)
      : options_(options), log_(log), counters_(counters), store_(store), tally_(tally) {}
  Rate(const Rate&) = delete;
  Rate& operator=(const Rate&) = delete;

  // Whether the rate counts posts now (it does not without --post-rate and
  // from a stop or a reload on).
  bool counts() const noexcept { return options_.post_rate != 0 && !unlimited_; }
  // `post` (its sender, arrival, owner seen young) from `key`, `bytes` long,
  // has ended: whether it may wait. If it may, it is counted among the
  // sender's waiting posts until stored, and its run is set: past the
  // machine's bound, a post whose owner was seen young as a login is kept
  // apart in a run of that login's, since it is likely someone else's than
  // the flood's, and refused only once that run is the largest. `waiting` is
  // set to what the sender has waiting.
  bool take_in(Pending& post, const AddressKey& key, std::uint64_t bytes, Clock::time_point now,
               std::size_t& waiting);
  // Whether a post of `sender` from `key` that ended now would be refused,
  // and the count of one refused so: for a post whose sender is certain
  // before it is read, which refused then costs the budget nothing.
  bool would_refuse(const Sender& sender, const AddressKey& key,
                    Clock::time_point now) const noexcept;
  void refused_early(const Sender& sender, const AddressKey& key, Clock::time_point now) noexcept;
  // Whether the sender has as many posts waiting as it may hold, so that
  // its further posts may be refused: cheap, for before asking more.
  bool past_bound(const Sender& sender) const noexcept;
  // The sender's posts ended and not stored yet.
  std::size_t waiting_of(const Sender& sender) const noexcept;
  // A counted post that comes next in its address's order, moved out of
  // `from`: stored now, or left to wait for its sender's token in the run
  // that its arrival puts it in.
  void admit(std::list<Pending>& from, std::list<Pending>::iterator post,
             const sockaddr_storage& peer, Clock::time_point now);
  // Whether asking who owns a loopback connection could change what the log
  // says: the machine is being slowed.
  bool machine_slowed() const noexcept;

  // A stop or a reload: every waiting post is stored now, and every post
  // from now on, until limit_again().
  void store_all(Clock::time_point now);
  void limit_again() noexcept { unlimited_ = false; }

  // Ended posts waiting for a token, and their bytes.
  std::size_t waiting() const noexcept { return waiting_posts_; }
  std::uint64_t waiting_bytes() const noexcept { return waiting_bytes_; }

  // Stores what has its token, and says what the log must say.
  void on_time(Clock::time_point now);
  // The end of a turn: the log names the senders that started to be slowed.
  void follow_up(Clock::time_point now);
  bool has_follow_ups() const noexcept { return !starting_.empty(); }
  Clock::time_point next_deadline() const noexcept;

 private:
  // What the log said of a sender lately.
  struct Slowing {
    bool open = false;  // slowed lately: the log will say when it is over
    Clock::time_point began{};
    Clock::time_point told{};
    Clock::time_point calm{};  // when its last waiting post was stored
    sockaddr_storage peer{};   // the address the log names it by
    std::uint64_t slowed = 0;  // since the log last named it
    std::uint64_t refused = 0;
    std::uint64_t slowed_in_all = 0;
    std::uint64_t refused_in_all = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> seen;  // owners seen young, since
    std::uint64_t gone = 0;
  };
  struct Bucket {
    explicit Bucket(bool shared) : runs(shared) {}
    double tokens = 0;
    Clock::time_point at{};
    std::size_t waiting = 0;  // ended posts not stored yet, in an order or in runs
    std::uint64_t waiting_bytes = 0;
    Runs runs;                     // those that wait for a token
    bool waits_for_token = false;  // in token_waits_
    Slowing slowing;
  };
  Bucket& bucket(const Sender& sender, Clock::time_point now);
  bool refuses(const Sender& sender, const Bucket& tokens, const RunKey& key,
               Clock::time_point now) const noexcept;
  static void refused(Bucket& tokens, const RunKey& key, Clock::time_point now) noexcept;
  void refill(Bucket& tokens, Clock::time_point now) const noexcept;
  bool take_token(Bucket& tokens) noexcept;
  Clock::time_point token_due(const Bucket& tokens, Clock::time_point now) const;
  // Stores the sender's posts that have their tokens, in turn.
  void drain(const Sender& sender, Bucket& tokens, Clock::time_point now);
  void store(Bucket& tokens, Pending& post, Clock::time_point now);
  void slowed(const Sender& sender, Bucket& tokens, const Pending& post,
              const sockaddr_storage& peer, Clock::time_point now);
  void tell(const Sender& sender, Bucket& tokens, Clock::time_point now);
  void tell_over(const Sender& sender, Bucket& tokens, Clock::time_point now);

  const Options& options_;
  Log& log_;
  MainCounters& counters_;
  Store& store_;
  SenderTally& tally_;
  std::unordered_map<Sender, Bucket, SenderHash> buckets_;
  // Senders whose next post waits for a token, and when it is due, oldest
  // first: finding what is due is O(1), and comes at most a token's time late.
  std::deque<std::pair<Clock::time_point, Sender>> token_waits_;
  std::vector<Sender> starting_;  // started to be slowed this turn
  std::vector<Sender> slowing_;   // Slowing::open
  Clock::time_point next_tell_{};
  Clock::time_point next_sweep_{};
  std::size_t waiting_posts_ = 0;
  std::uint64_t waiting_bytes_ = 0;
  bool unlimited_ = false;
};

}  // namespace natter::server
