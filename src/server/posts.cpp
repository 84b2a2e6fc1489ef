// Reading posts, the pending budget and the order per address.
#include "server/posts.h"

#include <arpa/inet.h>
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
constexpr int kReadsPerEvent = 4;
// How recently an open request must have moved to hold back later posts of
// its address, unless what it sent waits unread in the kernel (see behind()).
// On a loaded machine the kernel can hand over a post's bytes tens of
// milliseconds after the next post of the same natter has come whole.
constexpr std::chrono::milliseconds kOrderWindow{500};
// An address's waiting posts may hold this share of --max-pending at most,
// so that a few floods cannot pause everyone else's posts.
constexpr std::uint64_t kWaitingShare = 64;
// How often the log names a slowed address again, with what it counts.
constexpr std::chrono::seconds kTellSlowedEvery{5};
// How often buckets that are full again, and so say nothing, are forgotten.
constexpr std::chrono::seconds kBucketSweep{10};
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

// Whether bytes or the end of a request wait in the kernel unread: then the
// server, not the sender, is behind (a loop that did not turn for a while, a
// paused post), and the request still counts as moving, however long ago it
// was last read.
bool behind(int fd) { return waiting_bytes(fd) != 0 || sender_done(fd); }

// A peer's address without its port: the sender that the log names.
std::string address_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      peer.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  if (::inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) return "?";
  return text;
}

}  // namespace

Posts::Posts(const Options& options, Log& log, EventLoop& loop, Deadlines& deadlines,
             Clients& clients, Sink& sink, MainCounters& counters)
    : options_(options),
      log_(log),
      loop_(loop),
      clients_(clients),
      sink_(sink),
      deadlines_(deadlines),
      counters_(counters) {}

void Posts::expect(Client& client) {
  const auto [found, fresh] = orders_.try_emplace(client.key);
  Order& order = found->second;
  if (fresh) {
    order.key = client.key;
    order.peer = client.address;
  }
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
  const Order& order = *client.order;
  if (options_.post_rate != 0 && !unlimited_ &&
      (order.rate_waiting >= options_.max_waiting ||
       order.rate_waiting_bytes >= options_.max_pending / kWaitingShare)) {
    bump(counters_.refused_rate);
    return clients_.drop(client, Cause::kPost,
                         "post refused: over --post-rate, with " +
                             std::to_string(order.rate_waiting) + " posts of this address waiting",
                         true);
  }
  start_reading(client);
}

Posts::Bucket& Posts::bucket(const AddressKey& key, Clock::time_point now) {
  const auto [found, fresh] = buckets_.try_emplace(key);
  Bucket& tokens = found->second;
  const auto burst = static_cast<double>(options_.post_burst);
  if (fresh) {
    tokens.tokens = burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - tokens.at).count();
    tokens.tokens =
        std::min(burst, tokens.tokens + seconds * static_cast<double>(options_.post_rate));
  }
  tokens.at = now;
  return tokens;
}

void Posts::start_reading(Client& client) {
  reading_.push_back(client);
  deadlines_.begin(client, loop_.now(), Phase::kBulk);
  read(client);
}

// A token for the address's next post, if the rate lets it be stored now.
bool Posts::take_token(const Order& order, Clock::time_point now) {
  if (options_.post_rate == 0 || unlimited_) return true;
  Bucket& tokens = bucket(order.key, now);
  if (tokens.tokens < 1) return false;
  tokens.tokens -= 1;
  return true;
}

// The address's next post waits for its next token: queued to be flushed
// again then.
void Posts::wait_for_token(Order& order, Clock::time_point now) {
  if (order.waits_for_token) return;
  order.waits_for_token = true;
  const Bucket& tokens = bucket(order.key, now);
  const auto wait =
      std::chrono::duration<double>((1 - tokens.tokens) / static_cast<double>(options_.post_rate));
  token_waits_.emplace_back(now + std::chrono::ceil<Clock::duration>(wait), order.key);
}

// The log names a slowed address when it starts to be slowed, and then at
// most every few seconds, with what was slowed meanwhile.
void Posts::tell_slowed(Order& order, std::uint64_t slowed, Clock::time_point now) {
  Bucket& tokens = bucket(order.key, now);
  tokens.slowed += slowed;
  if (tokens.told != Clock::time_point{} && now - tokens.told < kTellSlowedEvery) return;
  tokens.told = now;
  log_.line(Cause::kPost, address_text(order.peer) + ": posts slowed by --post-rate: " +
                              std::to_string(std::exchange(tokens.slowed, 0)) + " slowed, " +
                              std::to_string(order.rate_waiting) + " waiting");
}

