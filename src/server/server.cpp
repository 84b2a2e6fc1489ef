// The main loop's wiring: clients from accept until they close or pass to a history loop.
#include "server/server.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "server/loop/check.h"
#include "server/loop/try_again.h"
#include "server/net/service.h"
#include "server/ops/cpus.h"
#include "server/ops/pid_file.h"
#include "server/ops/process_stats.h"
#include "server/tunables.h"

namespace natter::server {
namespace {

std::string hex_byte(char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto value = static_cast<unsigned char>(byte);
  return std::string("0x") + kHex[value >> 4] + kHex[value & 0x0F];
}

// Raises the soft descriptor limit to the hard one; the limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kDefaultDescriptorLimit;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur;
}

}  // namespace

Server::Server(Options options, Log& log, std::unique_ptr<EventLoop> loop)
    : options_(std::move(options)),
      log_(log),
      loop_(std::move(loop)),
      signals_(*this),
      deadlines_(StallRules::for_limits(options_.stall_timeout, options_.min_rate)),
      publisher_(options_, log, *loop_, counters_),
      owners_(PeerOwners::open()),
      posts_(options_, log, *loop_, deadlines_, *this, publisher_, counters_, owners_.get()),
      admission_(options_, *this, *this),
      listeners_(options_, log, admission_, *this, counters_, bans_),
      passed_in_(*loop_) {}

Server::~Server() {
  admin_.reset();          // its socket file goes, unless a reload handed it on
  metrics_.reset();        // nothing reads the counters from here on
  history_loops_.clear();  // each stops and closes its connections
  clients_.clear();
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(const Options& options, Log& log,
                                                                   Threads threads) {
  kMainLoop.assume();  // set up on the thread that will run it
  auto loop = EventLoop::create();
  if (!loop) return std::unexpected("epoll: " + loop.error().description());
  std::unique_ptr<Server> server(new Server(options, log, std::move(*loop)));
  server->threads_ = threads;
  // In this order: a stop is heard from the start; the history and the bans
  // are loaded before anything listens; the loops accept once they are
  // wired; the descriptor budget counts every descriptor opened before it.
  for (const auto phase : {&Server::catch_signals, &Server::open_store, &Server::start_loops,
                           &Server::open_metrics, &Server::open_admin}) {
    if (auto done = (server.get()->*phase)(); !done) return std::unexpected(done.error());
  }
  server->budget_descriptors();
  server->listeners_.take_early();
  return server;
}

// Signals wait for the loop from the start, so that a stop arriving while
// the history loads still ends the server cleanly.
std::expected<void, std::string> Server::catch_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2})
    sigaddset(&stop, signal);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
    return std::unexpected("sigprocmask: " + Error::last_system().description());
  signals_.fd.reset(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.fd) return std::unexpected("signalfd: " + Error::last_system().description());
  if (auto added = loop_->add(signals_.fd.get(), EPOLLIN, signals_); !added)
    return std::unexpected("epoll_ctl: " + added.error().description());
  return {};
}

// The history, and the bans from the store, or handed over by a reload when
// no store keeps them.
std::expected<void, std::string> Server::open_store() {
  if (auto opened = publisher_.open_store(); !opened) return std::unexpected(opened.error());
  if (publisher_.has_store()) {
    moderator_.load(publisher_.take_loaded_bans());
  } else {
    std::size_t bad = 0;
    moderator_.load(BanList::parse(take_handed_bans(), bad));
  }
  posts_.ban_with(bans_);
  publisher_.moderate_with(moderator_);
  return {};
}

