// A history loop: a thread with an event loop of its own. Its FrontDoor
// accepts on its share of the listening sockets and hands it the history
// requests that come with their request byte; everything else goes on to the
// main loop (Acceptance). It also serves history requests that the main loop
// or another loop hands to it after reading their request byte. It holds
// those whose answer
// nobody needs yet, answers them all when the history changes or their hold
// ends, and sends the replies. Several of them spread the answers of a large
// release over the machine's cores, while posts stay on the main loop, in
// their one order.
//
// Which requests are held is the HoldRule's to say (shared by all loops): only
// those whose natter already has the newest history, until the next change or
// the end of the hold. "At once" while the history changed less than the
// quiet period ago means at the end of a batch of 2 ms, which all the
// requests of those 2 ms share, so that clients polling while posts pour in
// cost the server a few hundred answers a second each, not tens of thousands.
//
// A released request is answered at once unless the natters of its
// listening socket that are on their way back fill the ReturnWindow (shared by
// all loops): it then waits in released_ until they have been accepted.
//
// Where a connection is: every one is in exactly one of the front door's
// queues (accepted here, its request byte or its owner's lookup not come
// yet), held_ (waiting for a
// change or its long hold), held_short_ (waiting for a change or the short
// hold), released_ (its hold over, waiting for room in the return window),
// batch_ (answered at the end of the batch), busy_ (its
// answer under way: size field sent, text being sent, or draining) and
// closing_ (closed at the end of the turn). The queue is the state.
//
// Thread rules: pass_in(), load(), release(), sweep(), repair(), reopen(),
// finish(), resume_accepting(), pass_unread(), stop_accepting(), accept_again()
// and accepting() may be called from any thread: each request sets a bit of
// one word that the loop's next wake-up reads and clears. Everything else
// runs on the loop's thread
// (started by start(), or the caller's own when a test drives turns). PublishedHistory and the
// budget are shared under their own rules.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/history/front_door.h"
#include "server/history/history_conn.h"
#include "server/history/history_tail.h"
#include "server/history/hold_rule.h"
#include "server/history/published_history.h"
#include "server/history/return_window.h"
#include "server/loop/client_socket.h"
#include "server/loop/deadlines.h"
#include "server/loop/event_loop.h"
#include "server/loop/queue.h"
#include "server/moderation/bans.h"
#include "server/net/accept_client.h"
#include "server/net/sender.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"

namespace natter::server {

class HistoryLoop final : EventLoop::Turns, FrontDoor::Behind {
 public:
  static Result<std::unique_ptr<HistoryLoop>> create(const Options& options, Log& log,
                                                     const PublishedHistory& history,
                                                     HoldRule& rule);
  ~HistoryLoop();  // stops the thread, if started, and closes its connections
  HistoryLoop(const HistoryLoop&) = delete;
  HistoryLoop& operator=(const HistoryLoop&) = delete;

  // Accepts on these listening sockets, which stay the caller's, from now
  // until stop_accepting(). Before start().
  // Connections from a network that `bans` (when given) covers are closed
  // unread. With `window`, its answers to released requests go as it lets
  // them and what it accepts is counted there; `window` names the listeners
  // by their file descriptors.
  Result<void> accept_on(const std::vector<int>& listeners, FdBudget& budget,
                         MainCounters& counters, Acceptance& acceptance, const Bans* bans = nullptr,
                         ReturnWindow* window = nullptr);
  // The loops (itself among them) that the history requests it accepts may
  // be passed to when it has clearly more to serve than one of them. Before
  // start().
  void share_with(std::vector<HistoryLoop*> peers);
  // About how many connections it has, as of its last turn and what was
  // handed to it since; any thread.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }
  // Runs the loop on a thread of its own.
  void start();

  // Takes over connections whose request byte 0x00 has been read: one
  // (counted by its address), or a batch for one wake-up.
  void pass_in(ClientSocket socket, const sockaddr_storage& address);
  void pass_in(std::vector<PassedToHistory> batch);
  // Answers every held request now: the history changed, or descriptors ran out.
  void release();
  // Drops the replies that read a condemned block of the history.
  void sweep();
  // The return window has room again: released requests waiting for it go on.
  void reopen();
  // Answers the held requests of addresses that the rule repaired.
  void repair();
  // The server stops: every held request is answered now, and every new one
  // at once, so that each natter's fetch ends well and it simply asks again.
  void finish();
  // Descriptors came back: accept again now, not after the pause.
  void resume_accepting();
  // Descriptors ran out: the connections whose request byte has not come go
  // on to the main loop now, where a flood of them can be evicted.
  void pass_unread();
  // Stops accepting; accepting() is false once the loop has let go of every
  // listening socket and ended the turn that did, so that the caller may then
  // close them or hand them on.
  void stop_accepting();
  // Accepts on the same listening sockets again, after stop_accepting(): a
  // reload whose new program did not take over.
  void accept_again();
  bool accepting() const noexcept { return front_.accepting(); }
  // While the lock is held the loop closes no connection: a child process
  // started meanwhile holds copies of every descriptor until its exec, and a
  // copy keeps a closed connection's epoll registration, and so its events,
  // alive past its handler. Any thread.
  std::unique_lock<std::mutex> hold_closes() { return std::unique_lock(closes_); }
  // How many requests finish() found held; known once the loop has seen it.
  std::size_t held_at_finish() const noexcept {
    return held_at_finish_.load(std::memory_order_acquire);
  }

