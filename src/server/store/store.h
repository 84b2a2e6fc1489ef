// A place other than memory that holds the history: posts are handed to it,
// and what it hands back (lines to show, posts settled or refused, its own
// faults) goes to the main loop's inbox, which the loop takes when woken.
//
// Thread rules: submit(), suspend() and resume() belong to the main loop's thread; a store's own
// threads use the other side, wait_for_posts(), pause() and hand_back(). One
// lock guards the posts; the inbox has its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "server/loop/event_loop.h"
#include "server/moderation/ban_list.h"
#include "server/moderation/line_match.h"

namespace natter::server {

// A moderation act for the store to keep: a ban set or lifted, lines
// removed. It takes its place among the posts: those submitted before it are
// written first.
struct StoreAct {
  enum class Kind : std::uint8_t { kBan, kUnban, kRemove };
  Kind kind = Kind::kBan;
  std::uint64_t ticket = 0;  // what the answer names
  Ban ban;                   // kBan
  Network network{};         // kUnban
  LineMatch match;           // kRemove
};

class StoreEvent {
 public:
  // A line that joins the served history; `settled` bytes of posts are no
  // longer pending.
  static StoreEvent shown(std::string line, std::uint64_t settled) {
    return {std::move(line), true, settled, {}, false};
  }
  // A submitted post that is not stored, with the line for the log.
  static StoreEvent refused(std::uint64_t settled, std::string problem) {
    return {{}, false, settled, std::move(problem), true};
  }
  // A post stored, to be shown when it comes back (a shared stream).
  static StoreEvent settled_only(std::uint64_t settled) { return {{}, false, settled, {}, false}; }
  // The store's own news, which leaves it as it was.
  static StoreEvent status(std::string problem) {
    return {{}, false, 0, std::move(problem), false};
  }
  // The store can no longer take posts, or can again.
  static StoreEvent down(std::string problem) {
    StoreEvent event = status(std::move(problem));
    event.up = false;
    return event;
  }
  static StoreEvent back(std::string problem) {
    StoreEvent event = status(std::move(problem));
    event.up = true;
    return event;
  }
  // The store's history is another now: the served tail starts afresh with
  // the lines that follow.
  static StoreEvent afresh(std::string problem) {
    StoreEvent event = status(std::move(problem));
    event.starts_afresh = true;
    return event;
  }
  // Entries of the store that it does not show; the problem may be empty
  // when the log was told lately.
  static StoreEvent skipped(std::uint64_t count, std::string problem) {
    StoreEvent event = status(std::move(problem));
    event.skipped_entries = count;
    return event;
  }

  // An act done (or not, with the problem): how many lines it removed.
  static StoreEvent acted(std::uint64_t ticket, std::uint64_t removed, std::string problem) {
    StoreEvent event = status(std::move(problem));
    event.act = ticket;
    event.removed = removed;
    return event;
  }
  // The bans as the store keeps them now, for every server that shares it.
  static StoreEvent bans_kept(BanList list) {
    StoreEvent event = status({});
    event.bans = std::move(list);
    return event;
  }

  std::string line;
  bool show;
  std::uint64_t settled;
  std::string problem;     // when not empty: a line for the log
  bool is_refusal;         // the problem is a post refused (else the store's news)
  std::optional<bool> up;  // the store's state, when this says it changed
  bool starts_afresh = false;
  std::uint64_t skipped_entries = 0;
  std::optional<std::uint64_t> act;  // acted(): its ticket
  std::uint64_t removed = 0;
  std::optional<BanList> bans;

 private:
  StoreEvent(std::string line, bool show, std::uint64_t settled, std::string problem,
             bool is_refusal)
      : line(std::move(line)),
        show(show),
        settled(settled),
        problem(std::move(problem)),
        is_refusal(is_refusal) {}
};

class Store {
 public:
  explicit Store(Inbox<StoreEvent>& out) : out_(out) {}
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void submit(std::string line);
  // Keeps a moderation act, after the posts submitted so far; the store
  // hands back acted() with its ticket. A store that keeps no bans or
  // cannot remove lines says so there.
  void act(StoreAct act);

  // A reload: the store writes what was submitted and then writes nothing
  // until resume(), so that the new program may take it over. The
  // descriptor to hand over with it, or -1 when it needs none (a shared
  // store that the new program reaches by itself).
  virtual int suspend() { return -1; }
  // The new program did not take over: this one writes again.
  virtual void resume() {}

 protected:
  // The posts submitted so far, up to the next act; empty once stop() was
  // called and none is left, or when an act comes next.
  std::vector<std::string> wait_for_posts() NATTER_NO_THREAD_ANALYSIS;
  // The same, but empty too when `limit` passes first.
  std::vector<std::string> wait_for_posts(std::chrono::milliseconds limit)
      NATTER_NO_THREAD_ANALYSIS;
  // Waits `pause`, or less when stopped; false once stopped.
  bool pause(std::chrono::milliseconds pause);
  // The next act, once every post submitted before it was taken.
  std::optional<StoreAct> take_act();
  void hand_back(std::vector<StoreEvent> events);
  // What became of a batch of posts: each is refused with its error, or
  // else shown now (`show`) or settled, to be shown when it comes back.
  void hand_back_batch(std::vector<std::string> batch,
                       const std::vector<std::optional<std::string>>& errors,
                       std::string_view label, bool show);
  void stop();
  // After stop(): takes posts again, for a store that starts its threads anew.
  void take_posts_again() noexcept { stop_ = false; }
  bool stopped() const noexcept { return stop_; }

 private:
  Inbox<StoreEvent>& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> posts_ NATTER_GUARDED_BY(mutex_);
  // Each act, with the posts submitted before it that are still in posts_.
  struct Queued {
    StoreAct act;
    std::size_t after;
  };
  std::deque<Queued> acts_ NATTER_GUARDED_BY(mutex_);
  std::vector<std::string> take_posts() NATTER_REQUIRES(mutex_);
  bool work_ready() const NATTER_REQUIRES(mutex_);
  std::atomic<bool> stop_{false};
};

}  // namespace natter::server