// The listening sockets and the history loops that accept on them, with
// whom each shares its history requests, the return window, and what the
// publisher and the hold rule tell them.
std::expected<void, std::string> Server::start_loops() {
  const unsigned loops = options_.history_loops != 0 ? static_cast<unsigned>(options_.history_loops)
                                                     : default_history_loops();
  if (auto listening = listeners_.listen(loops); !listening)
    return std::unexpected(listening.error());
  counters_.pending_limit.store(options_.max_pending, std::memory_order_relaxed);
  for (unsigned i = 0; i < loops; ++i) {
    auto history_loop = HistoryLoop::create(options_, log_, publisher_.published(), hold_rule_);
    if (!history_loop)
      return std::unexpected("history loop: " + history_loop.error().description());
    history_loops_.push_back(std::move(*history_loop));
  }
  passing_.resize(loops);
  // Each listening socket has one loop, which takes its backlog in order.
  // One machine's natters all come to one loop: a loop that accepts passes
  // history requests on to a less busy one. Among those that accept, when
  // there are as many as a group has sockets; among all loops when a service
  // manager hands over fewer.
  const std::vector<int> listeners = listeners_.listener_fds();
  const std::size_t accepting = std::min<std::size_t>(listeners.size(), loops);
  std::vector<HistoryLoop*> peers;
  const bool few = accepting < std::min(loops, Listeners::kMostBacklogs);
  for (std::size_t i = 0; i < (few ? loops : accepting); ++i)
    peers.push_back(history_loops_[i].get());
  for (std::size_t i = 0; i < accepting; ++i) history_loops_[i]->share_with(peers);
  std::vector<ReturnWindow::Socket> sockets;
  sockets.reserve(listeners.size());
  for (const int fd : listeners) sockets.push_back({fd, Listeners::backlog_of(fd)});
  return_window_ = std::make_unique<ReturnWindow>(sockets);
  return_window_->on_reopen([this] {
    for (const auto& history_loop : history_loops_) history_loop->reopen();
  });
  for (unsigned i = 0; i < loops; ++i) {
    std::vector<int> share;
    for (std::size_t j = i; j < listeners.size(); j += loops) share.push_back(listeners[j]);
    if (auto accepting = history_loops_[i]->accept_on(share, admission_.budget(), counters_, *this,
                                                      &bans_, return_window_.get());
        !accepting)
      return std::unexpected("epoll_ctl: " + accepting.error().description());
  }
  publisher_.tell_with([this](Publisher::Tell tell) {
    for (const auto& history_loop : history_loops_) {
      if (tell == Publisher::Tell::kRelease) {
        history_loop->release();
      } else {
        history_loop->sweep();
      }
    }
  });
  hold_rule_.on_repair([this] {
    for (const auto& history_loop : history_loops_) history_loop->repair();
  });
  return {};
}

std::expected<void, std::string> Server::open_metrics() {
  if (options_.metrics.empty()) return {};
  MetricsServer::Sources sources{&counters_, {}, &log_, &admission_.budget()};
  for (const auto& history_loop : history_loops_)
    sources.loops.push_back(&history_loop->counters());
  auto metrics =
      MetricsServer::start(options_.metrics, options_.allow, sources, take_handed_metrics());
  if (!metrics) return std::unexpected(metrics.error());
  log_.line(Cause::kStatus, "metrics on http://" + (*metrics)->address() + "/metrics");
  metrics_ = std::move(*metrics);
  return {};
}

std::expected<void, std::string> Server::open_admin() {
  if (options_.admin.empty()) return {};
  auto admin = AdminSocket::open(options_.admin, *loop_, log_, moderator_, take_handed_admin());
  if (!admin) return std::unexpected(admin.error());
  log_.line(Cause::kStatus, "natter-admin commands on " + options_.admin);
  admin_ = std::move(*admin);
  moderator_.answer_through(admin_.get());
  return {};
}

// Every descriptor the server holds is open by now: the listeners, the
// loops' epoll sets and wake-ups, the signals, the store and the log.
void Server::budget_descriptors() {
  const std::size_t files = raise_descriptor_limit();
  // No /proc: a guess on the safe side of what start-up opens.
  const std::size_t held = open_descriptors().value_or(64) + kSpareFds +
                           (metrics_ ? MetricsServer::kMostConnections : 0) +
                           (admin_ ? AdminSocket::kMostConnections : 0);
  admission_.start(files > held + 1 ? files - held : 1);
}

Result<void> Server::turn(std::chrono::milliseconds wait) {
  kMainLoop.assume();  // a test's or the fuzzer's thread, driving every loop
  if (auto done = loop_->turn(*this, wait); !done) return done;
  for (auto& history_loop : history_loops_) {
    if (auto done = history_loop->loop().turn(history_loop->turns(), std::chrono::milliseconds(0));
        !done)
      return done;
  }
  return {};
}

void Server::advance_clock(Clock::duration by) {
  loop_->advance_clock(by);
  for (auto& history_loop : history_loops_) history_loop->loop().advance_clock(by);
}

std::string Server::where() const {
  std::string where;
  for (const std::string& address : addresses()) where += (where.empty() ? "" : ", ") + address;
  return where;
}

