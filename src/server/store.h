// A place other than memory that holds the history: posts are handed to it,
// and what it hands back (lines to show, posts settled or refused, its own
// faults) is taken on the event loop's thread when ready_fd() is readable.
//
// Thread rules: submit(), ready_fd() and take() belong to the event loop's
// thread; a store's own threads use the queue's other side, wait_for_posts(),
// pause() and hand_over(). One lock guards both directions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/fd.h"

namespace natter::server {

struct StoreEvent {
  std::string line;  // with `show`: a line that joins the served history
  bool show = false;
  std::uint64_t settled = 0;  // bytes of submitted posts that are no longer pending
  std::string problem;        // when not empty: a line for the log
  bool refused = false;       // the problem is a post refused (else a store fault)
};

class Store {
 public:
  Store();
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void submit(std::string line);
  // An eventfd, readable when events wait; -1 if it could not be made.
  int ready_fd() const noexcept { return ready_.get(); }
  std::vector<StoreEvent> take();

 protected:
  // The posts submitted so far; empty once stop() was called and none is left.
  std::vector<std::string> wait_for_posts();
  // Waits `pause`, or less when stopped; false once stopped.
  bool pause(std::chrono::milliseconds pause);
  void hand_over(std::vector<StoreEvent> events);
  void stop();
  bool stopped() const noexcept { return stop_; }

 private:
  UniqueFd ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> posts_;
  std::vector<StoreEvent> done_;
  std::atomic<bool> stop_{false};
};

}  // namespace natter::server
