// A history loop: a thread with an event loop of its own that accepts on its
// share of the listening sockets and serves the history requests that come
// with their request byte; everything else goes on to the main loop
// (Acceptance). It also serves history requests that the main loop hands to
// it after reading their request byte. It holds those whose answer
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
// Where a connection is: every one is in exactly one of unread_ (accepted
// here, its request byte not come yet), identifying_ (within an accept, its
// owner about to be asked), held_ (waiting for a
// change or its long hold), held_short_ (waiting for a change or the short
// hold), released_ (its hold over, waiting for room in the return window),
// batch_ (answered at the end of the batch), busy_ (its
// answer under way: size field sent, text being sent, or draining) and
// closing_ (closed at the end of the turn). The queue is the state.
//
// Thread rules: pass_in(), load(), release(), sweep(), repair(), reopen(),
// finish(), resume_accepting(), pass_unread(), stop_accepting() and accept_again() may
// be called from any thread; everything else runs on the loop's thread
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

// Where a loop sends the connections it accepted that are not a history
// request: the main loop. Called on the loop's thread.
class Acceptance {
 public:
  using PassedToMain = server::PassedToMain;
  // In the order accepted.
  virtual void pass_in(std::vector<PassedToMain> arrivals) = 0;
  // The descriptor budget is spent: this loop accepts no more until
  // resume_accepting() or a short pause.
  virtual void out_of_descriptors() = 0;
  // After stop_accepting(): this loop has let go of the listening sockets,
  // and what it accepted before has been passed in.
  virtual void stopped_accepting() = 0;

 protected:
  ~Acceptance() = default;
};

class HistoryLoop final : EventLoop::Turns {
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