int Server::run(const Program& program) {
  kMainLoop.assume();  // the thread that runs the server is the main loop's
  reload_.set_program(program);
  // Started by a reload: the old program answers what it holds and leaves,
  // and tells the service manager that this one is the service now.
  // Written before this one says it serves: a reload whose new program
  // cannot write it fails, and the old one serves on with its own.
  if (!options_.pid_file.empty()) {
    if (auto written = write_pid_file(options_.pid_file, ::getpid()); !written) {
      log_.line(Cause::kStatus, "cannot write the pid file " + options_.pid_file + ": " +
                                    written.error().description());
      return 2;
    }
  }
  const bool successor = tell_predecessor_ready();
  if (threads_ == Threads::kOwn) {
    for (auto& history_loop : history_loops_) history_loop->start();
  }
  if (!successor) service::ready("serving on " + where());
  watchdog_ = service::watchdog_interval();
  if (watchdog_.count() != 0) {
    service::watchdog();
    next_watchdog_ = loop_->now() + watchdog_;
  }
  if (auto ran = loop_->run(*this); !ran) {
    log_.line(Cause::kStatus, "epoll_wait: " + ran.error().description());
    return 1;  // the loop cannot wait any more: nothing else can be served
  }
  return stop_serving();  // a stop signal
}

void Server::on_signals() {
  signalfd_siginfo info{};
  while (::read(signals_.fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const auto signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGQUIT) {
      loop_->stop();
      continue;
    }
    if (signal == SIGHUP) {
      // A stop under way stays a stop: its sockets may be closed already.
      if (reload_.idle() && !stopping_ && !loop_->stopping()) {
        begin_reload();
      } else {
        log_.line(Cause::kStatus, "SIGHUP ignored: a reload or a stop is under way");
      }
      continue;
    }
    const char* name = signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
    log_.line(Cause::kStatus, std::string(name) + " ignored");
  }
}

// A stop that answers. The held requests get the history as it is, so each
// natter's fetch succeeds and it asks again: of the next server, where the
// listening sockets are the service manager's and keep its request waiting.
int Server::stop_serving() {
  stopping_ = true;
  if (reload_.stage() == Reload::Stage::kStarting) {
    // A stop while the new program starts: this one stops as asked.
    log_.line(Cause::kStatus, "reload abandoned: " + reload_.successor().abandon("stopping"));
    reload_.reset();
    publisher_.resume_store();
  } else if (reload_.stage() == Reload::Stage::kDraining) {
    // Nor is a new program started once a stop came while the posts drained.
    log_.line(Cause::kStatus, "reload abandoned: stopping");
    reload_.reset();
  }
  const bool handed_over = reload_.handed_over();
  counters_.stopping.store(1, std::memory_order_relaxed);
  // Handed over: the new program takes the scrapes from now on.
  if (handed_over && metrics_) metrics_->hand_over(std::chrono::milliseconds(0));
  posts_.store_what_waits();  // its senders were told it was sent
  // Once handed over, the new program is the service's main process.
  if (!handed_over) service::stopping("stopping");
  const std::uint64_t committed = posts_.committed();
  stop_accepting();
  (void)turn_until(Clock::time_point::max(),
                   [this]() NATTER_REQUIRES(kMainLoop) { return accepts_ended(); });
  listeners_.stop_accepting(handed_over);
  for (auto& history_loop : history_loops_) history_loop->finish();
  // Done when every client is gone, here and in the history loops, and every
  // post that arrived is stored where the store keeps it.
  (void)turn_until(loop_->now() + kGrace,
                   [this] { return admission_.budget().open() == 0 && posts_.idle(); });
  std::size_t held = 0;
  for (const auto& history_loop : history_loops_) held += history_loop->held_at_finish();
  // A store that stalls keeps what it was handed past the grace: those posts
  // may yet be stored, or not, so they are told apart from the cut ones.
  const std::size_t unconfirmed = publisher_.unconfirmed();
  log_.line(
      Cause::kStatus,
      std::string(handed_over ? "handed over: " : "stopping: ") + std::to_string(held) +
          " held answered, " + std::to_string(posts_.committed() - committed) +
          " posts finished, " + std::to_string(posts_.size()) + " cut" +
          (unconfirmed == 0 ? ""
                            : ", " + std::to_string(unconfirmed) + " not confirmed by the store"));
  bump(counters_.refused_stop, posts_.size());
  if (!handed_over && !options_.pid_file.empty()) remove_pid_file(options_.pid_file, ::getpid());
  // What the metrics listener accepted before the hand-over is answered, not cut.
  if (handed_over && metrics_) metrics_->hand_over(kMetricsAnswered);
  return 0;
}

