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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "server/loop/event_loop.h"

namespace natter::server {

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
  static StoreEvent reload(std::string problem) {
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

  std::string line;
  bool show;
  std::uint64_t settled;
  std::string problem;     // when not empty: a line for the log
  bool is_refusal;         // the problem is a post refused (else the store's news)
  std::optional<bool> up;  // the store's state, when this says it changed
  bool starts_afresh = false;
  std::uint64_t skipped_entries = 0;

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

  // A reload: the store writes what was submitted and then writes nothing
  // until resume(), so that the new program may take it over. The
  // descriptor to hand over with it, or -1 when it needs none (a shared
  // store that the new program reaches by itself).
  virtual int suspend() { return -1; }
  // The new program did not take over: this one writes again.
  virtual void resume() {}

 protected:
  // The posts submitted so far; empty once stop() was called and none is left.
  std::vector<std::string> wait_for_posts() NATTER_NO_THREAD_ANALYSIS;
  // The same, but empty too when `limit` passes first.
  std::vector<std::string> wait_for_posts(std::chrono::milliseconds limit)
      NATTER_NO_THREAD_ANALYSIS;
  // Waits `pause`, or less when stopped; false once stopped.
  bool pause(std::chrono::milliseconds pause);
  void hand_back(std::vector<StoreEvent> events);
  // What became of a batch of posts: each is refused with its error, or
  // else shown now (`show`) or settled, to be shown when it comes back.
  void hand_back_batch(std::vector<std::string> batch,
                       const std::vector<std::optional<std::string>>& errors,
                       std::string_view label, bool show);
  void stop();
  // After stop(): takes posts again, for a store that starts its threads anew.
  void restart() noexcept { stop_ = false; }
  bool stopped() const noexcept { return stop_; }

 private:
  Inbox<StoreEvent>& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> posts_ NATTER_GUARDED_BY(mutex_);
  std::atomic<bool> stop_{false};
};

}  // namespace natter::server
