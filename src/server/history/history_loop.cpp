// A history loop as the history server: the requests it holds, the replies,
// and the close that ends them.
#include "server/history/history_loop.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/endpoint.h"
#include "common/error.h"
#include "server/address/network.h"
#include "server/history/tunables.h"
#include "server/loop/check.h"

namespace natter::server {
Result<std::unique_ptr<HistoryLoop>> HistoryLoop::create(const Options& options, Log& log,
                                                         const PublishedHistory& history,
                                                         HoldRule& rule) {
  auto loop = EventLoop::create();
  if (!loop) return fail(loop.error());
  return std::unique_ptr<HistoryLoop>(
      new HistoryLoop(options, log, history, rule, std::move(*loop)));
}

HistoryLoop::HistoryLoop(const Options& options, Log& log, const PublishedHistory& history,
                         HoldRule& rule, std::unique_ptr<EventLoop> loop)
    : options_(options),
      log_(log),
      history_(history),
      rule_(rule),
      owners_(PeerOwners::open()),
      loop_(std::move(loop)),
      inbox_(*loop_),
      front_(options, log, *loop_, owners_.get(), *this, *this),
      deadlines_(StallRules::for_limits(options.stall_timeout, options.min_rate)) {}

HistoryLoop::~HistoryLoop() {
  loop_->stop();
  if (thread_.joinable()) thread_.join();
}

void HistoryLoop::start() {
  thread_ = std::thread([this] {
    if (auto ran = loop_->run(*this); !ran) {
      // This loop cannot wait any more; the main loop and the others go on.
      log_.line(Cause::kSystem, "history loop: epoll_wait: " + ran.error().description());
    }
  });
}

Result<void> HistoryLoop::accept_on(const std::vector<int>& listeners, FdBudget& budget,
                                    MainCounters& counters, Acceptance& acceptance,
                                    const Bans* bans, ReturnWindow* window) {
  window_ = window;
  return front_.accept_on(listeners, budget, counters, acceptance, bans, window);
}

void HistoryLoop::share_with(std::vector<HistoryLoop*> peers) {
  front_.share_with(std::move(peers));
}

void HistoryLoop::pass_in(ClientSocket socket, const sockaddr_storage& address) {
  inbox_.push({std::move(socket), address, std::nullopt, std::nullopt});
}

void HistoryLoop::pass_in(std::vector<PassedToHistory> batch) {
  load_.fetch_add(batch.size(), std::memory_order_relaxed);
  inbox_.push_all(std::move(batch));
}

// Each request from another thread is a bit that the loop's next wake-up
// reads and clears; a request asked twice before then is carried out once.
void HistoryLoop::ask(Ask what) {
  asked_.fetch_or(what, std::memory_order_release);
  loop_->wake();
}

void HistoryLoop::release() { ask(kRelease); }
void HistoryLoop::sweep() { ask(kSweep); }
void HistoryLoop::repair() { ask(kRepair); }
void HistoryLoop::reopen() { ask(kReopen); }
void HistoryLoop::resume_accepting() { ask(kResume); }
void HistoryLoop::pass_unread() { ask(kPassUnread); }
void HistoryLoop::stop_accepting() { ask(kStopAccepting); }
void HistoryLoop::accept_again() { ask(kAcceptAgain); }
void HistoryLoop::finish() { ask(kFinish); }

void HistoryLoop::on_wake() {
  const unsigned asked = asked_.exchange(0, std::memory_order_acq_rel);
  if ((asked & kStopAccepting) != 0) front_.stop_accepting();
  if ((asked & kAcceptAgain) != 0) front_.accept_again();
  if ((asked & kResume) != 0) front_.resume_accepting();
  if ((asked & kPassUnread) != 0) front_.pass_unread();
  if (!finishing_ && (asked & kFinish) != 0) {
    finishing_ = true;
    held_at_finish_.store(held_.size() + held_short_.size() + released_.size() + batch_.size(),
                          std::memory_order_release);
    release_held();
  }
  // A change that comes with new requests releases the old ones first; the
  // new ones then fall inside its quiet period.
  if ((asked & kRelease) != 0) {
    (void)newest();  // the old copy's block may go now, answers or not
    release_held();
  }
  if ((asked & kRepair) != 0) answer_repaired();
  if ((asked & kReopen) != 0) answer_released(loop_->now());
  if ((asked & kSweep) != 0) drop_condemned();
  auto work = inbox_.take();
  if (work.empty()) return;
  const bool now_quiet = quiet();
  for (PassedToHistory& passed : work) serve_passed(std::move(passed), now_quiet);
}

bool HistoryLoop::quiet() const { return loop_->now() - history_.last_change() < options_.quiet; }

// Who the hold rule counts a history request as, asked the first time the
// rule needs it: a natter's request is open until its answer has come, so
// its owner is surely there, and posts, which the rule does not count, are
// never asked for.
const Sender& HistoryLoop::sender_of(HistoryConn& conn) {
  if (!std::exchange(conn.identified, true)) {
    const auto prefix = static_cast<unsigned>(options_.ipv6_prefix);
    conn.sender =
        owners_ ? owners_->identify(conn.socket.get(), conn.address, prefix, conn.named_by_header)
                : sender_of_address(conn.address, prefix);
  }
  return conn.sender;
}

HistoryConn& HistoryLoop::admit(PassedToHistory passed) {
  HistoryConn& conn =
      conns_.emplace_back(*this, std::move(passed), static_cast<unsigned>(options_.ipv6_prefix));
  conn.self = std::prev(conns_.end());
  return conn;
}

std::optional<HoldRule::Verdict> HistoryLoop::decide(HistoryConn& conn) {
  if (options_.hold.count() == 0 || finishing_) return std::nullopt;
  return rule_.decide(sender_of(conn), history_.version(), loop_->now());
}

void HistoryConn::on_event(unsigned events) { owner.on_event(*this, events); }

void HistoryLoop::serve_passed(PassedToHistory passed, bool quiet) {
  const auto verdict = passed.verdict;
  serve(admit(std::move(passed)), quiet, verdict);
}

// A history request whose request byte has been read.
void HistoryLoop::serve(HistoryConn& conn, bool quiet, std::optional<HoldRule::Verdict> decided) {
  if (!conn.watched) {
    if (auto added = loop_->add(conn.socket.get(), EPOLLIN, conn); !added)
      return drop(conn, Cause::kSystem, "epoll_ctl: " + added.error().description());
    conn.watched = true;
  }
  conn.queued_since = loop_->now();
  const auto holds = [](const HoldRule::Verdict& verdict) {
    return verdict.decision == HoldRule::Decision::kHoldLong ||
           verdict.decision == HoldRule::Decision::kHoldShort;
  };
  if (options_.hold.count() == 0 || finishing_) {
    if (decided && holds(*decided)) rule_.unheld(conn.sender);
    return answer(conn);
  }
  const auto verdict =
      decided ? *decided : rule_.decide(sender_of(conn), history_.version(), loop_->now());
  if (holds(verdict)) {
    // Held: the server is the one waiting, so no stall limit runs; a close by
    // the client shows as readable.
    conn.holding = true;
    conn.repairs = verdict.repairs;
    const bool long_hold = verdict.decision == HoldRule::Decision::kHoldLong ||
                           options_.hold <= rule_.times().short_hold;
    return (long_hold ? held_ : held_short_).push_back(conn);
  }
  if (verdict.decision == HoldRule::Decision::kAnswerAndRepair) rule_.repair_all();
  if (verdict.decision == HoldRule::Decision::kAnswerAndRepairLater)
    owed_repairs_.emplace_back(verdict.repair_at, conn.sender);
  // Just after a change: answered at the end of a short batch, so a client
  // polling flat out while posts pour in asks a few hundred times a second,
  // not tens of thousands.
  if (quiet) return batch_.push_back(conn);
  answer(conn);
}

void HistoryLoop::release_held() {
  const auto now = loop_->now();
  for (Queue<HistoryConn>* held : {&held_, &held_short_})
    while (HistoryConn* conn = held->front()) release(*conn, now);
  answer_released(now);
  while (HistoryConn* conn = batch_.front()) answer(*conn);
}

// The loop's copy of the published history, taken again only when it
// changed, so that answering a release costs no lock per answer.
const HistoryTail::Snapshot& HistoryLoop::newest() {
  if (newest_.version != history_.version()) newest_ = history_.current();
  return newest_;
}

// A held request whose hold is over: answered as the return window lets it,
// oldest first. A stop answers everything at once.
void HistoryLoop::release(HistoryConn& conn, Clock::time_point now) {
  conn.waited = true;
  conn.queued_since = now;
  released_.push_back(conn);
}

void HistoryLoop::answer_released(Clock::time_point now) {
  for (HistoryConn* conn : released_.snapshot()) {
    if (finishing_ || window_ == nullptr || window_->take(conn->door, now)) answer(*conn);
  }
}

// A request wrongly held took its token lately: those held longer ago were
// right, or were repaired already.
void HistoryLoop::answer_repaired() {
  const auto lately = loop_->now() - rule_.repair_reach();
  for (Queue<HistoryConn>* held : {&held_, &held_short_}) {
    for (HistoryConn* conn : held->snapshot())
      if (conn->queued_since >= lately && rule_.repairs(conn->sender) != conn->repairs)
        release(*conn, loop_->now());
  }
  answer_released(loop_->now());
}

void HistoryLoop::on_event(HistoryConn& conn, unsigned /*events*/) {
  if (conn.in(closing_)) return;  // closed earlier in this turn
  if (front_.holds(conn)) return front_.on_readable(conn);
  if (!conn.in(busy_)) return on_held(conn);
  switch (conn.step) {
    case HistoryConn::Step::kGoAhead:
      return on_go_ahead(conn);
    case HistoryConn::Step::kSending:
      return send_reply(conn);
    case HistoryConn::Step::kDraining:
      return drain(conn);
  }
}

void HistoryLoop::on_held(HistoryConn& conn) {
  char byte;
  const ssize_t n = ::recv(conn.socket.get(), &byte, 1, 0);
  if (n < 0 && try_again(errno)) return;
  if (n > 0) return drop(conn, Cause::kProtocol, "sent bytes before the size field");
  close(conn);  // the client gave up waiting
}

// Answers a request with the history as it is now. It is busy from here on,
// whatever becomes of the send.
void HistoryLoop::answer(HistoryConn& conn) {
  busy_.push_back(conn);
  if (std::exchange(conn.holding, false)) rule_.unheld(conn.sender);
  bump(counters_.answered);
  if (conn.waited) bump(counters_.answered_held);
  conn.reply = newest();
  conn.carried = conn.reply.version;
  conn.sent = 0;
  conn.total = conn.reply.text.size() + conn.reply.leading_nuls;
  conn.step = HistoryConn::Step::kGoAhead;
  const std::string field = std::to_string(conn.reply.text.size());
  // Ten bytes at most on a fresh connection: one send takes them all.
  const ssize_t n = ::send(conn.socket.get(), field.data(), field.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(field.size())) {
    const int code = n < 0 ? errno : EAGAIN;
    return drop(conn, Cause::kSystem,
                "cannot send the size field: " + Error::system(code).description());
  }
  deadlines_.begin(conn, loop_->now(), Phase::kByte);
}

void HistoryLoop::on_go_ahead(HistoryConn& conn) {
  char byte;
  const ssize_t n = ::recv(conn.socket.get(), &byte, 1, 0);
  if (n == 0) return close(conn);
  if (n < 0) {
    if (try_again(errno)) return;
    return drop(conn, Cause::kSystem, Error::last_system().description());
  }
  if (byte != 0x01) return drop(conn, Cause::kProtocol, "expected the go-ahead byte 0x01");
  conn.step = HistoryConn::Step::kSending;
  deadlines_.begin(conn, loop_->now(), Phase::kBulk);
  send_reply(conn);
}

void HistoryLoop::send_reply(HistoryConn& conn) {
  static const std::array<char, 4096> kNuls{};
  const std::uint64_t size = conn.reply.text.size();
  std::size_t moved = 0;
  while (conn.sent < conn.total && moved < kSendShare) {
    const char* data;
    std::size_t length;
    if (conn.sent < size) {
      data = conn.reply.text.data() + conn.sent;
      length = static_cast<std::size_t>(std::min<std::uint64_t>(size - conn.sent, kSendShare));
    } else {
      data = kNuls.data();
      length =
          static_cast<std::size_t>(std::min<std::uint64_t>(conn.total - conn.sent, kNuls.size()));
    }
    const ssize_t n = ::send(conn.socket.get(), data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return drop(conn, Cause::kSystem, Error::last_system().description());
    }
    conn.sent += static_cast<std::uint64_t>(n);
    moved += static_cast<std::size_t>(n);
  }
  if (conn.sent < conn.total) {
    if (!conn.writing && watch(conn, EPOLLOUT)) conn.writing = true;
    return;
  }
  // All handed to the kernel: end our side and let the client close first,
  // so that nothing it still has to read is lost to a reset. The deadlines go
  // on counting what the client acknowledges.
  conn.reply = {};
  ::shutdown(conn.socket.get(), SHUT_WR);
  conn.step = HistoryConn::Step::kDraining;
  if (options_.hold.count() != 0)
    conn.token = rule_.sent(sender_of(conn), conn.carried, conn.waited, loop_->now());
  if (conn.writing && watch(conn, EPOLLIN)) conn.writing = false;
}

void HistoryLoop::drain(HistoryConn& conn) {
  char buffer[512];
  const ssize_t n = ::recv(conn.socket.get(), buffer, sizeof buffer, 0);
  if (n < 0 && try_again(errno)) return;
  if (n > 0) return;  // whatever it sends now has no meaning; its close does
  // The exchange is over, and its natter asks again about now.
  if (n == 0 && conn.token != 0)
    rule_.closed(conn.sender, std::exchange(conn.token, 0), loop_->now());
  close(conn);
}

void HistoryLoop::drop_condemned() {
  for (HistoryConn* conn : busy_.snapshot()) {
    if (conn->reply.condemned()) {
      drop(*conn, Cause::kStalled,
           "reply dropped: too slow while the history moved on, and old replies hold "
           "--max-reply-memory");
    }
  }
}

bool HistoryLoop::watch(HistoryConn& conn, unsigned events) {
  auto changed = loop_->change(conn.socket.get(), events, conn);
  if (changed) return true;
  drop(conn, Cause::kSystem, "epoll_ctl: " + changed.error().description());
  return false;
}

void HistoryLoop::drop(HistoryConn& conn, Cause cause, const std::string& why) {
  if (conn.in(closing_)) return;
  if (cause == Cause::kStalled) bump(counters_.stalled);
  log_.line(cause, conn.label() + ": " + why);
  close(conn);
}

void HistoryLoop::close(HistoryConn& conn) {
  if (conn.in(closing_)) return;
  if (std::exchange(conn.holding, false)) rule_.unheld(conn.sender);
  // Cut short: its natter does not have what the answer carried.
  if (conn.token != 0) rule_.revoke(conn.sender, std::exchange(conn.token, 0));
  closing_.push_back(conn);
  deadlines_.clear(conn);
  conn.reply = {};  // the block it read may go at once
}

// A reply's progress is what its reader acknowledged: the bytes the kernel
// took from us, less those still waiting in the send queue.
void HistoryLoop::judge(HistoryConn& conn, Clock::time_point now) {
  if (conn.step != HistoryConn::Step::kGoAhead) {
    const std::uint64_t queued = queued_bytes(conn.socket.get(), SocketQueue::kUnacknowledged);
    Deadlines::moved_to(conn, now, conn.sent - std::min(queued, conn.sent));
    // Everything acknowledged: what is left is the client's close.
    if (conn.step == HistoryConn::Step::kDraining && queued == 0) conn.rated = false;
  }
  if (auto why = deadlines_.judge(conn, now)) drop(conn, Cause::kStalled, *why);
}

void HistoryLoop::on_time(Clock::time_point now) {
  front_.on_time(now);
  while (Timed* timed = deadlines_.due(now)) judge(*static_cast<HistoryConn*>(timed), now);
  bool repaired = false;
  while (!owed_repairs_.empty() && owed_repairs_.front().first <= now) {
    repaired = rule_.repair_owed(owed_repairs_.front().second, now) || repaired;
    owed_repairs_.pop_front();
  }
  if (repaired) rule_.repair_all();
  while (HistoryConn* conn = held_.front()) {
    if (conn->queued_since + options_.hold > now) break;
    release(*conn, now);
  }
  while (HistoryConn* conn = held_short_.front()) {
    if (conn->queued_since + rule_.times().short_hold > now) break;
    release(*conn, now);
  }
  if (!released_.empty()) answer_released(now);
  while (HistoryConn* conn = batch_.front()) {
    if (conn->queued_since + kQuietBatch > now) break;
    answer(*conn);
  }
}

Clock::time_point HistoryLoop::next_deadline() const {
  auto next = std::min(deadlines_.next(), front_.next_deadline());
  if (const HistoryConn* conn = held_.front())
    next = std::min(next, conn->queued_since + options_.hold);
  if (const HistoryConn* conn = held_short_.front())
    next = std::min(next, conn->queued_since + rule_.times().short_hold);
  if (const HistoryConn* conn = batch_.front())
    next = std::min(next, conn->queued_since + kQuietBatch);
  if (!owed_repairs_.empty()) next = std::min(next, owed_repairs_.front().first);
  if (!released_.empty()) next = std::min(next, loop_->now() + kWindowRetry);
  return next;
}

// The closing phase: what was marked this turn is closed and freed.
void HistoryLoop::end_turn() {
  front_.end_turn();
  if (!closing_.empty()) {
    const std::lock_guard closing(closes_);
    while (HistoryConn* conn = closing_.front()) {
      conn->leave();
      conns_.erase(conn->self);  // its socket closes, and its budget slot comes back
    }
  }
  counters_.held.store(held_.size() + held_short_.size() + released_.size() + batch_.size(),
                       std::memory_order_relaxed);
  load_.store(conns_.size(), std::memory_order_relaxed);
  check_queues();
}

void HistoryLoop::check_queues() const {
  NATTER_CHECK(front_.between_accepts());
  NATTER_CHECK(front_.size() + held_.size() + held_short_.size() + released_.size() +
                   batch_.size() + busy_.size() + closing_.size() ==
               conns_.size());
}

}  // namespace natter::server