template <typename Done>
bool Server::turn_until(Clock::time_point deadline, Done done) {
  while (loop_->now() < deadline && !done()) {
    if (threads_ == Threads::kCaller) {
      if (auto ran = turn(std::chrono::milliseconds(1)); !ran) return false;
      advance_clock(std::chrono::milliseconds(20));
    } else if (auto ran = loop_->turn(*this, std::chrono::milliseconds(20)); !ran) {
      return false;
    }
  }
  return true;
}

// The loops let go of the listening sockets on their own threads and wake
// this one when they have (stopped_accepting()); a loop that has not within
// kAcceptsEndWithin is left running, and the listeners are closed or handed
// on all the same.
void Server::stop_accepting() {
  accepts_ended_ = false;
  accepts_end_by_ = loop_->now() + kAcceptsEndWithin;
  for (auto& history_loop : history_loops_) history_loop->stop_accepting();
}

bool Server::accepts_ended() {
  if (accepts_ended_) return true;
  const bool late = loop_->now() >= accepts_end_by_;
  if (!late) {
    for (const auto& history_loop : history_loops_) {
      if (history_loop->accepting()) return false;
    }
  }
  accepts_ended_ = true;
  accepts_end_by_ = Clock::time_point::max();
  // A loop passes what it accepted before it says it no longer accepts.
  on_wake();
  return true;
}

void Server::stopped_accepting() { loop_->wake(); }

// --- Reload -----------------------------------------------------------------

void Server::reload(Program program) {
  kMainLoop.assume();
  reload_.set_program(std::move(program));
  if (reload_.idle() && !stopping_) begin_reload();
}

// The new program must find every post stored: no more accepts, and the
// posts on the main loop finish (or are cut after the grace a stop gives
// them) before it is started. Held requests stay held meanwhile.
void Server::begin_reload() {
  service::reloading("reloading");
  log_.line(Cause::kStatus, "reloading: starting " + reload_.program().path);
  reload_.begin(loop_->now() + kGrace);
  stop_accepting();
  posts_.store_what_waits();  // the new program must find them stored
}

bool Server::drained() { return accepts_ended() && clients_.empty() && posts_.idle(); }

void Server::start_successor() {
  for (Client& client : clients_)
    drop(client, Cause::kStalled, "cut by a reload: not finished in time", false);
  auto suspended = publisher_.suspend_store();
  if (!suspended)
    return reload_failed("cannot hand the history over: " + suspended.error().description());
  UniqueFd bans;
  // With no store to keep them, the bans go over as text.
  if (!publisher_.has_store()) {
    auto text = moderator_.as_text();
    if (!text) return reload_failed("cannot hand the bans over: " + text.error().description());
    bans = std::move(*text);
  }
  reload_.keep(std::move(suspended->memory), std::move(bans));
  const Successor::Handover handover{listeners_.listener_fds(),
                                     suspended->history,
                                     reload_.memory_fd(),
                                     metrics_ ? metrics_->listener() : -1,
                                     admin_ ? admin_->listener() : -1,
                                     reload_.bans_fd()};
  std::vector<std::unique_lock<std::mutex>> holding;
  holding.reserve(history_loops_.size());
  for (auto& history_loop : history_loops_) holding.push_back(history_loop->hold_closes());
  auto started = Successor::start(reload_.program(), handover);
  holding.clear();
  if (!started) return reload_failed("cannot be executed: " + started.error().description());
  Successor& successor =
      reload_.started(std::move(*started), loop_->now() + Successor::kReadyWithin);
  for (const int fd : {successor.ready_fd(), successor.exit_fd()}) {
    if (auto added = loop_->add(fd, EPOLLIN, successor_ready_); !added)
      return reload_failed(successor.abandon("epoll_ctl: " + added.error().description()));
  }
}

