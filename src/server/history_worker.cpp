// A history loop: held requests, replies, and the close that ends them.
#include "server/history_worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/endpoint.h"
#include "common/error.h"

namespace natter::server {
namespace {

// One turn sends a bounded share of a reply, so that one large reply never
// holds up the loop: level-triggered EPOLLOUT brings the rest back next turn.
constexpr std::size_t kSendShare = std::size_t{256} * 1024;
// How long a request within the quiet period waits for others to share its
// answer with.
constexpr std::chrono::milliseconds kBatch{2};

std::string errno_text(int code) { return Error::system(code).description(); }

bool try_again(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

}  // namespace

void PublishedHistory::publish(HistoryTail::Snapshot snapshot, Clock::time_point changed) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
  last_change_ = changed;
}

HistoryTail::Snapshot PublishedHistory::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

Clock::time_point PublishedHistory::last_change() const {
  std::lock_guard lock(mutex_);
  return last_change_;
}

struct HistoryWorker::Conn : Timed {
  enum class State : std::uint8_t {
    kHeld,      // held until the history changes or the hold ends
    kGoAhead,   // the size field sent, waits for the go-ahead byte
    kSending,   // sending the history text and the catch-up bytes
    kDraining,  // all sent, waits for the client to close first
    kClosed,
  };
  int fd = -1;
  sockaddr_storage address{};
  State state = State::kHeld;
  std::list<Conn>::iterator self;
  std::list<Conn*>::iterator place;  // in held_
  Clock::time_point held_since{};
  HistoryTail::Snapshot reply;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;  // the text and its catch-up bytes
  bool writing = false;     // EPOLLOUT is watched
  bool batched = false;     // held in batch_, not held_

  std::string label() const {
    SocketAddress socket_address;
    socket_address.storage = address;
    return format_socket_address(socket_address);
  }
};

HistoryWorker::HistoryWorker(const Options& options, Log& log, const PublishedHistory& history,
                             std::atomic<std::size_t>& open_clients)
    : options_(options),
      log_(log),
      history_(history),
      open_clients_(open_clients),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      deadlines_({options.stall_timeout, options.min_rate, options.grace}) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor; every other one is a Conn
  if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
    log_.line(Cause::kSystem, "history loop: " + errno_text(errno));
  thread_ = std::thread([this] { run(); });
}

HistoryWorker::~HistoryWorker() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  for (Conn& conn : conns_) {
    ::close(conn.fd);
    --open_clients_;
  }
  std::lock_guard lock(mutex_);
  for (const Adopted& work : adopted_) {
    ::close(work.fd);
    --open_clients_;
  }
}

void HistoryWorker::adopt(int fd, const sockaddr_storage& address) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = adopted_.empty();
    adopted_.push_back({fd, address});
  }
  // The loop takes the whole queue when woken, so one wake-up serves all the
  // requests queued before it gets there.
  if (!first) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HistoryWorker::release() {
  release_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HistoryWorker::run() {
  std::array<epoll_event, 256> events;
  while (!stop_) {
    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   next_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      log_.line(Cause::kSystem, "history loop: epoll_wait: " + errno_text(errno));
      return;  // this loop cannot wait any more; the main loop goes on
    }
    for (int i = 0; i < ready; ++i) {
      void* data = events[static_cast<std::size_t>(i)].data.ptr;
      if (data == nullptr) {
        take_work();
      } else {
        on_event(*static_cast<Conn*>(data));
      }
    }
    expire();
    closed_.clear();
  }
}

void HistoryWorker::take_work() {
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<Adopted> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(adopted_);
  }
  // A change that comes with new requests releases the old ones first; the new
  // ones then fall inside its quiet period.
  if (release_.exchange(false)) release_held();
  const auto now = Clock::now();
  const bool answer_now =
      options_.hold.count() == 0 || now - history_.last_change() < options_.quiet;
  for (const Adopted& item : work) {
    Conn& conn = conns_.emplace_back();
    conn.self = std::prev(conns_.end());
    conn.fd = item.fd;
    conn.address = item.address;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &conn;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.fd, &event) != 0) {
      drop(conn, Cause::kSystem, "epoll_ctl: " + errno_text(errno));
      continue;
    }
    if (options_.hold.count() == 0) {
      answer(conn);
    } else if (answer_now) {
      // Within the quiet period: answered at the end of a short batch, so a
      // client polling flat out while posts pour in asks a few hundred times a
      // second, not tens of thousands.
      conn.state = Conn::State::kHeld;
      conn.held_since = now;
      conn.batched = true;
      conn.place = batch_.insert(batch_.end(), &conn);
    } else {
      // Held: the server is the one waiting, so no stall limit runs; a close
      // by the client still shows as readable.
      conn.state = Conn::State::kHeld;
      conn.held_since = now;
      conn.place = held_.insert(held_.end(), &conn);
    }
  }
}

void HistoryWorker::release_held() {
  std::list<Conn*> released;
  released.swap(held_);
  released.splice(released.end(), batch_);
  for (Conn* conn : released) {
    conn->batched = false;
    answer(*conn);
  }
}

void HistoryWorker::on_event(Conn& conn) {
  switch (conn.state) {
    case Conn::State::kHeld:
      return on_held(conn);
    case Conn::State::kGoAhead:
      return on_go_ahead(conn);
    case Conn::State::kSending:
      return send_reply(conn);
    case Conn::State::kDraining:
      return drain(conn);
    case Conn::State::kClosed:
      return;
  }
}

