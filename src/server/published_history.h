// The history as the main loop last stored it, and when it changed: what the
// history loops answer with.
//
// Thread rules: publish() on the main loop's thread; current() and
// last_change() from any thread. One lock guards both; a Snapshot taken
// stays valid after the next publish.
#pragma once

#include <mutex>

#include "common/thread_annotations.h"
#include "server/history.h"
#include "server/stall.h"

namespace natter::server {

class PublishedHistory {
 public:
  void publish(HistoryTail::Snapshot snapshot, Clock::time_point changed);
  HistoryTail::Snapshot current() const;
  Clock::time_point last_change() const;
  // The newest snapshot's version: it rises with every publish.
  std::uint64_t version() const;

 private:
  mutable std::mutex mutex_;
  HistoryTail::Snapshot snapshot_ NATTER_GUARDED_BY(mutex_);
  Clock::time_point last_change_ NATTER_GUARDED_BY(mutex_){};
  std::uint64_t version_ NATTER_GUARDED_BY(mutex_) = 0;
};

}  // namespace natter::server