void Server::on_successor() {
  if (reload_.stage() != Reload::Stage::kStarting) return;
  Successor& successor = reload_.successor();
  const pid_t pid = successor.pid();
  auto heard = successor.hear();
  if (heard && !*heard) {  // nothing yet
    if (successor.ready_closed()) (void)loop_->remove(successor.ready_fd());
    return;
  }
  if (!heard) return reload_failed(heard.error());
  reload_.hand_over();
  if (admin_) admin_->handed_over();
  service::handed_to(pid, "serving on " + where());
  log_.line(Cause::kStatus, "reloaded: pid " + std::to_string(pid) +
                                " serves; this one answers what it holds and leaves");
  loop_->stop();
}

// The new program will not serve: this one serves on, as before the reload.
void Server::reload_failed(const std::string& why) {
  log_.line(Cause::kStatus,
            "reload failed: " + reload_.program().path + " " + why + "; serving on");
  reload_.reset();
  publisher_.resume_store();
  posts_.limit_again();
  accepts_ended_ = false;
  accepts_end_by_ = Clock::time_point::max();
  for (auto& history_loop : history_loops_) history_loop->accept_again();
  service::ready("serving on " + where());
}

// --- Clients ----------------------------------------------------------------

void Server::pass_in(std::vector<PassedToMain> arrivals) {
  passed_in_.push_all(std::move(arrivals));
}

void Server::out_of_descriptors() {
  out_of_descriptors_.store(true, std::memory_order_release);
  loop_->wake();
}

void Server::take_passed(PassedToMain arrival) {
  Client& client = clients_.emplace_back(
      static_cast<Clients&>(*this), std::move(arrival.socket), arrival.address,
      group_key(address_key(arrival.address), static_cast<unsigned>(options_.ipv6_prefix)));
  client.self = std::prev(clients_.end());
  client.named_by_header = arrival.named_by_header;
  client.request = arrival.request;
  client.seen = arrival.seen;
  // The request byte's time, and the age that the order of posts goes by,
  // run from here: a connection that came through a loop may have had half
  // the byte's time there already, so a post that follows it never overtakes.
  if (admission_.enter(client)) serve(client, loop_->now());
}

// A natter sends its request byte with the connection, so it is mostly here
// by the time the connection is: read at once, a history request goes on
// without ever being watched here.
void Server::serve(Client& client, Clock::time_point since) {
  requests_.push_back(client);
  posts_.expect(client);
  char request = static_cast<char>(client.request);
  const ssize_t n = client.request >= 0 ? 1 : ::recv(client.socket.get(), &request, 1, 0);
  const int code = n < 0 ? errno : 0;
  if (n == 1 && request == 0x00) return pass_to_history_loop(client, false);
  if (auto added = loop_->add(client.socket.get(), EPOLLIN, client); !added)
    return drop(client, Cause::kSystem, "epoll_ctl: " + added.error().description(), false);
  deadlines_.begin(client, since, Phase::kByte);
  on_request(client, n, request, code);
}

void Server::on_client(Client& client, unsigned events) {
  if (client.in(closing_)) return;  // closed earlier in this turn
  if (client.in(requests_)) {
    char request;
    const ssize_t n = ::recv(client.socket.get(), &request, 1, 0);
    return on_request(client, n, request, n < 0 ? errno : 0);
  }
  if (posts_.has(client)) return posts_.on_event(client, events);
}

// What recv() of the request byte gave: `n`, and the byte if it is 1, or the
// error code if it is negative.
void Server::on_request(Client& client, ssize_t n, char request, int code) {
  if (n == 0) return close(client);  // left before asking anything
  if (n < 0) {
    if (try_again(code)) return;
    return drop(client, Cause::kSystem, Error::system(code).description(), false);
  }
  if (request == 0x01) return posts_.begin(client);
  if (request != 0x00)
    return drop(client, Cause::kProtocol, "unknown request byte " + hex_byte(request), false);
  pass_to_history_loop(client, true);
}

// A history request stores nothing, so no later post of its address waits on
// it; a history loop takes it from here, and its address's seat comes free.
// The loops get this turn's requests together at its end, one wake-up each.
void Server::pass_to_history_loop(Client& client, bool watched) {
  if (watched) {
    if (auto removed = loop_->remove(client.socket.get()); !removed)
      return drop(client, Cause::kSystem, "epoll_ctl: " + removed.error().description(), false);
  }
  auto& batch = passing_[next_loop_++ % history_loops_.size()];
  batch.push_back({std::move(client.socket), client.address, std::nullopt, std::nullopt});
  close(client);
}

void Server::flush_passing() {
  for (std::size_t i = 0; i < passing_.size(); ++i) {
    if (!passing_[i].empty()) history_loops_[i]->pass_in(std::exchange(passing_[i], {}));
  }
}

