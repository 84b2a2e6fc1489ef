// Reading posts, the pending budget and the order per address.
#include "server/posts.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace natter::server {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// How recently an open request must have moved to hold back later posts of
// its address.
constexpr std::chrono::milliseconds kOrderWindow{50};
// A paused post with this much waiting in the kernel has a sender that the
// server holds back, not one that stalls.
constexpr std::uint64_t kHeldBack = std::uint64_t{64} * 1024;

std::uint64_t waiting_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

// Whether the sender has ended its post: the rest is all in the kernel.
bool sender_done(int fd) {
  pollfd done{fd, POLLRDHUP, 0};
  return ::poll(&done, 1, 0) == 1 && (done.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Posts::Posts(const Options& options, EventLoop& loop, Deadlines& deadlines, Clients& clients,
             Sink& sink)
    : options_(options), loop_(loop), clients_(clients), sink_(sink), deadlines_(deadlines) {}

void Posts::expect(Client& client) {
  Order& order = orders_[client.key];
  order.key = client.key;
  client.order = &order;
  client.pending = order.requests.insert(order.requests.end(), Pending{&client, {}, false});
}

void Posts::settle(Client& client) {
  Order* order = std::exchange(client.order, nullptr);
  if (order == nullptr) return;
  order->requests.erase(client.pending);
  mark(*order);
}

void Posts::begin(Client& client) {
  reading_.push_back(client);
  deadlines_.begin(client, loop_.now(), Phase::kBulk);
  read(client);
}

void Posts::on_event(Client& client, unsigned events) {
  if (client.in(reading_)) return read(client);
  // Not read, but a reset still ends it: the sender gave up.
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) clients_.close(client);
}

void Posts::read(Client& client) {
  if (pending_bytes_ >= options_.max_pending && overdraft_ != &client) {
    // The budget is spent. One post may still go on reading, up to --max-post,
    // so that posts that hold the budget can always finish.
    if (overdraft_ != nullptr) return pause(client);
    overdraft_ = &client;
  }
  std::size_t room = kReadChunk;
  if (overdraft_ != &client)
    room = std::min<std::uint64_t>(room, options_.max_pending - pending_bytes_);
  // One byte past the limit is enough to know that a post is too long.
  room = std::min<std::uint64_t>(room, options_.max_post + 1 - client.post.size());

  char buffer[kReadChunk];
  const ssize_t n = ::recv(client.socket.get(), buffer, room, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    // A reset ends a post that its sender gave up on: none of it is stored.
    return clients_.drop(client, Cause::kPost,
                         "post dropped: " + Error::last_system().description());
  }
  if (n == 0) return ended(client);
  // A post is one line: its own line feeds become blanks as they arrive.
  char* const end = buffer + n;
  for (char* at = buffer; (at = static_cast<char*>(std::memchr(at, '\n', end - at))) != nullptr;)
    *at++ = ' ';
  client.post.append(buffer, static_cast<std::size_t>(n));
  pending_bytes_ += static_cast<std::uint64_t>(n);
  if (client.post.size() > options_.max_post) {
    return clients_.drop(
        client, Cause::kPost,
        "post refused: longer than " + std::to_string(options_.max_post) + " bytes", true);
  }
  Deadlines::progress(client, loop_.now(), static_cast<std::uint64_t>(n));
}

void Posts::ended(Client& client) {
  Order* order = std::exchange(client.order, nullptr);
  Pending& pending = *client.pending;
  pending.line = std::exchange(client.post, std::string());
  pending.done = true;
  pending.client = nullptr;
  // Stored now if nothing before it waits: storing closes no one, so it need
  // not wait for the end of the turn, and the post is shown a turn sooner.
  flush(*order, loop_.now());
  clients_.close(client);  // its bytes stay pending in the order until stored
}

void Posts::pause(Client& client) {
  paused_.push_back(client);
  if (auto changed = loop_.change(client.socket.get(), 0, client); !changed)
    clients_.drop(client, Cause::kSystem, "epoll_ctl: " + changed.error().description());
}

void Posts::resume_paused() {
  while (!paused_.empty() && (pending_bytes_ < options_.max_pending || overdraft_ == nullptr)) {
    Client& client = *paused_.front();
    reading_.push_back(client);
    if (auto changed = loop_.change(client.socket.get(), EPOLLIN, client); !changed) {
      clients_.drop(client, Cause::kSystem, "epoll_ctl: " + changed.error().description());
      continue;
    }
    if (pending_bytes_ >= options_.max_pending) overdraft_ = &client;
  }
}

void Posts::forget(Client& client) {
  pending_bytes_ -= client.post.size();
  client.post = std::string();
  settle(client);
  if (&client == overdraft_) overdraft_ = nullptr;
  if (has(client)) {
    client.leave();
    resume_ = true;
  }
}

void Posts::settled(std::uint64_t bytes) {
  pending_bytes_ -= bytes;
  resume_ = true;
}

void Posts::mark(Order& order) {
  if (order.dirty) return;
  order.dirty = true;
  dirty_.push_back(order.key);
}

bool Posts::has_follow_ups() const noexcept { return !dirty_.empty() || resume_; }

void Posts::follow_up() {
  const auto now = loop_.now();
  // Flushing marks nothing, so the list stays as it is while it is walked.
  for (const AddressKey& key : dirty_) {
    const auto found = orders_.find(key);
    if (found == orders_.end()) continue;
    found->second.dirty = false;
    flush(found->second, now);
  }
  dirty_.clear();
  if (std::exchange(resume_, false)) resume_paused();
}

// Stores the ended posts of an address in the order their connections came.
// An earlier request still open holds the later ones back only while its
// bytes keep coming: a sender whose next post starts while the last one is
// still on the wire keeps its order, and one that stalls holds up nobody else.
void Posts::flush(Order& order, Clock::time_point now) {
  bool waits = false;
  for (auto entry = order.requests.begin(); entry != order.requests.end();) {
    if (entry->done) {
      if (waits) {
        ++entry;
        continue;
      }
      const std::uint64_t size = entry->line.size();
      if (sink_.commit(std::move(entry->line))) pending_bytes_ -= size;
      ++committed_;
      entry = order.requests.erase(entry);
      resume_ = true;
      continue;
    }
    if (now - entry->client->last_progress < kOrderWindow) waits = true;
    ++entry;
  }
  if (waits && !order.blocked) {
    order.blocked = true;
    blocked_.push_back(order.key);
  }
  if (order.requests.empty() && !order.blocked) orders_.erase(order.key);
}

void Posts::judge(Client& client, Clock::time_point now) {
  if (client.in(paused_)) {
    // What its sender moved meanwhile waits in the kernel.
    const std::uint64_t queued = waiting_bytes(client.socket.get());
    Deadlines::moved_to(client, now, client.post.size() + queued);
    if (queued >= kHeldBack || sender_done(client.socket.get())) Deadlines::excuse(client, now);
  }
  if (auto why = deadlines_.judge(client, now)) clients_.drop(client, Cause::kStalled, *why);
}

void Posts::on_time(Clock::time_point now) {
  std::vector<AddressKey> blocked;
  blocked.swap(blocked_);
  for (const AddressKey& key : blocked) {
    const auto found = orders_.find(key);
    if (found == orders_.end()) continue;
    found->second.blocked = false;
    flush(found->second, now);
  }
  if (std::exchange(resume_, false)) resume_paused();
}

Clock::time_point Posts::next_deadline() const noexcept {
  return blocked_.empty() ? Clock::time_point::max() : loop_.now() + kOrderWindow / 5;
}

}  // namespace natter::server
