// How many natters released from a hold may be on their way back to one
// listening socket at once.
//
// A change answers every held request together, and each natter connects
// again the moment it has read its answer. The kernel keeps at most the
// socket's backlog (net.core.somaxconn, 4096 by default) of connections
// that wait to be accepted, and every connection of one address comes to
// one socket (Listeners keeps each address's order that way). So thousands
// of natters behind one NAT, one balancer without PROXY headers or one
// shared host, released together, overflow it: the kernel drops their SYNs
// and each one connects a second later, past the hold rule's memory of its
// answer, and the rule then answers everyone of its sender again to repair
// it. The loops instead answer the released requests of one socket while
// fewer than half its backlog are on their way back, and the rest as the
// socket's loop accepts them.
//
// One on its way back counts until its connection is accepted from the
// socket, or for `forget` at most: a natter on a long path, or one that
// quit, never holds the window shut. What waits in the backlog counts as
// the accepting loop last saw it, so that a loop slow to accept is not
// flooded either. A socket with fewer released natters than half its
// backlog is never held back.
//
// Thread rules: every member may be called from any thread; each socket's
// count is under a lock of its own. The reopen callback runs on the caller's
// thread, outside every lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "server/loop/clock.h"

namespace natter::server {

class ReturnWindow {
 public:
  // Long enough for every natter on loopback or a LAN to be accepted again
  // once released; short enough that natters on long paths, which arrive
  // spread over their round trips, are released at least half a backlog
  // per this time.
  static constexpr std::chrono::milliseconds kForget{50};

  struct Socket {
    int fd;
    std::size_t backlog;  // the most its kernel queue holds
  };
  // One window for each listening socket; a door is an index into them.
  explicit ReturnWindow(const std::vector<Socket>& sockets, Clock::duration forget = kForget);
  ReturnWindow(const ReturnWindow&) = delete;
  ReturnWindow& operator=(const ReturnWindow&) = delete;

  std::size_t doors() const noexcept { return doors_.size(); }
  // The door of the listening socket `fd`; doors() if it is none of them.
  std::size_t door_of(int fd) const noexcept;
  // Whether one more released natter of `door` may be answered now; if so it
  // counts as on its way back. A door out of range is never held back.
  bool take(std::size_t door, Clock::time_point now);
  // `count` connections were accepted from `door`, and `waiting` still wait
  // in its backlog. Runs the reopen callback if loops wait for this door and
  // it has room again.
  void arrived(std::size_t door, std::size_t count, std::size_t waiting, Clock::time_point now);
  // Called when a door that refused has room again, to wake the loops.
  void on_reopen(std::function<void()> reopen) { reopen_ = std::move(reopen); }

  // For tests: how many count against `door` now.
  std::size_t on_way(std::size_t door, Clock::time_point now);

 private:
  struct Door {
    Door(int fd, std::size_t backlog) : fd(fd), size(backlog / 2 == 0 ? 1 : backlog / 2) {}
    const int fd;
    std::mutex mutex;
    const std::size_t size;
    // Released natters by when they were released, oldest first.
    std::deque<std::pair<Clock::time_point, std::size_t>> out NATTER_GUARDED_BY(mutex);
    std::size_t on_way NATTER_GUARDED_BY(mutex) = 0;
    std::size_t waiting NATTER_GUARDED_BY(mutex) = 0;  // in the backlog, last seen
    bool refused NATTER_GUARDED_BY(mutex) = false;
    void forget_before(Clock::time_point oldest) NATTER_REQUIRES(mutex);
  };

  Clock::duration forget_;
  std::vector<std::unique_ptr<Door>> doors_;
  std::function<void()> reopen_;
};

}  // namespace natter::server
