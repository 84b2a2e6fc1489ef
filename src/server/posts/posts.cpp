// Reading posts, the pending budget and the order per address.
#include "server/posts/posts.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/loop/try_again.h"
#include "server/net/admission.h"
#include "server/posts/tunables.h"

namespace natter::server {
namespace {

// Whether the sender has ended its post: the rest is all in the kernel.
bool sender_done(int fd) {
  pollfd done{fd, POLLRDHUP, 0};
  return ::poll(&done, 1, 0) == 1 && (done.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether bytes or the end of a request wait in the kernel unread: then the
// server, not the sender, is behind (a loop that did not turn for a while, a
// paused post), and the request still counts as moving, however long ago it
// was last read.
bool behind(int fd) { return queued_bytes(fd, SocketQueue::kUnread) != 0 || sender_done(fd); }

// When the last bytes of a connection came, by the kernel's clock of it
// (to a few milliseconds): a loop that was busy for a while must not make
// posts that came back to back look apart.
Clock::time_point last_bytes_at(int fd) {
  const auto now = Clock::now();
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return now;
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

Posts::Posts(const Options& options, Log& log, EventLoop& loop, Deadlines& deadlines,
             Clients& clients, Sink& sink, MainCounters& counters, PeerOwners* owners)
    : options_(options),
      log_(log),
      loop_(loop),
      clients_(clients),
      sink_(sink),
      deadlines_(deadlines),
      counters_(counters),
      owners_(owners),
      rate_(options, log, counters, *this, tally_) {}

void Posts::expect(Client& client) {
  const auto [found, fresh] = orders_.try_emplace(client.key);
  Order& order = found->second;
  if (fresh) {
    order.key = client.key;
    order.peer = client.address;
  }
  client.order = &order;
  client.pending = order.requests.emplace(order.requests.end());
  client.pending->client = &client;
  client.pending->seen = client.seen;
}

void Posts::leave_order(Client& client) {
  Order* order = std::exchange(client.order, nullptr);
  if (order == nullptr) return;
  order->requests.erase(client.pending);
  mark(*order);
}

// A loopback post whose owner is gone is the machine's, and stays so: while
// the machine is past its waiting bound, such a post is refused as soon as
// its sender has closed, before the rest is read, so that a local flood
// costs the budget little. Asked only then, so that nothing is asked of the
// kernel while the machine is within its bound.
bool Posts::refused_early(Client& client) {
  // A post whose owner was seen young as a login may be kept apart (Rate).
  if (!rate_.counts() || client.named_by_header || client.seen < Sender::kMachine ||
      !allowed(loopback_networks(), client.address))
    return false;
  const Sender machine = sender_of_machine();
  if (!rate_.past_bound(machine)) return false;
  const auto arrived = last_bytes_at(client.socket.get());
  if (!rate_.would_refuse(machine, client.key, arrived)) return false;
  if (owners_ != nullptr) {
    if (!sender_done(client.socket.get())) return false;
    const auto prefix = static_cast<unsigned>(options_.ipv6_prefix);
    if (owners_->identify(client.socket.get(), client.address, prefix, false) != machine)
      return false;
  }
  rate_.refused_early(machine, client.key, arrived);
  bump(counters_.refused_rate);
  tally_.count(machine, SenderTally::Kind::kRefused, loop_.now());
  clients_.drop(client, Cause::kPost,
                "post refused: over --post-rate, with " +
                    std::to_string(rate_.waiting_of(machine)) + " posts of this sender waiting",
                true);
  return true;
}

void Posts::begin(Client& client) {
  if (!refused_early(client)) start_reading(client);
}

void Posts::start_reading(Client& client) {
  const auto now = loop_.now();
  client.post_began = client.holding_since = now;
  deadlines_.begin(client, now, Phase::kBulk);
  // While others wait for the budget, a new post queues behind them.
  if (pressed()) {
    pause(client);
    resume_ = true;
    return;
  }
  reading_.push_back(client);
  read(client);
}

void Posts::store_what_waits() {
  const auto now = loop_.now();
  // What its order hands on from now on is stored at once.
  rate_.store_all(now);
  unlimited_ = true;
  next_reclaim_ = now;  // what holds the budget goes at once
  std::vector<AddressKey> keys;
  keys.reserve(orders_.size());
  for (const auto& [key, order] : orders_) keys.push_back(key);
  for (const AddressKey& key : keys) {
    const auto found = orders_.find(key);
    if (found != orders_.end()) flush(found->second, now);
  }
}

void Posts::store(Pending& post) {
  const std::uint64_t size = post.line.size();
  // A ban stops an address's posts at once, those that wait for their turn
  // or a token among them.
  if (bans_) {
    if (const Ban* ban = bans_->covering(post.run.address)) {
      pending_bytes_ -= size;
      std::string().swap(post.line);
      bump(counters_.refused_banned);
      tally_.count(post.sender, SenderTally::Kind::kRefused, loop_.now());
      log_.line(Cause::kPost, "post dropped: " + format_network(ban->network) + " is banned" +
                                  (ban->reason.empty() ? "" : " (" + ban->reason + ")"));
      resume_ = true;
      return;
    }
  }
  tally_.count(post.sender, SenderTally::Kind::kStored, loop_.now());
  if (sink_.commit(std::move(post.line), post.ended)) {
    pending_bytes_ -= size;
  } else {
    in_store_bytes_ += size;
  }
  ++committed_;
  resume_ = true;
}

void Posts::on_event(Client& client, unsigned events) {
  if (client.in(reading_)) return read(client);
  // Paused: not read, but a reset still ends it.
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) return clients_.close(client);
  // Its sender has sent all: it ends as soon as it is read, so it goes first.
  if ((events & EPOLLRDHUP) != 0 && client.in(paused_)) {
    paused_done_.push_back(client);
    resume_ = true;
    if (auto changed = loop_.change(client.socket.get(), 0, client); !changed)
      clients_.drop(client, Cause::kSystem, "epoll_ctl: " + changed.error().description());
  }
}

// A few reads an event: a short post and its end of stream are taken in the
// same turn (so posts that follow it cannot end first), a long one in a
// bounded share of the turn.
void Posts::read(Client& client) {
  for (int reads = 0; reads < kReadsPerEvent && read_once(client); ++reads) {
  }
}

// One read; whether another may follow at once.
bool Posts::read_once(Client& client) {
  if (refused_early(client)) return false;
  // A post read whole whose sender has closed costs nothing more: its end is
  // read whatever the share or the budget, so that it is stored, waits for a
  // token or is refused, and its bytes drain. Paused instead, it would hold
  // them for as long as the budget stays spent, and nothing else drains it.
  const bool spent = pending_bytes_ >= options_.max_pending && overdraft_ != &client;
  const bool over = over_share(client);
  const bool free_end = (spent || over) && only_end_left(client);
  if (!free_end && over) {
    pause(client);
    return false;
  }
  if (!free_end && spent) {
    // The budget is spent. One post may still go on reading, up to
    // --max-post, so that posts that hold the budget can always finish; see
    // resume_paused() for past that.
    if (overdraft_ != nullptr || pending_bytes_ >= ceiling()) {
      pause(client);
      if (overdraft_ == nullptr && draining() == 0) resume_ = true;
      return false;
    }
    overdraft_ = &client;
  }
  std::size_t room = kReadChunk;
  if (overdraft_ != &client && !free_end)
    room = std::min<std::uint64_t>(room, options_.max_pending - pending_bytes_);
  // One byte past the limit is enough to know that a post is too long.
  room = std::min<std::uint64_t>(room, options_.max_post + 1 - client.post.size());

  // Straight into the post, grown to what has come rather than doubled: the
  // budget counts a post's bytes, and so should its memory (a post that
  // trickles grows by a quarter at least, so that it is copied O(1) times
  // a byte).
  std::string& post = client.post;
  const std::size_t had = post.size();
  const std::size_t want = std::min<std::uint64_t>(
      room, std::max<std::uint64_t>(queued_bytes(client.socket.get(), SocketQueue::kUnread), 1));
  if (post.capacity() - had < want) post.reserve(had + std::max(want, had / 4));
  ssize_t n = 0;
  post.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
    n = ::recv(client.socket.get(), data + had, want, 0);
    return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  if (n < 0) {
    if (try_again(errno)) return false;
    // A reset ends a post that its sender gave up on: none of it is stored.
    bump(counters_.refused_reset);
    clients_.drop(client, Cause::kPost, "post dropped: " + Error::last_system().description());
    return false;
  }
  if (n == 0) {
    ended(client);
    return false;
  }
  // A post is one line: its own line feeds become blanks as they arrive.
  char* const end = post.data() + post.size();
  for (char* at = post.data() + had;
       (at = static_cast<char*>(std::memchr(at, '\n', end - at))) != nullptr;)
    *at++ = ' ';
  pending_bytes_ += static_cast<std::uint64_t>(n);
  if (client.order != nullptr) client.order->reading += static_cast<std::uint64_t>(n);
  if (client.post.size() > options_.max_post) {
    bump(counters_.refused_too_large);
    clients_.drop(client, Cause::kPost,
                  "post refused: longer than " + std::to_string(options_.max_post) + " bytes",
                  true);
    return false;
  }
  Deadlines::progress(client, loop_.now(), static_cast<std::uint64_t>(n));
  return true;
}

void Posts::ended(Client& client) {
  const auto now = loop_.now();
  const auto prefix = static_cast<unsigned>(options_.ipv6_prefix);
  // Only the rate asks who sent a post.
  const bool counted = rate_.counts();
  Pending& pending = *client.pending;
  pending.sender = sender_of_address(client.address, prefix);
  pending.run = RunKey{client.key};
  pending.arrived = now;
  if (counted) {
    pending.sender =
        owners_ != nullptr
            ? owners_->identify(client.socket.get(), client.address, prefix, client.named_by_header)
            : sender_without_owner(client.address, prefix, client.named_by_header);
    if (pending.sender.machine()) pending.arrived = last_bytes_at(client.socket.get());
    std::size_t waiting = 0;
    if (!rate_.take_in(pending, client.key, client.post.size(), now, waiting)) {
      bump(counters_.refused_rate);
      tally_.count(pending.sender, SenderTally::Kind::kRefused, now);
      return clients_.drop(client, Cause::kPost,
                           "post refused: over --post-rate, with " + std::to_string(waiting) +
                               " posts of this sender waiting",
                           true);
    }
  }
  Order* order = std::exchange(client.order, nullptr);
  order->reading -= client.post.size();
  pending.counted = counted;
  pending.line = std::exchange(client.post, std::string());
  pending.done = true;
  pending.client = nullptr;
  pending.ended = now;
  // Stored now if nothing before it waits: storing closes no one, so it need
  // not wait for the end of the turn, and the post is shown a turn sooner.
  flush(*order, now);
  clients_.close(client);  // its bytes stay pending until stored
}

// Paused, it is watched only for the end of what its sender sends. An
// overdraft that pauses (its address past its share) gives the overdraft up.
void Posts::pause(Client& client) {
  if (overdraft_ == &client) {
    overdraft_ = nullptr;
    resume_ = true;
  }
  if (!pressed()) {
    pressed_since_ = loop_.now();
    next_reclaim_ = pressed_since_ + (unlimited_ ? Clock::duration::zero() : kBudgetHold);
  }
  paused_.push_back(client);
  if (auto changed = loop_.change(client.socket.get(), EPOLLRDHUP, client); !changed)
    clients_.drop(client, Cause::kSystem, "epoll_ctl: " + changed.error().description());
}

bool Posts::over_share(const Client& client) const noexcept {
  const Order* order = client.order;
  if (order == nullptr || order->reading < options_.max_pending / kAddressShare) return false;
  const auto oldest = std::find_if(order->requests.begin(), order->requests.end(),
                                   [](const Pending& pending) { return !pending.done; });
  return oldest == order->requests.end() || oldest->client != &client;
}

bool Posts::held_back(const Client& client, std::uint64_t unread) const noexcept {
  return client.in(paused_done_) || unread >= kHeldBack || sender_done(client.socket.get());
}

bool Posts::only_end_left(const Client& client) noexcept {
  return !client.post.empty() && queued_bytes(client.socket.get(), SocketQueue::kUnread) == 0 &&
         sender_done(client.socket.get());
}

void Posts::reclaim_budget(Clock::time_point now) {
  if (!pressed()) return;
  const Clock::duration hold = unlimited_ ? Clock::duration::zero() : kBudgetHold;
  const auto since = [&](const Client& client) {
    return std::max(client.holding_since, pressed_since_);
  };
  for (Queue<Client>* queue : {&reading_, &paused_}) {
    for (Client* client : queue->snapshot()) {
      if (client->post.empty() || now - since(*client) < hold ||
          held_back(*client, queued_bytes(client->socket.get(), SocketQueue::kUnread)))
        continue;
      const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - since(*client));
      clients_.drop(*client, Cause::kStalled,
                    "post dropped: held " + std::to_string(client->post.size()) +
                        " bytes of the spent --max-pending for " + std::to_string(held.count()) +
                        " ms without ending while other posts waited",
                    true);
    }
  }
}

// Paused posts read again, first paused first, while the budget has room.
// Past it, one post at a time may read on up to --max-post (the overdraft),
// so that the posts that hold the budget can always finish. An overdraft
// post that ends waits for a token like any other, so overdrafts could pile
// up: past the ceiling, --max-pending and --max-post, posts that wait for a
// token or the store give their bytes back by themselves, and while none
// does, the overdraft goes only to a post that holds ended posts of its
// address back. So the pending posts take --max-pending and --max-post at
// most, and a post that holds others back is read.
void Posts::resume_paused() {
  const auto now = loop_.now();
  const auto read_again = [&](Client& client) {
    reading_.push_back(client);
    client.holding_since = now;
    if (auto changed = loop_.change(client.socket.get(), EPOLLIN, client); !changed) {
      clients_.drop(client, Cause::kSystem, "epoll_ctl: " + changed.error().description());
      return false;
    }
    return true;
  };
  // The first that may read: of those whose rest waits in the kernel, then of
  // the others; an address past its share would only pause again.
  const auto first_paused = [&]() -> Client* {
    const auto may_read = [&](const Client& client) { return !over_share(client); };
    Client* next = paused_done_.find_first(may_read);
    return next != nullptr ? next : paused_.find_first(may_read);
  };
  // Those read whole, with only their end left, end now whatever the budget.
  for (Client* client : paused_done_.snapshot()) {
    if (only_end_left(*client)) (void)read_again(*client);
  }
  for (Client* next = nullptr;
       pending_bytes_ < options_.max_pending && (next = first_paused()) != nullptr;)
    (void)read_again(*next);
  if (!pressed() || overdraft_ != nullptr) return;
  const bool over = pending_bytes_ >= ceiling();
  if (over && draining() != 0) return;
  Client* next = over ? nullptr : first_paused();
  for (const AddressKey& key : blocked_) {
    const auto found = orders_.find(key);
    if (found == orders_.end()) continue;
    const auto open = std::find_if(found->second.requests.begin(), found->second.requests.end(),
                                   [](const Pending& pending) { return !pending.done; });
    if (open != found->second.requests.end() &&
        (open->client->in(paused_) || open->client->in(paused_done_))) {
      next = open->client;
      break;
    }
  }
  if (next != nullptr && read_again(*next)) overdraft_ = next;
}

void Posts::forget(Client& client) {
  pending_bytes_ -= client.post.size();
  if (client.order != nullptr) client.order->reading -= client.post.size();
  // Its memory goes now, not with the client at the end of the turn: a
  // string assigned an empty one keeps its buffer, and the budget already
  // counts the bytes as gone.
  std::string().swap(client.post);
  leave_order(client);
  if (&client == overdraft_) overdraft_ = nullptr;
  if (has(client)) {
    client.leave();
    resume_ = true;
  }
}

void Posts::settled(std::uint64_t bytes) {
  pending_bytes_ -= bytes;
  in_store_bytes_ -= bytes;
  resume_ = true;
}

void Posts::mark(Order& order) {
  if (order.dirty) return;
  order.dirty = true;
  dirty_.push_back(order.key);
}

bool Posts::has_follow_ups() const noexcept {
  return !dirty_.empty() || resume_ || rate_.has_follow_ups();
}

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
  rate_.follow_up(now);
  if (std::exchange(resume_, false)) resume_paused();
}

// Hands the ended posts of an address on in the order their connections
// came. An earlier request still open holds the later ones back only while
// its bytes keep coming: a sender whose next post starts while the last one
// is still on the wire keeps its order, and one that stalls holds up nobody
// else. Whose it is, is known only once it has ended, so it holds back every
// sender's. A post waiting for a token holds back only its own sender's, in
// the rate.
void Posts::flush(Order& order, Clock::time_point now) {
  bool waits = false;  // behind an open request that moves
  for (auto entry = order.requests.begin(); entry != order.requests.end() && !waits;) {
    if (!entry->done) {
      if (now - entry->client->last_progress < kOrderWindow || behind(entry->client->socket.get()))
        waits = true;
      ++entry;
      continue;
    }
    const auto next = std::next(entry);
    if (entry->counted) {
      rate_.admit(order.requests, entry, order.peer, now);
    } else {
      store(*entry);
      order.requests.erase(entry);
    }
    entry = next;
  }
  if (waits && !order.blocked) {
    order.blocked = true;
    blocked_.push_back(order.key);
  }
  if (order.requests.empty() && !order.blocked) orders_.erase(order.key);
}

bool Posts::evict_slowest(Clock::time_point now) {
  const auto seated = [](const Client* client) {
    return client->seats != nullptr ? client->seats->served : 0;
  };
  Client* slowest = nullptr;
  double slowest_rate = 0;
  for (const Queue<Client>* queue : {&reading_, &paused_}) {
    for (Client* client : queue->snapshot()) {
      // A post whose bytes wait unread, or whose sender has sent it all,
      // costs its descriptor only until it is read, and its sender was told
      // it was sent: closing it would lose the line, so it is read instead.
      // So is one just begun, whose bytes are on their way. What is left
      // holds its connection without sending: the clients to close.
      if (now - client->post_began < kEvictAfter || behind(client->socket.get())) continue;
      const double age = std::chrono::duration<double>(now - client->post_began).count();
      const double rate = static_cast<double>(client->post.size()) / std::max(age, 1e-3);
      if (slowest == nullptr || seated(client) > seated(slowest) ||
          (seated(client) == seated(slowest) && rate < slowest_rate)) {
        slowest = client;
        slowest_rate = rate;
      }
    }
  }
  if (slowest == nullptr) return false;
  clients_.drop(*slowest, Cause::kEvicted,
                "post closed: out of descriptors, the slowest for its size of the address "
                "that holds the most",
                true);
  return true;
}

void Posts::judge(Client& client, Clock::time_point now) {
  const std::uint64_t queued = queued_bytes(client.socket.get(), SocketQueue::kUnread);
  // Paused, what its sender moved meanwhile waits in the kernel.
  if (!client.in(reading_)) Deadlines::moved_to(client, now, client.post.size() + queued);
  // Whether read or not, a post whose bytes wait for the server is moving.
  if (held_back(client, queued)) Deadlines::excuse(client, now);
  if (auto why = deadlines_.judge(client, now)) clients_.drop(client, Cause::kStalled, *why);
}

void Posts::on_time(Clock::time_point now) {
  rate_.on_time(now);
  if (pressed() && now >= next_reclaim_) {
    next_reclaim_ = now + kReclaimEvery;
    reclaim_budget(now);
  }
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
  auto next = rate_.next_deadline();
  if (pressed()) next = std::min(next, next_reclaim_);
  return blocked_.empty() ? next : std::min(next, loop_.now() + kOrderRecheck);
}

}  // namespace natter::server
