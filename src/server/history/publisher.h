// Publishing on the main loop: the kept tail, the store behind it (the
// history file or Redis), the snapshot the history loops answer with, and
// the release of every held request when the history changes.
//
// Thread rules: the main loop's thread only. The store hands its events to
// this loop's inbox from its own threads; the history loops read the
// published snapshot under its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/history/history_tail.h"
#include "server/history/published_history.h"
#include "server/loop/event_loop.h"
#include "server/loop/thread_role.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"
#include "server/posts/posts.h"
#include "server/store/store.h"

namespace natter::server {

class Publisher final : public Posts::Sink {
 public:
  Publisher(const Options& options, Log& log, EventLoop& loop, MainCounters& counters);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Opens the store and loads its history; the error is the line to show.
  std::expected<void, std::string> open_store() NATTER_REQUIRES(kMainLoop);
  const PublishedHistory& published() const noexcept { return published_; }
  // What the history loops are told, on the main loop's thread: a change
  // releases every held request; a sweep drops replies that hold blocks the
  // tail has let go of.
  enum class Tell : std::uint8_t { kRelease, kSweep };
  // Whom to tell; nobody until the loops are there.
  void tell_with(std::function<void(Tell)> tell) { tell_ = std::move(tell); }

  bool commit(std::string line, Clock::time_point ended) override NATTER_REQUIRES(kMainLoop);
  // Moderation. What the store hands back of acts, and the bans it keeps
  // (those it loaded, and each change from another server of a shared one).
  class Moderation {
   public:
    virtual void acted(std::uint64_t ticket, std::uint64_t removed, const std::string& problem) = 0;
    virtual void bans_kept(BanList bans) = 0;

   protected:
    ~Moderation() = default;
  };
  void moderate_with(Moderation& moderation) { moderation_ = &moderation; }
  // The bans the store had at start (the file's; a shared store's come later
  // through bans_kept()).
  BanList take_loaded_bans() { return std::move(loaded_bans_); }
  // Whether a store keeps the history (and the bans), or memory alone.
  bool has_store() const noexcept { return store_ != nullptr; }
  // Hands an act to the store, which answers through acted(); false when
  // there is no store (the history is in memory), and so nothing to keep.
  bool act(StoreAct act) NATTER_REQUIRES(kMainLoop);
  // Removes matching lines from the served history now; how many.
  std::size_t remove(const LineMatch& match) NATTER_REQUIRES(kMainLoop);
  // The newest `count` lines served, oldest first.
  std::vector<std::string> newest(std::size_t count) const NATTER_REQUIRES(kMainLoop);

  // Takes what the store handed back; the bytes of posts it settled.
  std::uint64_t take_stored() NATTER_REQUIRES(kMainLoop);
  // Posts handed to the store that it has neither stored nor refused yet.
  std::size_t unconfirmed() const noexcept { return in_store_.size(); }
  // Answers every held request now.
  void release_all() NATTER_REQUIRES(kMainLoop);
  // A reload: the store writes what was submitted and then stops writing.
  // What the new program is handed: the history file, or (with the history
  // in memory or in Redis) a copy of the served tail as text, which it shows
  // until it can read a stream of its own; the descriptor stays this one's.
  struct Suspended {
    int history = -1;
    UniqueFd memory;
  };
  Result<Suspended> suspend_store() NATTER_REQUIRES(kMainLoop);
  // The new program did not take over: the store writes again.
  void resume_store() NATTER_REQUIRES(kMainLoop);

 private:
  void changed() NATTER_REQUIRES(kMainLoop);
  void count_stored(std::uint64_t bytes, Clock::time_point ended);

  const Options& options_;
  Log& log_;
  EventLoop& loop_;
  MainCounters& counters_;
  // When each post handed to the store was handed over and when it ended:
  // a store settles posts in the order they came.
  struct InStore {
    Clock::time_point handed;
    Clock::time_point ended;
  };
  std::deque<InStore> in_store_;
  HistoryTail tail_;
  PublishedHistory published_;
  Inbox<StoreEvent> stored_;
  std::unique_ptr<Store> store_;  // none keeps the history in memory
  std::function<void(Tell)> tell_;
  Moderation* moderation_ = nullptr;
  BanList loaded_bans_;
};

}  // namespace natter::server