  // For tests and fuzzing, which drive the loop on their own thread.
  EventLoop& loop() noexcept { return *loop_; }
  EventLoop::Turns& turns() noexcept { return *this; }
  std::size_t connections() const noexcept override { return conns_.size(); }
  const HistoryCounters& counters() const noexcept { return counters_; }

 private:
  friend struct HistoryConn;  // its events come here
  // What other threads ask for, one bit each of asked_.
  enum Ask : unsigned {
    kRelease = 1U << 0,
    kSweep = 1U << 1,
    kRepair = 1U << 2,
    kReopen = 1U << 3,
    kFinish = 1U << 4,
    kResume = 1U << 5,
    kPassUnread = 1U << 6,
    kStopAccepting = 1U << 7,
    kAcceptAgain = 1U << 8,
  };
  HistoryLoop(const Options& options, Log& log, const PublishedHistory& history, HoldRule& rule,
              std::unique_ptr<EventLoop> loop);

  void on_wake() override;
  void on_time(Clock::time_point now) override;
  Clock::time_point next_deadline() const override;
  void end_turn() override;
  // FrontDoor::Behind
  HistoryConn& admit(PassedToHistory passed) override;
  void serve(HistoryConn& conn, bool quiet) override { serve(conn, quiet, std::nullopt); }
  std::optional<HoldRule::Verdict> decide(HistoryConn& conn) override;
  void close(HistoryConn& conn) override;
  void drop(HistoryConn& conn, Cause cause, const std::string& why) override;
  bool quiet() const override;
  bool finishing() const override { return finishing_; }

  void ask(Ask what);
  const Sender& sender_of(HistoryConn& conn);
  void serve_passed(PassedToHistory passed, bool quiet);
  void serve(HistoryConn& conn, bool quiet, std::optional<HoldRule::Verdict> verdict);
  void on_event(HistoryConn& conn, unsigned events);
  void on_held(HistoryConn& conn);
  void answer(HistoryConn& conn);
  void on_go_ahead(HistoryConn& conn);
  void send_reply(HistoryConn& conn);
  void drain(HistoryConn& conn);
  void release_held();
  void release(HistoryConn& conn, Clock::time_point now);
  void answer_released(Clock::time_point now);
  const HistoryTail::Snapshot& newest();
  void answer_repaired();
  void drop_condemned();
  void judge(HistoryConn& conn, Clock::time_point now);
  bool watch(HistoryConn& conn, unsigned events);
  void check_queues() const;

  const Options& options_;
  Log& log_;
  const PublishedHistory& history_;
  HoldRule& rule_;
  std::unique_ptr<PeerOwners> owners_;  // the loop's own; none without the diagnostics
  std::unique_ptr<EventLoop> loop_;
  Inbox<PassedToHistory> inbox_;
  std::atomic<unsigned> asked_{0};  // Ask bits
  ReturnWindow* window_ = nullptr;  // with accept_on()
  std::atomic<std::size_t> load_{0};
  std::atomic<std::size_t> held_at_finish_{0};
  bool finishing_ = false;        // the loop's own view of kFinish
  HistoryTail::Snapshot newest_;  // see newest()

  // Before conns_, whose connections leave its queues as they go.
  FrontDoor front_;
  std::list<HistoryConn> conns_;   // owns every connection; the queues say where each is
  Queue<HistoryConn> held_;        // the long hold; oldest first: each is held the same time
  Queue<HistoryConn> held_short_;  // the short hold, likewise
  Queue<HistoryConn> released_;    // its hold over, waiting for the return window; oldest first
  Queue<HistoryConn> batch_;       // within the quiet period, answered a moment later
  Queue<HistoryConn> busy_;
  Queue<HistoryConn> closing_;
  Deadlines deadlines_;
  // Repairs the rule put off, and when each is due, in the order put off:
  // each is due within the rule's repair_every of that, so none waits longer than
  // that behind the first.
  std::deque<std::pair<Clock::time_point, Sender>> owed_repairs_;
  std::mutex closes_;  // see hold_closes()
  HistoryCounters counters_;
  std::thread thread_;
};

}  // namespace natter::server