  // A connection whose request byte 0x00 has been read.
  struct Passed {
    ClientSocket socket;
    sockaddr_storage address;
    // Who the hold rule counts it as, when the loop that accepted it asked.
    std::optional<Sender> sender;
    // The hold rule's verdict, when the loop that accepted it asked already.
    std::optional<HoldRule::Verdict> verdict;
    // The listening socket it came through, as the return window counts it;
    // none when it came by the main loop.
    std::size_t door = kNoDoor;
  };
  static constexpr std::size_t kNoDoor = SIZE_MAX;
  // Takes over such connections: one (counted by its address), or a batch
  // for one wake-up.
  void pass_in(ClientSocket socket, const sockaddr_storage& address);
  void pass_in(std::vector<Passed> batch);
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
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }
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
  std::size_t connections() const noexcept { return conns_.size(); }
  const HistoryCounters& counters() const noexcept { return counters_; }

 private:
  struct Conn;
  struct Listening final : EventLoop::Handler {
    Listening(HistoryLoop& owner, int fd, std::size_t door) : owner(owner), fd(fd), door(door) {}
    void on_event(unsigned /*events*/) override { owner.accept_ready(*this); }
    HistoryLoop& owner;
    int fd;
    std::size_t door;  // in the return window
    // Its own address, which is every connection's own from it, unless it
    // listens on every address.
    std::optional<sockaddr_storage> local;
  };
  HistoryLoop(const Options& options, Log& log, const PublishedHistory& history, HoldRule& rule,
              std::unique_ptr<EventLoop> loop);

  void on_wake() override;
  void on_time(Clock::time_point now) override;
  Clock::time_point next_deadline() const override;
  void end_turn() override;

  void ask(std::atomic<bool>& flag);
  void accept_ready(Listening& listening);
  void pause_accepting(bool paused);
  // `gather`: a loopback history request waits in identifying_ for the
  // accept's others, so that their owners are asked together.
  void read_request(Conn& conn, bool now_quiet, bool gather = false);
  void identify_gathered(const Listening& listening, bool now_quiet);
  bool read_header(Conn& conn);
  const Sender& sender_of(Conn& conn);
  void pass_unread_to_main(Conn& conn);
  void pass_to_main(Conn& conn, int request);
  void pass_one_to_main(Conn& conn, int request);
  void serve_here_or_pass(Conn& conn, bool now_quiet);
  void serve_passed(Passed passed, bool quiet);
  void serve(Conn& conn, bool quiet, std::optional<HoldRule::Verdict> verdict = std::nullopt);
  bool quiet() const;
  void on_event(Conn& conn, unsigned events);
  void on_held(Conn& conn);
  void answer(Conn& conn);
  void on_go_ahead(Conn& conn);
  void send_reply(Conn& conn);
  void drain(Conn& conn);
  void release_held();
  void release(Conn& conn, Clock::time_point now);
  void answer_released(Clock::time_point now);
  const HistoryTail::Snapshot& newest();
  void answer_repaired();
  void drop_condemned();
  void judge(Conn& conn, Clock::time_point now);
  void drop(Conn& conn, Cause cause, const std::string& why);
  void close(Conn& conn);
  bool watch(Conn& conn, unsigned events);
  void check_queues() const;

  const Options& options_;
  Log& log_;
  const PublishedHistory& history_;
  HoldRule& rule_;
  std::unique_ptr<PeerOwners> owners_;  // the loop's own; none without the diagnostics
  std::unique_ptr<EventLoop> loop_;
  Inbox<Passed> inbox_;
  std::atomic<bool> release_{false};
  std::atomic<bool> sweep_{false};
  std::atomic<bool> repair_{false};
  std::atomic<bool> reopen_{false};
  std::atomic<bool> finish_{false};
  std::atomic<bool> resume_{false};
  std::atomic<bool> pass_unread_{false};
  std::atomic<bool> stop_accepting_{false};
  std::atomic<bool> accept_again_{false};
  std::atomic<bool> accepting_{false};
  // The handlers live as long as the loop: stopping takes the sockets out of
  // epoll and leaves the handlers for events of the same turn to find.
  std::vector<std::unique_ptr<Listening>> listening_;
  bool listening_on_ = false;   // the loop's own view: the sockets are in its epoll set
  FdBudget* budget_ = nullptr;  // with listening_
  MainCounters* main_counters_ = nullptr;
  std::optional<Bans::View> bans_;  // with listening_
  Acceptance* acceptance_ = nullptr;
  ReturnWindow* window_ = nullptr;                         // with listening_
  std::vector<Acceptance::PassedToMain> passing_to_main_;  // this turn's, for the main loop
  std::vector<HistoryLoop*> peers_;                        // with share_with()
  std::vector<std::vector<Passed>> passing_;               // this turn's, for each of peers_
  std::atomic<std::size_t> load_{0};
  Clock::time_point paused_until_ = Clock::time_point::max();  // while out of descriptors
  std::atomic<std::size_t> held_at_finish_{0};
  bool finishing_ = false;        // the loop's own view of finish_
  HistoryTail::Snapshot newest_;  // see newest()

  std::list<Conn> conns_;  // owns every connection; the queues say where each is
  Queue<Conn> unread_;     // accepted here, the request byte not yet come; oldest first
  // Loopback history requests read in this accept, whose owners are asked
  // together before they are served; empty between turns.
  Queue<Conn> identifying_;
  Queue<Conn> held_;        // the long hold; oldest first: each is held the same time
  Queue<Conn> held_short_;  // the short hold, likewise
  Queue<Conn> released_;    // its hold over, waiting for the return window; oldest first
  Queue<Conn> batch_;       // within the quiet period, answered a moment later
  Queue<Conn> busy_;
  Queue<Conn> closing_;
  Deadlines deadlines_;
  // Repairs the rule put off, and when each is due, in the order put off:
  // each is due within the rule's repair_every of that, so none waits longer than
  // that behind the first.
  std::deque<std::pair<Clock::time_point, Sender>> owed_repairs_;
  Clock::duration first_byte_wait_;  // in unread_, at most
  std::mutex closes_;                // see hold_closes()
  HistoryCounters counters_;
  std::thread thread_;
};

}  // namespace natter::server
