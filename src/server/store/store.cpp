// What a store hands back to the main loop, and how its threads wait for posts.
#include "server/store/store.h"

namespace natter::server {

void Store::submit(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    posts_.push_back(std::move(line));
  }
  // Wakes all, since pause() waits on the same condition: a single wake could go to a pausing
  // thread and leave the posts waiting.
  wake_.notify_all();
}

std::vector<std::string> Store::wait_for_posts() {
  std::vector<std::string> posts;
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&]() NATTER_NO_THREAD_ANALYSIS { return stop_ || !posts_.empty(); });
  posts.swap(posts_);
  return posts;
}

std::vector<std::string> Store::wait_for_posts(std::chrono::milliseconds limit) {
  std::vector<std::string> posts;
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, limit, [&]() NATTER_NO_THREAD_ANALYSIS { return stop_ || !posts_.empty(); });
  posts.swap(posts_);
  return posts;
}

bool Store::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so a submit() that wakes this thread early does not
  // end the pause.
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
    // Taken before the line is moved out below, which may leave it empty.
    const std::uint64_t settled = batch[i].size();
    // `errors` is indexed by post, so it needs an entry for each one, empty when the post was
    // stored.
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
    // The lock matters though `stop_` is atomic: without it, a thread that has just found it false
    // could miss the wake-up and sleep on.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

}  // namespace natter::server
