// What a store hands back to the main loop, and how its threads wait for posts.
#include "server/store/store.h"

namespace natter::server {

void Store::submit(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    posts_.push_back(std::move(line));
  }
  // All waiters are woken because pause() sleeps on the same condition; a single wake-up could go
  // to it and be lost.
  wake_.notify_all();
}

void Store::act(StoreAct act) {
  {
    const std::lock_guard lock(mutex_);
    // The count marks the act's place: with two posts waiting it is 2, and a post submitted later
    // falls behind the act.
    acts_.push_back({std::move(act), posts_.size()});
  }
  wake_.notify_all();
}

bool Store::work_ready() const { return stop_ || !posts_.empty() || !acts_.empty(); }

// The posts before the next act (all of them when none waits).
std::vector<std::string> Store::take_posts() {
  std::vector<std::string> posts;
  if (acts_.empty()) {
    posts.swap(posts_);
    return posts;
  }
  const std::size_t count = acts_.front().after;
  // An act is next. Until take_act() removes it, work_ready() stays true and wait_for_posts()
  // returns empty at once.
  if (count == 0) return posts;
  if (count == posts_.size()) {
    posts.swap(posts_);
  } else {
    posts.assign(std::make_move_iterator(posts_.begin()),
                 std::make_move_iterator(posts_.begin() + static_cast<std::ptrdiff_t>(count)));
    posts_.erase(posts_.begin(), posts_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // Counts never fall along the queue, so subtracting the front's cannot underflow. With posts A,
  // B, C and acts at 2 and 3, A and B are taken, C stays, and the counts become 0 and 1.
  for (Queued& queued : acts_) queued.after -= count;
  return posts;
}

std::vector<std::string> Store::wait_for_posts() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&]() NATTER_NO_THREAD_ANALYSIS { return work_ready(); });
  return take_posts();
}

std::vector<std::string> Store::wait_for_posts(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, limit, [&]() NATTER_NO_THREAD_ANALYSIS { return work_ready(); });
  return take_posts();
}

std::optional<StoreAct> Store::take_act() {
  const std::lock_guard lock(mutex_);
  if (acts_.empty() || acts_.front().after != 0) return std::nullopt;
  StoreAct act = std::move(acts_.front().act);
  acts_.pop_front();
  return act;
}

bool Store::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // A submit() wakes this wait too, but the predicate sends it back to sleep for the time left.
  return !wake_.wait_for(lock, pause, [&] { return stop_.load(); });
}

void Store::hand_back(std::vector<StoreEvent> events) {
  if (!events.empty()) out_.push_all(std::move(events));
}

void Store::hand_back_batch(std::vector<std::string> batch,
                            const std::vector<std::optional<std::string>>& errors,
                            std::string_view label, bool show) {
  std::vector<StoreEvent> events;
  events.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Read before the line is moved from below, which would leave its size unspecified.
    const std::uint64_t settled = batch[i].size();
    // Errors match posts by index, so `errors` needs at least as many entries as `batch`.
    if (errors[i]) {
      events.push_back(
          StoreEvent::refused(settled, "post refused: " + std::string(label) + ": " + *errors[i]));
    } else if (show) {
      events.push_back(StoreEvent::shown(std::move(batch[i]), settled));
    } else {
      events.push_back(StoreEvent::settled_only(settled));
    }
  }
  hand_back(std::move(events));
}

void Store::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Although atomic, the flag is set under the lock so that a waiter between its check and its
    // sleep cannot miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
}

}  // namespace natter::server
