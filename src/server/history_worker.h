// A history loop: a thread with an event loop of its own that serves history
// requests handed to it after their request byte. It holds those whose answer
// nobody needs yet, answers them all when the history changes or their hold
// ends, and sends the replies. Several of them spread the answers of a large
// release over the machine's cores, while posts stay on the main loop, in
// their one order.
//
// The hold rule: a request is answered at once while the history changed less
// than the quiet period ago (or when the hold is 0); any other request is held
// until the next change or until its hold ends. So a client whose cycle
// (reply, redraw, next request) is shorter than the quiet period sees every
// change at once, and every client sees it within one hold. "At once" within
// the quiet period means at the end of a batch of 2 ms, which all the requests
// of those 2 ms share, so that clients polling while posts pour in cost the
// server a few hundred answers a second each, not tens of thousands.
//
// Thread rules: adopt() and release() may be called from any thread; the rest
// is the worker's own. PublishedHistory is shared under its own lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "server/history.h"
#include "server/log.h"
#include "server/options.h"
#include "server/stall.h"

namespace natter::server {

// The history as the main loop last stored it, and when it changed.
class PublishedHistory {
 public:
  void publish(HistoryTail::Snapshot snapshot, Clock::time_point changed);
  HistoryTail::Snapshot current() const;
  Clock::time_point last_change() const;

 private:
  mutable std::mutex mutex_;
  HistoryTail::Snapshot snapshot_;
  Clock::time_point last_change_{};
};

class HistoryWorker {
 public:
  // `open_clients` counts every client descriptor of the server; the worker
  // lowers it for each connection it closes.
  HistoryWorker(const Options& options, Log& log, const PublishedHistory& history,
                std::atomic<std::size_t>& open_clients);
  ~HistoryWorker();  // stops the thread and closes its connections
  HistoryWorker(const HistoryWorker&) = delete;
  HistoryWorker& operator=(const HistoryWorker&) = delete;

  // Takes over a connection whose request byte 0x00 has been read.
  void adopt(int fd, const sockaddr_storage& address);
  // Answers every held request now: the history changed, or descriptors ran out.
  void release();

 private:
  struct Conn;
  void run();
  void take_work();
  void on_event(Conn& conn);
  void on_held(Conn& conn);
  void answer(Conn& conn);
  void on_go_ahead(Conn& conn);
  void send_reply(Conn& conn);
  void drain(Conn& conn);
  void release_held();
  void drop(Conn& conn, Cause cause, const std::string& why);
  void close_conn(Conn& conn);
  bool watch(Conn& conn, unsigned events);
  void expire();
  int next_timeout_ms() const;

  const Options& options_;
  Log& log_;
  const PublishedHistory& history_;
  std::atomic<std::size_t>& open_clients_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd: work waits, or the worker must stop

  std::mutex mutex_;
  struct Adopted {
    int fd;
    sockaddr_storage address;
  };
  std::vector<Adopted> adopted_;
  std::atomic<bool> release_{false};
  std::atomic<bool> stop_{false};

  std::list<Conn> conns_;
  std::list<Conn> closed_;  // freed after the round, so no event meets a freed one
  std::list<Conn*> held_;   // oldest first: each is held the same time
  std::list<Conn*> batch_;  // within the quiet period, answered a moment later
  Deadlines deadlines_;
  std::thread thread_;
};

}  // namespace natter::server