void Server::drop(Client& client, Cause cause, const std::string& why, bool reset) {
  if (client.in(closing_)) return;
  if (cause == Cause::kStalled) bump(counters_.stalled);
  if (cause == Cause::kEvicted) bump(counters_.evicted);
  log_.line(cause, client.label() + ": " + why);
  if (reset && client.socket) {
    // A reset, not an end of stream: a sender still sending learns of it.
    const linger abort{1, 0};
    (void)::setsockopt(client.socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(client);
}

void Server::close(Client& client) {
  if (client.in(closing_)) return;
  deadlines_.clear(client);
  posts_.forget(client);
  admission_.leave(client);
  closing_.push_back(client);
}

void Server::release_held() { publisher_.release_all(); }

bool Server::evict_seated() { return posts_.evict_slowest(loop_->now()); }

// --- Turns ------------------------------------------------------------------

void Server::on_wake() {
  posts_.settled(publisher_.take_stored());
  for (PassedToMain& arrival : passed_in_.take()) take_passed(std::move(arrival));
  if (out_of_descriptors_.exchange(false, std::memory_order_acq_rel)) {
    loops_paused_ = true;
    for (auto& history_loop : history_loops_) history_loop->pass_unread();
    admission_.out_of_descriptors();
  }
}

void Server::on_time(Clock::time_point now) {
  while (Timed* timed = deadlines_.due(now)) {
    Client& client = *static_cast<Client*>(timed);
    if (posts_.has(client)) {
      posts_.judge(client, now);
    } else if (auto why = deadlines_.judge(client, now)) {
      drop(client, Cause::kStalled, *why, false);
    }
  }
  posts_.on_time(now);
  if (admin_) admin_->on_time(now);
  if (now >= reload_.deadline()) {
    if (reload_.stage() == Reload::Stage::kDraining) {
      (void)accepts_ended();  // late loops are waited for no longer
      start_successor();
    } else if (reload_.stage() == Reload::Stage::kStarting) {
      reload_failed(reload_.successor().abandon(
          "was not ready within " + std::to_string(Successor::kReadyWithin.count()) + " s"));
    }
  }
  // The main loop turns: the service manager need not restart it.
  if (now >= next_watchdog_) {
    service::watchdog();
    next_watchdog_ = now + watchdog_;
  }
}

Clock::time_point Server::next_deadline() const {
  if (admission_.has_follow_ups() || posts_.has_follow_ups() || !closing_.empty())
    return loop_->now();
  return std::min({deadlines_.next(), posts_.next_deadline(), next_watchdog_, reload_.deadline(),
                   accepts_end_by_, admin_ ? admin_->next_deadline() : Clock::time_point::max()});
}

// The closing phase. What was marked closing this turn is freed, then the
// follow-ups run once: posts stored or read again, and the next waiting
// clients of the addresses whose seats came free. A follow-up that closes
// another client marks it; a few rounds finish the chain, and what is left
// waits for the next turn, which then does not sleep.
void Server::end_turn() {
  for (int round = 0; round < kFollowUpRounds; ++round) {
    while (Client* client = closing_.front()) {
      client->leave();
      clients_.erase(client->self);  // its socket closes, and its budget slot comes back
    }
    posts_.follow_up();
    for (Client* next : admission_.next_seated()) serve(*next, loop_->now());
    if (closing_.empty() && !admission_.has_follow_ups() && !posts_.has_follow_ups()) break;
  }
  flush_passing();
  if (admin_) admin_->end_turn();
  if (reload_.stage() == Reload::Stage::kDraining && !stopping_ && drained()) start_successor();
  counters_.posts_waiting.store(posts_.rate_waiting(), std::memory_order_relaxed);
  counters_.pending_bytes.store(posts_.pending_bytes(), std::memory_order_relaxed);
  counters_.machine_slowed.store(posts_.machine_slowed() ? 1 : 0, std::memory_order_relaxed);
  if (loops_paused_ && !admission_.budget().full()) {
    loops_paused_ = false;
    for (auto& history_loop : history_loops_) history_loop->resume_accepting();
  }
  check_queues();
}

void Server::check_queues() const {
  NATTER_CHECK(requests_.size() + posts_.size() + admission_.waiting() + closing_.size() ==
               clients_.size());
}

}  // namespace natter::server
