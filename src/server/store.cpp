// The hand-over between the event loop and a store's threads.
#include "server/store.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace natter::server {

Store::Store() : ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Store::submit(std::string line) {
  {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(line));
  }
  wake_.notify_all();
}

std::vector<StoreEvent> Store::take() {
  // Reset the counter before the swap: an event handed over in between raises it again. The other
  // order could clear the signal of one still in done_.
  std::uint64_t count;
  (void)!::read(ready_.get(), &count, sizeof count);
  std::vector<StoreEvent> events;
  std::lock_guard lock(mutex_);
  events.swap(done_);
  return events;
}

std::vector<std::string> Store::wait_for_posts() {
  std::vector<std::string> posts;
  std::unique_lock lock(mutex_);
  // A stop discards nothing: posts still queued are swapped out and returned, and the next wait
  // returns at once.
  wake_.wait(lock, [&] { return stop_ || !posts_.empty(); });
  posts.swap(posts_);
  return posts;
}

bool Store::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, pause, [&] { return stop_.load(); });
}

void Store::hand_over(std::vector<StoreEvent> events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& event : events) done_.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  (void)!::write(ready_.get(), &one, sizeof one);
}

void Store::stop() {
  {
    // Set under the lock though atomic, or a waiter that had just found it false could miss the
    // notify and sleep on.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

}  // namespace natter::server
