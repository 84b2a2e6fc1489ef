// The published snapshot, under its lock.
#include "server/history/published_history.h"

namespace natter::server {

// Keeps one numbered snapshot under the lock for the main loop to replace and other threads to
// copy.
void PublishedHistory::publish(HistoryTail::Snapshot snapshot, Clock::time_point changed) {
  const std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
  snapshot_.version = version_.load(std::memory_order_relaxed) + 1;
  last_change_.store(changed.time_since_epoch().count(), std::memory_order_release);
  // Stored last, with release: a loop that reads this version also sees its change time, or a
  // later one.
  version_.store(snapshot_.version, std::memory_order_release);
}

HistoryTail::Snapshot PublishedHistory::current() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace natter::server
