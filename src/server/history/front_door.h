// A history loop's front door: every connection's way in. It accepts on the
// loop's share of the listening sockets, reads a balancer's PROXY header and
// the request byte, and then sends each connection where it is served: a
// history request to the loop behind it (or, when that loop holds clearly
// more than another, to the less busy one), anything else to the main loop,
// each address's connections in the order they were accepted. A connection
// whose byte has not come in half the byte's time goes to the main loop
// unread, and so does every one still waiting when the door stops accepting.
//
// What the door keeps: the listening sockets' handlers (which live as long as
// the loop, so that an event of a turn's batch never meets a freed one), the
// connections accepted and not yet read (unread) or waiting for their
// owner's lookup within one accept (identifying), and this turn's
// connections for the main loop and for the other loops, passed at the end
// of the turn in one batch each.
//
// Thread rules: everything runs on the thread of the loop that owns the door,
// but accepting(), which any thread may read.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/history/history_conn.h"
#include "server/history/return_window.h"
#include "server/loop/client_socket.h"
#include "server/loop/event_loop.h"
#include "server/loop/queue.h"
#include "server/moderation/bans.h"
#include "server/net/accept_client.h"
#include "server/net/sender.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"

namespace natter::server {

class HistoryLoop;

// Where a loop sends the connections it accepted that are not a history
// request: the main loop. Called on the loop's thread.
class Acceptance {
 public:
  // In the order accepted.
  virtual void pass_in(std::vector<PassedToMain> passed) = 0;
  // The descriptor budget is spent: this loop accepts no more until
  // resume_accepting() or a short pause.
  virtual void out_of_descriptors() = 0;
  // After stop_accepting(): this loop has let go of the listening sockets,
  // and what it accepted before has been passed in.
  virtual void stopped_accepting() = 0;

 protected:
  ~Acceptance() = default;
};

class FrontDoor {
 public:
  // The loop behind the door, which keeps every connection and serves the
  // history requests.
  class Behind {
   public:
    // A new connection in the loop's keeping.
    virtual HistoryConn& admit(PassedToHistory passed) = 0;
    // A history request whose byte was read, served here.
    virtual void serve(HistoryConn& conn, bool quiet) = 0;
    // The hold rule's verdict for a request about to go to another loop,
    // asked here so that the rule meets an address's requests in their
    // order; none when nothing is held.
    virtual std::optional<HoldRule::Verdict> decide(HistoryConn& conn) = 0;
    virtual void close(HistoryConn& conn) = 0;
    virtual void drop(HistoryConn& conn, Cause cause, const std::string& why) = 0;
    // The connections it keeps, this door's among them.
    virtual std::size_t connections() const = 0;
    // Whether the history changed less than the quiet period ago.
    virtual bool quiet() const = 0;
    // Whether it answers everything at once (the server stops).
    virtual bool finishing() const = 0;

   protected:
    ~Behind() = default;
  };

  FrontDoor(const Options& options, Log& log, EventLoop& loop, PeerOwners* owners, Behind& behind,
            const HistoryLoop& home);
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;
  ~FrontDoor() = default;

  // As HistoryLoop::accept_on() and share_with(), whose contracts these are.
  Result<void> accept_on(const std::vector<int>& listeners, FdBudget& budget,
                         MainCounters& counters, Acceptance& acceptance, const Bans* bans,
                         ReturnWindow* window);
  void share_with(std::vector<HistoryLoop*> peers);

  // Whether `conn` is the door's still (its request byte not come).
  bool holds(const HistoryConn& conn) const noexcept { return conn.in(unread_); }
  // Its socket is readable: the PROXY header or the request byte came.
  void on_readable(HistoryConn& conn) { read_request(conn, behind_.quiet()); }

  // What other threads asked for, carried out on the loop's thread.
  void stop_accepting();
  void accept_again();
  void resume_accepting() { pause_accepting(false); }
  void pass_unread();
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }

  void on_time(Clock::time_point now);
  Clock::time_point next_deadline() const;
  // The turn's end: what the turn passed goes to the main loop and the
  // other loops, and once the listening sockets are let go, accepting()
  // turns false and the main loop hears it.
  void end_turn();
  // The connections the door keeps.
  std::size_t size() const noexcept { return unread_.size() + identifying_.size(); }
  bool between_accepts() const noexcept { return identifying_.empty(); }

 private:
  struct Listening final : EventLoop::Handler {
    Listening(FrontDoor& owner, int fd, std::size_t door) : owner(owner), fd(fd), door(door) {}
    void on_event(unsigned /*events*/) override { owner.accept_ready(*this); }
    FrontDoor& owner;
    int fd;
    std::size_t door;  // in the return window
    // Its own address, which is every connection's own from it, unless it
    // listens on every address.
    std::optional<sockaddr_storage> local;
  };

  void accept_ready(Listening& listening);
  void pause_accepting(bool paused);
  // `gather`: a loopback history request waits in identifying_ for the
  // accept's others, so that their owners are asked together.
  void read_request(HistoryConn& conn, bool now_quiet, bool gather = false);
  void identify_gathered(const Listening& listening, bool now_quiet);
  bool read_header(HistoryConn& conn);
  void pass_unread_to_main(HistoryConn& conn);
  void pass_to_main(HistoryConn& conn, int request);
  void pass_one_to_main(HistoryConn& conn, int request);
  void serve_here_or_pass(HistoryConn& conn, bool now_quiet);
  bool watch(HistoryConn& conn);

  const Options& options_;
  Log& log_;
  EventLoop& loop_;
  PeerOwners* owners_;  // the loop's; none without the diagnostics
  Behind& behind_;
  const HistoryLoop& home_;  // the loop behind, among peers_
  std::vector<std::unique_ptr<Listening>> listening_;
  bool listening_on_ = false;  // the loop's own view: the sockets are in its epoll set
  std::atomic<bool> accepting_{false};
  FdBudget* budget_ = nullptr;  // with listening_
  MainCounters* main_counters_ = nullptr;
  std::optional<Bans::View> bans_;  // with listening_
  Acceptance* acceptance_ = nullptr;
  ReturnWindow* window_ = nullptr;                             // with listening_
  std::vector<PassedToMain> passing_to_main_;                  // this turn's, for the main loop
  std::vector<HistoryLoop*> peers_;                            // with share_with()
  std::vector<std::vector<PassedToHistory>> passing_;          // this turn's, for each of peers_
  Clock::time_point paused_until_ = Clock::time_point::max();  // while out of descriptors
  Clock::duration first_byte_wait_;                            // in unread_, at most
  Queue<HistoryConn> unread_;  // accepted here, the request byte not yet come; oldest first
  // Loopback history requests read in this accept, whose owners are asked
  // together before they are served; empty between turns.
  Queue<HistoryConn> identifying_;
};

}  // namespace natter::server