// Each address whose token has come is flushed again, first due first; one
// that still has posts waiting queues itself again.
void Posts::release_token_waits(Clock::time_point now) {
  while (!token_waits_.empty() && token_waits_.front().first <= now) {
    const AddressKey key = token_waits_.front().second;
    token_waits_.pop_front();
    const auto found = orders_.find(key);
    if (found == orders_.end()) continue;
    found->second.waits_for_token = false;
    flush(found->second, now);
  }
}

void Posts::store_what_waits() {
  unlimited_ = true;
  const auto now = loop_.now();
  std::vector<AddressKey> keys;
  keys.reserve(orders_.size());
  for (const auto& [key, order] : orders_) keys.push_back(key);
  for (const AddressKey& key : keys) {
    const auto found = orders_.find(key);
    if (found != orders_.end()) flush(found->second, now);
  }
}

void Posts::on_event(Client& client, unsigned events) {
  if (client.in(reading_)) return read(client);
  // Paused: not read, but a reset still ends it.
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) clients_.close(client);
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
  if (pending_bytes_ >= options_.max_pending && overdraft_ != &client) {
    // The budget is spent. One post may still go on reading, up to --max-post,
    // so that posts that hold the budget can always finish.
    if (overdraft_ != nullptr) {
      pause(client);
      return false;
    }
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
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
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
  char* const end = buffer + n;
  for (char* at = buffer; (at = static_cast<char*>(std::memchr(at, '\n', end - at))) != nullptr;)
    *at++ = ' ';
  client.post.append(buffer, static_cast<std::size_t>(n));
  pending_bytes_ += static_cast<std::uint64_t>(n);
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
  Order* order = std::exchange(client.order, nullptr);
  Pending& pending = *client.pending;
  pending.line = std::exchange(client.post, std::string());
  pending.done = true;
  pending.client = nullptr;
  pending.ended = loop_.now();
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
  bool waits = false;     // behind an open request that moves
  bool no_token = false;  // behind the rate
  std::uint64_t slowed = 0;
  std::size_t rate_waiting = 0;
  std::uint64_t rate_waiting_bytes = 0;
  for (auto entry = order.requests.begin(); entry != order.requests.end();) {
    if (entry->done) {
      if (!waits && !no_token && !take_token(order, now)) no_token = true;
      if (waits || no_token) {
        if (no_token && !waits) {
          if (!std::exchange(entry->slowed, true)) ++slowed;
          ++rate_waiting;
          rate_waiting_bytes += entry->line.size();
        }
        ++entry;
        continue;
      }
      const std::uint64_t size = entry->line.size();
      if (sink_.commit(std::move(entry->line), entry->ended)) pending_bytes_ -= size;
      ++committed_;
      entry = order.requests.erase(entry);
      resume_ = true;
      continue;
    }
    if (now - entry->client->last_progress < kOrderWindow || behind(entry->client->socket.get()))
      waits = true;
    ++entry;
  }
  rate_waiting_ = rate_waiting_ - order.rate_waiting + rate_waiting;
  order.rate_waiting = rate_waiting;
  order.rate_waiting_bytes = rate_waiting_bytes;
  if (slowed != 0) {
    bump(counters_.posts_slowed, slowed);
    tell_slowed(order, slowed, now);
  }
  if (no_token) wait_for_token(order, now);
  if (waits && !order.blocked) {
    order.blocked = true;
    blocked_.push_back(order.key);
  }
  if (order.requests.empty() && !order.blocked && !order.waits_for_token) orders_.erase(order.key);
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
  release_token_waits(now);
  if (now >= next_sweep_) {
    next_sweep_ = now + kBucketSweep;
    const auto burst = static_cast<double>(options_.post_burst);
    const auto rate = static_cast<double>(options_.post_rate);
    // A bucket full again says nothing; one whose posts wait never fills.
    std::erase_if(buckets_, [&](const auto& entry) {
      const Bucket& tokens = entry.second;
      return tokens.tokens + std::chrono::duration<double>(now - tokens.at).count() * rate >=
                 burst &&
             now - tokens.told >= kTellSlowedEvery;
    });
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
  const auto next = token_waits_.empty() ? Clock::time_point::max() : token_waits_.front().first;
  return blocked_.empty() ? next : std::min(next, loop_.now() + kOrderWindow / 5);
}

}  // namespace natter::server