void HistoryWorker::on_held(Conn& conn) {
  char byte;
  const ssize_t n = ::recv(conn.fd, &byte, 1, 0);
  if (n < 0 && try_again(errno)) return;
  if (n > 0) return drop(conn, Cause::kProtocol, "sent bytes before the size field");
  close_conn(conn);  // the client gave up waiting
}

// Answers a request that is not (or no longer) in held_, with the history as
// it is now.
void HistoryWorker::answer(Conn& conn) {
  conn.reply = history_.current();
  conn.sent = 0;
  conn.total = conn.reply.text.size() + conn.reply.leading_nuls;
  const std::string field = std::to_string(conn.reply.text.size());
  // Ten bytes at most on a fresh connection: one send takes them all.
  if (::send(conn.fd, field.data(), field.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(field.size()))
    return drop(conn, Cause::kSystem, "cannot send the size field: " + errno_text(errno));
  conn.state = Conn::State::kGoAhead;
  deadlines_.begin(conn);
}

void HistoryWorker::on_go_ahead(Conn& conn) {
  char byte;
  const ssize_t n = ::recv(conn.fd, &byte, 1, 0);
  if (n == 0) return close_conn(conn);
  if (n < 0) {
    if (try_again(errno)) return;
    return drop(conn, Cause::kSystem, errno_text(errno));
  }
  if (byte != 0x01) return drop(conn, Cause::kProtocol, "expected the go-ahead byte 0x01");
  conn.state = Conn::State::kSending;
  deadlines_.begin(conn);
  send_reply(conn);
}

void HistoryWorker::send_reply(Conn& conn) {
  static const std::array<char, 4096> kNuls{};
  const std::uint64_t size = conn.reply.text.size();
  std::size_t moved = 0;
  while (conn.sent < conn.total && moved < kSendShare) {
    const char* data;
    std::size_t length;
    if (conn.sent < size) {
      data = conn.reply.text.data() + conn.sent;
      length = static_cast<std::size_t>(size - conn.sent);
    } else {
      data = kNuls.data();
      length =
          static_cast<std::size_t>(std::min<std::uint64_t>(conn.total - conn.sent, kNuls.size()));
    }
    const ssize_t n = ::send(conn.fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return drop(conn, Cause::kSystem, errno_text(errno));
    }
    conn.sent += static_cast<std::uint64_t>(n);
    moved += static_cast<std::size_t>(n);
  }
  if (moved != 0) deadlines_.progress(conn, moved);
  if (conn.sent < conn.total) {
    if (!conn.writing && watch(conn, EPOLLOUT)) conn.writing = true;
    return;
  }
  // All sent: end our side and let the client close first, so that nothing it
  // still has to read is lost to a reset.
  conn.reply = {};
  ::shutdown(conn.fd, SHUT_WR);
  conn.state = Conn::State::kDraining;
  deadlines_.begin(conn);
  if (conn.writing && watch(conn, EPOLLIN)) conn.writing = false;
}

void HistoryWorker::drain(Conn& conn) {
  char buffer[512];
  const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
  if (n < 0 && try_again(errno)) return;
  if (n > 0) return deadlines_.progress(conn, static_cast<std::uint64_t>(n));
  close_conn(conn);  // the exchange is over
}

bool HistoryWorker::watch(Conn& conn, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &conn;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd, &event) == 0) return true;
  drop(conn, Cause::kSystem, "epoll_ctl: " + errno_text(errno));
  return false;
}

void HistoryWorker::drop(Conn& conn, Cause cause, const std::string& why) {
  if (conn.state == Conn::State::kClosed) return;
  log_.line(cause, conn.label() + ": " + why);
  close_conn(conn);
}

void HistoryWorker::close_conn(Conn& conn) {
  if (conn.state == Conn::State::kClosed) return;
  if (conn.state == Conn::State::kHeld) (conn.batched ? batch_ : held_).erase(conn.place);
  conn.state = Conn::State::kClosed;
  deadlines_.clear(conn);
  conn.reply = {};
  ::close(conn.fd);  // also leaves the epoll set
  conn.fd = -1;
  --open_clients_;
  closed_.splice(closed_.end(), conns_, conn.self);
}

void HistoryWorker::expire() {
  const auto now = Clock::now();
  while (Timed* timed = deadlines_.expired(now)) {
    Conn& conn = *static_cast<Conn*>(timed);
    drop(conn, Cause::kStalled, deadlines_.why(conn, now));
  }
  while (!held_.empty() && held_.front()->held_since + options_.hold <= now) {
    Conn& conn = *held_.front();
    held_.pop_front();
    answer(conn);
  }
  while (!batch_.empty() && batch_.front()->held_since + kBatch <= now) {
    Conn& conn = *batch_.front();
    batch_.pop_front();
    conn.batched = false;
    answer(conn);
  }
}

int HistoryWorker::next_timeout_ms() const {
  auto next = deadlines_.next();
  if (!held_.empty()) next = std::min(next, held_.front()->held_since + options_.hold);
  if (!batch_.empty()) next = std::min(next, batch_.front()->held_since + kBatch);
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace natter::server
