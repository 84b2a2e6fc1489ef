// natter-server's wiring: the main loop, on which Admission lets connections
// in, the request byte is read, Posts reads and orders posts and Publisher
// keeps the history; history requests go on to the history loops.
//
// The history loops accept; what is not a history request whole comes here.
// Where a main-loop connection is: its address's waiting queue (Admission),
// requests_ (its request byte not read yet), Posts' reading or paused queue,
// or closing_. A post that has ended is no connection any more: it waits in
// its address's order (Posts) behind an earlier request still open, or for
// its sender's token while the rate slows it, until it is stored. A close marks it closing;
// end_turn() closes what was marked and then runs the follow-ups once (the next seated clients of
// its address, the order of posts, paused posts resumed, listening again), so no close re-enters
// another.
//
// Thread rules: create() and run() on one thread, the main loop's; the
// history loops call only pass_in(), out_of_descriptors() and
// stopped_accepting() (Acceptance), which pass through an inbox, a flag and
// a wake-up. The history loops run threads of their own and see the history
// only through PublishedHistory; the stores hand back through an inbox.
#pragma once

#include <netinet/in.h>

#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/admin/admin_socket.h"
#include "server/admin/moderator.h"
#include "server/history/history_loop.h"
#include "server/history/publisher.h"
#include "server/loop/deadlines.h"
#include "server/loop/event_loop.h"
#include "server/moderation/bans.h"
#include "server/net/admission.h"
#include "server/net/clients.h"
#include "server/net/listeners.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/metrics_server.h"
#include "server/ops/options.h"
#include "server/posts/posts.h"
#include "server/reload.h"

namespace natter::server {

class Server final : Clients, Admission::Door, Acceptance, EventLoop::Turns {
 public:
  // Who runs the history loops: threads of their own, or the caller's
  // thread through turn() (tests and fuzzing).
  enum class Threads : std::uint8_t { kOwn, kCaller };

  // Listens where the options say and loads the history; the error is the
  // line to show the user.
  static std::expected<std::unique_ptr<Server>, std::string> create(
      const Options& options, Log& log, Threads threads = Threads::kOwn);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The addresses listened on, as "127.0.0.1:11234" or "[::1]:11234".
  const std::vector<std::string>& addresses() const { return listeners_.addresses(); }
  // How many clients the descriptor limit leaves room for.
  std::size_t clients_limit() { return admission_.budget().limit(); }

  // Serves until SIGINT, SIGTERM or SIGQUIT arrives, then stops as one that
  // answers: no more accepts, every held request answered, the posts whose
  // bytes have all arrived stored, a bounded wait for those still arriving.
  // Returns the exit status. SIGHUP reloads: `program` is started beside
  // this one on the same sockets with the history (see reload.h and ops/handover.h); once it
  // serves, this one stops the same way but leaves the backlogs to it, and
  // if it does not, this one goes on serving.
  int run(const Program& program);

  // For tests and fuzzing, with Threads::kCaller: a connection as if just
  // accepted, one turn of every loop, and the clock of every loop moved on.
  void pass_in(ClientSocket socket, const sockaddr_storage& address) {
    kMainLoop.assume();
    take_passed({std::move(socket), address, false, -1});
  }
  FdBudget& budget() noexcept { return admission_.budget(); }
  Result<void> turn(std::chrono::milliseconds wait);
  void advance_clock(Clock::duration by);
  // A reload to `program`, as SIGHUP asks for one, and a stop, as run()
  // ends with one.
  void reload(Program program);
  int stop() {
    kMainLoop.assume();
    return stop_serving();
  }

 private:
  struct Signals final : EventLoop::Handler {
    explicit Signals(Server& owner) : owner(owner) {}
    void on_event(unsigned /*events*/) override NATTER_REQUIRES(kMainLoop) { owner.on_signals(); }
    Server& owner;
    UniqueFd fd;
  };
  struct SuccessorReady final : EventLoop::Handler {
    explicit SuccessorReady(Server& owner) : owner(owner) {}
    void on_event(unsigned /*events*/) override NATTER_REQUIRES(kMainLoop) { owner.on_successor(); }
    Server& owner;
  };
  // create()'s phases, in their order.
  std::expected<void, std::string> catch_signals() NATTER_REQUIRES(kMainLoop);
  std::expected<void, std::string> open_store() NATTER_REQUIRES(kMainLoop);
  std::expected<void, std::string> start_loops() NATTER_REQUIRES(kMainLoop);
  std::expected<void, std::string> open_metrics() NATTER_REQUIRES(kMainLoop);
  std::expected<void, std::string> open_admin() NATTER_REQUIRES(kMainLoop);
  void budget_descriptors() NATTER_REQUIRES(kMainLoop);

