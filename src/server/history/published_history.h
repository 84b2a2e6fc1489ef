// The history as the main loop last stored it, and when it changed: what the
// history loops answer with.
//
// Thread rules: publish() on the main loop's thread; current(), version()
// and last_change() from any thread. A lock guards the snapshot; its version
// and time are atomics, so that a loop can tell whether its own copy is the
// newest without taking the lock. A Snapshot taken stays valid after the
// next publish.
#pragma once

#include <atomic>
#include <mutex>

#include "common/thread_annotations.h"
#include "server/history/history_tail.h"
#include "server/loop/deadlines.h"

namespace natter::server {

class PublishedHistory {
 public:
  void publish(HistoryTail::Snapshot snapshot, Clock::time_point changed);
  HistoryTail::Snapshot current() const;
  Clock::time_point last_change() const noexcept {
    return Clock::time_point(Clock::duration(last_change_.load(std::memory_order_acquire)));
  }
  // The newest snapshot's version: it rises with every publish, once that
  // snapshot is what current() gives.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  HistoryTail::Snapshot snapshot_ NATTER_GUARDED_BY(mutex_);
  std::atomic<Clock::rep> last_change_{Clock::time_point{}.time_since_epoch().count()};
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace natter::server
