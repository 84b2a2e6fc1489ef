// The loop core that every loop of natter-server runs on, the main loop and
// each history loop alike: non-blocking descriptors on level-triggered epoll,
// one handler per descriptor, the deadlines of the loop's owner, and one
// cross-thread wake-up that coalesces (many wake() calls before the loop gets
// there cost one eventfd write and one on_wake()).
//
// A turn: wait for events (no longer than the owner's next deadline), call
// each descriptor's handler (and on_wake() where the wake-up stands among
// them), then on_time(), and last end_turn(), the closing phase.
//
// What may be freed when: the events of one turn are taken from epoll in one
// batch, and each names its handler by address. Taking a descriptor out of
// epoll (remove(), or closing it) stops later turns' events, not the ones of
// the batch already taken. So a handler (a connection, a listener, anything
// added with add()) is freed only in end_turn(), or once the loop no longer
// turns; never from a handler, on_wake() or on_time(). A handler that is
// done is marked (closing, or no longer listening), ignores any event that
// still comes in the same turn, and the owner frees it and runs the
// follow-ups in end_turn(), so no event meets freed memory and no close
// re-enters another. A closed descriptor leaves epoll only once no process
// holds a copy of it: while a child started by the server may still hold
// copies (until its exec), the loops close nothing they watch.
//
// Thread rules: wake() and stop() may be called from any thread; everything
// else, and every handler, runs on the loop's own thread. An Inbox may be
// pushed to from any thread; take() belongs to the loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/thread_annotations.h"
#include "server/loop/clock.h"

namespace natter::server {

class EventLoop {
 public:
  // What a descriptor's events go to: one call per event, never per byte.
  class Handler {
   public:
    virtual void on_event(unsigned events) = 0;

   protected:
    ~Handler() = default;
  };
  // The owner of a loop: what it does with a turn besides the handlers.
  class Turns {
   public:
    virtual void on_wake() = 0;
    virtual void on_time(Clock::time_point now) = 0;
    virtual Clock::time_point next_deadline() const = 0;
    virtual void end_turn() = 0;

   protected:
    ~Turns() = default;
  };

  static Result<std::unique_ptr<EventLoop>> create();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() = default;

  Result<void> add(int fd, unsigned events, Handler& handler) noexcept;
  Result<void> change(int fd, unsigned events, Handler& handler) noexcept;
  // Closing a descriptor also takes it out; this is for one that stays open.
  Result<void> remove(int fd) noexcept;

  void wake() noexcept;
  void stop() noexcept;
  bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }

  // The loop's clock: the system's, moved on by advance_clock() in tests and
  // fuzzing, so that holds and deadlines pass without waiting.
  Clock::time_point now() const noexcept { return Clock::now() + skew_; }
  void advance_clock(Clock::duration by) noexcept { skew_ += by; }

  // One turn, waiting at most `wait` for events.
  Result<void> turn(Turns& turns, std::chrono::milliseconds wait);
  // Turns until stop(); an error only when epoll itself fails.
  Result<void> run(Turns& turns);

 private:
  struct Waker final : Handler {
    explicit Waker(EventLoop& loop) : loop(loop) {}
    void on_event(unsigned events) override;
    EventLoop& loop;
  };
  EventLoop(UniqueFd epoll, UniqueFd wake_fd);

  UniqueFd epoll_;
  UniqueFd wake_fd_;  // an eventfd
  Waker waker_{*this};
  std::atomic<bool> woken_{false};  // an eventfd write is on its way
  std::atomic<bool> stop_{false};
  Turns* turns_ = nullptr;  // the owner, during a turn
  Clock::duration skew_{};
};

// Work handed to one loop from other threads.
template <typename T>
class Inbox {
 public:
  explicit Inbox(EventLoop& loop) : loop_(loop) {}

  void push(T item) {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    loop_.wake();
  }
  void push_all(std::vector<T> items) {
    {
      const std::lock_guard lock(mutex_);
      if (items_.empty()) {
        items_.swap(items);
      } else {
        for (T& item : items) items_.push_back(std::move(item));
      }
    }
    loop_.wake();
  }
  std::vector<T> take() {
    std::vector<T> items;
    const std::lock_guard lock(mutex_);
    items.swap(items_);
    return items;
  }

 private:
  EventLoop& loop_;
  std::mutex mutex_;
  std::vector<T> items_ NATTER_GUARDED_BY(mutex_);
};

}  // namespace natter::server