  void on_signals() NATTER_REQUIRES(kMainLoop);
  int stop_serving() NATTER_REQUIRES(kMainLoop);
  // Turns the loops until `done` or `deadline`; false when a loop cannot turn.
  template <typename Done>
  bool turn_until(Clock::time_point deadline, Done done) NATTER_REQUIRES(kMainLoop);
  // Asks every history loop to let go of the listening sockets; within
  // kAcceptsEndWithin, accepts_ended() says they have.
  void stop_accepting() NATTER_REQUIRES(kMainLoop);
  // True once no loop accepts (or the time for it is over), and what they
  // passed last has been taken in.
  bool accepts_ended() NATTER_REQUIRES(kMainLoop);
  std::string where() const;
  void begin_reload() NATTER_REQUIRES(kMainLoop);
  bool drained() NATTER_REQUIRES(kMainLoop);
  void start_successor() NATTER_REQUIRES(kMainLoop);
  void on_successor() NATTER_REQUIRES(kMainLoop);
  void reload_failed(const std::string& why) NATTER_REQUIRES(kMainLoop);
  bool stopping_ = false;
  Reload reload_;
  SuccessorReady successor_ready_{*this};
  // While the loops let go of the listening sockets: until when they may take.
  Clock::time_point accepts_end_by_ = Clock::time_point::max();
  bool accepts_ended_ = false;
  Server(Options options, Log& log, std::unique_ptr<EventLoop> loop);

  // Clients
  void on_client(Client& client, unsigned events) override NATTER_REQUIRES(kMainLoop);
  void drop(Client& client, Cause cause, const std::string& why, bool reset) override
      NATTER_REQUIRES(kMainLoop);
  void close(Client& client) override NATTER_REQUIRES(kMainLoop);
  // Admission::Door
  void take_passed(PassedToMain arrival) override NATTER_REQUIRES(kMainLoop);
  void release_held() override NATTER_REQUIRES(kMainLoop);
  bool evict_seated() override NATTER_REQUIRES(kMainLoop);
  // Acceptance
  void pass_in(std::vector<PassedToMain> arrivals) override;
  void out_of_descriptors() override;
  void stopped_accepting() override;
  // EventLoop::Turns
  void on_wake() override NATTER_REQUIRES(kMainLoop);
  void on_time(Clock::time_point now) override NATTER_REQUIRES(kMainLoop);
  Clock::time_point next_deadline() const override;
  void end_turn() override NATTER_REQUIRES(kMainLoop);

  void serve(Client& client, Clock::time_point since) NATTER_REQUIRES(kMainLoop);
  void on_request(Client& client, ssize_t n, char request, int code) NATTER_REQUIRES(kMainLoop);
  void pass_to_history_loop(Client& client, bool watched) NATTER_REQUIRES(kMainLoop);
  void flush_passing() NATTER_REQUIRES(kMainLoop);
  void check_queues() const;

  Options options_;
  Log& log_;
  std::unique_ptr<EventLoop> loop_;
  MainCounters counters_;
  Signals signals_;
  Deadlines deadlines_;  // the request byte's, and the posts'
  Publisher publisher_;
  std::unique_ptr<PeerOwners> owners_;  // the main loop's, for Posts
  Posts posts_;
  Admission admission_;
  Bans bans_;  // before the listeners and the loops, which ask it
  Listeners listeners_;
  // This turn's history requests for each loop, passed at its end; after
  // admission_, whose descriptor budget their sockets give back to.
  std::vector<std::vector<PassedToHistory>> passing_;
  HoldRule hold_rule_;                           // shared by the history loops, so it outlives them
  std::unique_ptr<ReturnWindow> return_window_;  // likewise, once listening
  Moderator moderator_{options_, log_, *loop_, publisher_, bans_, posts_, hold_rule_, admission_};
  std::unique_ptr<AdminSocket> admin_;  // with --admin
  std::vector<std::unique_ptr<HistoryLoop>> history_loops_;
  std::size_t next_loop_ = 0;
  Threads threads_ = Threads::kOwn;
  Inbox<PassedToMain> passed_in_;  // from the loops that accept
  std::atomic<bool> out_of_descriptors_{false};
  bool loops_paused_ = false;               // some loop stopped accepting for want of descriptors
  std::unique_ptr<MetricsServer> metrics_;  // with --metrics

  std::chrono::microseconds watchdog_{0};  // how often to tell the service manager
  Clock::time_point next_watchdog_ = Clock::time_point::max();

  std::list<Client> clients_;  // owns every connection; the queues say where each is
  Queue<Client> requests_;
  Queue<Client> closing_;
};

}  // namespace natter::server
