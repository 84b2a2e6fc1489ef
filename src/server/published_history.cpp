// The published snapshot, under its lock.
#include "server/published_history.h"

namespace natter::server {

// Keeps the newest snapshot with the time it changed; publish() overwrites whatever version the
// snapshot came with, 1 for the first, and readers get copies taken under the lock.
void PublishedHistory::publish(HistoryTail::Snapshot snapshot, Clock::time_point changed) {
  const std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
  snapshot_.version = ++version_;
  last_change_ = changed;
}

HistoryTail::Snapshot PublishedHistory::current() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

Clock::time_point PublishedHistory::last_change() const {
  const std::lock_guard lock(mutex_);
  return last_change_;
}

std::uint64_t PublishedHistory::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace natter::server
