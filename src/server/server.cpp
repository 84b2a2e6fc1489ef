// The server's sockets and state machine.
#include "server/server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/endpoint.h"
#include "server/network.h"
#include "server/redis_store.h"

namespace natter::server {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Descriptors kept back from clients: listeners, epoll, signals, the history
// file and its eventfd, the log, and a spare for accept to fail into.
constexpr rlim_t kReservedFds = 16;
// How soon to try accepting again after the system ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The listener stays readable, so what is left waits for the next turn.
constexpr int kAcceptsPerTurn = 64;
// How recently an open request must have moved to hold back later posts of
// its address.
constexpr std::chrono::milliseconds kOrderWindow{50};

std::string errno_text(int code) { return Error::system(code).description(); }

Result<UniqueFd> listen_on(const SocketAddress& address) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_system());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (address.family() == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail(Error::last_system());
  if (::bind(fd.get(), address.get(), address.length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return fail(Error::last_system());
  return fd;
}

bool is_loopback(const SocketAddress& address) {
  return allowed(loopback_networks(), address.storage);
}

std::string hex_byte(char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto value = static_cast<unsigned char>(byte);
  return std::string("0x") + kHex[value >> 4] + kHex[value & 0x0F];
}

// Raises the soft descriptor limit to the hard one; the limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur;
}

}  // namespace

std::size_t Server::KeyHash::operator()(const Key& key) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) ^ (b + 0x632BE59BD9B4E019ULL));
}

struct Server::Peer {
  // Connections being read here; history requests go to the history loops,
  // where a held one waits on the server, not on its peer, so they do not
  // count, and the address may go on.
  std::size_t served = 0;
  std::list<Client*> waiting;  // accepted, not yet read, first come first served
  std::list<Pending> order;
  bool blocked = false;  // in blocked_
  Key key{};
  std::size_t connections() const noexcept { return served + waiting.size(); }
};

struct Server::Client : Watch, Timed {
  enum class State : std::uint8_t {
    kWaiting,  // accepted, waits for its address's turn
    kRequest,  // waits for the request byte
    kPost,     // reading a post
    kPaused,   // a post, not read while the pending budget is spent
    kClosed,   // closed, or handed to a history loop
  };

  State state = State::kWaiting;
  sockaddr_storage address{};
  Key key{};
  Peer* peer = nullptr;
  std::list<Client>::iterator self;
  std::list<Client*>::iterator place;  // in the peer's waiting list or paused_
  std::list<Pending>::iterator pending;
  bool in_order = false;
  std::string post;

  std::string label() const {
    SocketAddress socket_address;
    socket_address.storage = address;
    return format_socket_address(socket_address);
  }
};

Server::Server(const Options& options, Log& log)
    : options_(options),
      log_(log),
      tail_(options.keep_lines, options.max_history),
      deadlines_({options.stall_timeout, options.min_rate, options.grace}) {}

Server::~Server() {
  workers_.clear();  // each stops and closes its connections
  for (Client& client : clients_)
    if (client.fd >= 0) ::close(client.fd);
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(const Options& options,
                                                                   Log& log) {
  std::unique_ptr<Server> server(new Server(options, log));
  // Stop signals wait for the loop from the start, so that one arriving while
  // the history loads still ends the server cleanly.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
    return std::unexpected("sigprocmask: " + errno_text(errno));
  server->signal_.reset(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!server->signal_) return std::unexpected("signalfd: " + errno_text(errno));

  if (!options.history_file.empty()) {
    HistoryFile::Recovered recovered;
    auto file =
        HistoryFile::open(options.history_file, options.keep_lines, options.max_history, recovered);
    if (!file) return std::unexpected(file.error());
    server->store_ = std::move(*file);
    if (recovered.torn_bytes != 0) {
      log.line(Cause::kStatus, options.history_file + ": cut " +
                                   std::to_string(recovered.torn_bytes) +
                                   " bytes of a last line that had no line feed");
    }
    for (const std::string& line : recovered.lines) server->tail_.append(line);
  }

  if (!options.redis.empty()) {
    const auto colon = options.redis.rfind(':');
    RedisOptions redis{options.redis.substr(0, colon),
                       *parse_port(std::string_view(options.redis).substr(colon + 1)),
                       options.redis_key, options.redis_max_entries, options.keep_lines};
    std::vector<std::string> lines;
    std::string problem;
    auto store = RedisStore::open(std::move(redis), lines, problem);
    if (!store) return std::unexpected(store.error());
    if (!problem.empty()) log.line(Cause::kStatus, problem);
    for (const std::string& line : lines) server->tail_.append(line);
    server->store_ = std::move(*store);
  }

  std::vector<SocketAddress> addresses;
  const bool by_default = options.listen.empty();
  if (by_default) {
    for (const char* text : {"127.0.0.1:11234", "[::1]:11234"})
      addresses.push_back(*parse_socket_address(text));
  } else {
    auto resolved = resolve_endpoint(options.listen);
    if (!resolved)
      return std::unexpected("cannot listen on " + options.listen + ": " +
                             resolved.error().description());
    if (resolved->empty())
      return std::unexpected("cannot listen on " + options.listen + ": no address");
    addresses = std::move(*resolved);
  }
  bool beyond_loopback = false;
  for (const SocketAddress& address : addresses) {
    const std::string text = format_socket_address(address);
    if (std::find(server->addresses_.begin(), server->addresses_.end(), text) !=
        server->addresses_.end())
      continue;
    auto fd = listen_on(address);
    if (!fd) {
      // The default includes ::1 only where the machine has it.
      const int code = fd.error().code();
      const bool absent = code == EADDRNOTAVAIL || code == EAFNOSUPPORT;
      if (by_default && absent && address.family() == AF_INET6) continue;
      return std::unexpected("cannot listen on " + text + ": " + fd.error().description());
    }
    // Port 0 asks for any free port: report the one the system chose.
    SocketAddress bound;
    socklen_t length = sizeof bound.storage;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound.storage), &length) != 0)
      return std::unexpected("getsockname: " + errno_text(errno));
    bound.length = length;
    beyond_loopback = beyond_loopback || !is_loopback(bound);
    server->listeners_.push_back(std::move(*fd));
    server->addresses_.push_back(format_socket_address(bound));
  }
  if (beyond_loopback && options.allow.empty())
    log.line(Cause::kStatus, "only loopback clients are allowed; add --allow");

  const rlim_t files = raise_descriptor_limit();
  const rlim_t reserved = kReservedFds + server->listeners_.size();
  server->max_clients_ = static_cast<std::size_t>(files > reserved + 1 ? files - reserved : 1);

  server->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!server->epoll_) return std::unexpected("epoll: " + errno_text(errno));

  const auto add = [&](Watch::Kind kind, int fd) -> bool {
    Watch& watch = server->watches_.emplace_back(Watch{kind, fd});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &watch;
    return ::epoll_ctl(server->epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  };
  bool added = add(Watch::Kind::kSignal, server->signal_.get());
  for (const UniqueFd& fd : server->listeners_)
    added = added && add(Watch::Kind::kListener, fd.get());
  if (server->store_) added = added && add(Watch::Kind::kStored, server->store_->ready_fd());
  if (!added) return std::unexpected("epoll_ctl: " + errno_text(errno));
  server->published_.publish(server->tail_.snapshot(), Clock::now());
  const unsigned loops = options.history_loops != 0
                             ? options.history_loops
                             : std::clamp(std::thread::hardware_concurrency(), 2U, 17U) - 1;
  for (unsigned i = 0; i < loops; ++i) {
    server->workers_.push_back(std::make_unique<HistoryWorker>(
        server->options_, log, server->published_, server->open_clients_));
  }
  return server;
}

int Server::run() {
  std::array<epoll_event, 256> events;
  for (;;) {
    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   next_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      log_.line(Cause::kStatus, "epoll_wait: " + errno_text(errno));
      log_.flush();
      return 1;  // the loop cannot wait any more: nothing else can be served
    }
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      auto* watch = static_cast<Watch*>(event.data.ptr);
      switch (watch->kind) {
        case Watch::Kind::kSignal:
          log_.flush();
          return 0;  // SIGINT or SIGTERM: stop; the destructor closes every client
        case Watch::Kind::kListener:
          accept_ready(watch->fd);
          break;
        case Watch::Kind::kStored:
          on_stored();
          break;
        case Watch::Kind::kClient:
          on_client(*static_cast<Client*>(watch), event.events);
          break;
      }
    }
    expire();
    closed_.clear();
    if (log_.pending()) log_.flush();
  }
}

int Server::next_timeout_ms() const {
  auto next = Clock::time_point::max();
  next = std::min(next, deadlines_.next());
  if (!listening_) next = std::min(next, retry_accept_);
  if (log_.pending()) next = std::min(next, Clock::now() + std::chrono::milliseconds(100));
  if (!blocked_.empty()) next = std::min(next, Clock::now() + kOrderWindow / 5);
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// --- Connections ------------------------------------------------------------

void Server::accept_ready(int listen_fd) {
  // A bounded number a turn: clients that connect as fast as they are served
  // must not keep the loop from the connections it has already taken.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    if (open_clients_ >= max_clients_ && !evict_one()) {
      // Every descriptor is busy serving: the rest wait in the kernel's backlog.
      return set_listening(false);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE) {
        if (evict_one()) continue;
        return set_listening(false);
      }
      log_.line(Cause::kSystem, "accept: " + errno_text(errno));
      return;
    }
    if (!allowed(options_.allow, address)) {
      ::close(fd);
      SocketAddress peer;
      peer.storage = address;
      log_.line(Cause::kNotAllowed, format_socket_address(peer) + ": not allowed, closed");
      continue;
    }
    admit(fd, address);
  }
}

// Descriptors ran out: close the newest waiting connection of the address that
// holds the most, so that one host cannot shut out the others.
bool Server::evict_one() {
  Peer* heaviest = nullptr;
  for (auto& [key, peer] : peers_) {
    if (!peer.waiting.empty() &&
        (heaviest == nullptr || peer.connections() > heaviest->connections()))
      heaviest = &peer;
  }
  if (heaviest == nullptr) {
    // Nothing waits unserved: answer the held requests now, so that their
    // descriptors come back within an exchange instead of a hold.
    for (auto& worker : workers_) worker->release();
    return false;
  }
  Client& client = *heaviest->waiting.back();
  drop(client, Cause::kEvicted,
       "closed unserved: out of descriptors, and this address holds the most");
  return true;
}

void Server::set_listening(bool on) {
  if (on == listening_) return;
  listening_ = on;
  retry_accept_ = Clock::now() + kAcceptRetry;
  for (Watch& watch : watches_) {
    if (watch.kind != Watch::Kind::kListener) continue;
    epoll_event event{};
    event.events = on ? static_cast<unsigned>(EPOLLIN) : 0U;
    event.data.ptr = &watch;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, watch.fd, &event) != 0)
      log_.line(Cause::kSystem, "epoll_ctl: " + errno_text(errno));
  }
}

void Server::admit(int fd, const sockaddr_storage& address) {
  ++open_clients_;
  Client& client = clients_.emplace_back();
  client.kind = Watch::Kind::kClient;
  client.fd = fd;
  client.self = std::prev(clients_.end());
  client.address = address;
  client.key = address_key(address);
  Peer& peer = peers_[client.key];
  peer.key = client.key;
  client.peer = &peer;
  if (peer.waiting.empty() && peer.served < options_.max_per_address) return serve(client);
  client.state = Client::State::kWaiting;
  client.place = peer.waiting.insert(peer.waiting.end(), &client);
}

void Server::serve(Client& client) {
  ++client.peer->served;
  client.state = Client::State::kRequest;
  client.pending = client.peer->order.insert(client.peer->order.end(), Pending{&client, {}, false});
  client.in_order = true;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = static_cast<Watch*>(&client);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, client.fd, &event) != 0)
    return drop(client, Cause::kSystem, "epoll_ctl: " + errno_text(errno));
  deadlines_.begin(client);
}

bool Server::watch(Client& client, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = static_cast<Watch*>(&client);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd, &event) == 0) return true;
  drop(client, Cause::kSystem, "epoll_ctl: " + errno_text(errno));
  return false;
}

void Server::drop(Client& client, Cause cause, const std::string& why, bool reset) {
  if (client.state == Client::State::kClosed) return;
  log_.line(cause, client.label() + ": " + why);
  if (reset) {
    // A reset, not an end of stream: a sender still sending learns of it.
    const linger abort{1, 0};
    (void)::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close_client(client);
}

void Server::close_client(Client& client) {
  const int fd = client.fd;
  forget(client);
  if (fd >= 0) {
    ::close(fd);  // also leaves the epoll set
    --open_clients_;
  }
}

// Takes the client out of everything here; its descriptor is closed, or
// handed over, by the caller.
void Server::forget(Client& client) {
  using State = Client::State;
  if (client.state == State::kClosed) return;
  Peer& peer = *client.peer;
  const State was = client.state;
  client.state = State::kClosed;
  if (was == State::kWaiting) {
    peer.waiting.erase(client.place);
  } else {
    --peer.served;
  }
  if (was == State::kPaused) paused_.erase(client.place);
  if (client.in_order) peer.order.erase(client.pending);
  deadlines_.clear(client);
  pending_bytes_ -= client.post.size();
  client.post = std::string();
  client.fd = -1;
  closed_.splice(closed_.end(), clients_, client.self);

  if (&client == overdraft_) overdraft_ = nullptr;
  if (was == State::kPost || was == State::kPaused) resume_paused();
  serve_waiting(peer);
  flush_order(peer);
  forget_peer_if_idle(client.key);
  set_listening(true);
}

void Server::serve_waiting(Peer& peer) {
  while (!peer.waiting.empty() && peer.served < options_.max_per_address) {
    Client& next = *peer.waiting.front();
    peer.waiting.pop_front();
    serve(next);
  }
}

void Server::forget_peer_if_idle(const Key& key) {
  const auto found = peers_.find(key);
  if (found == peers_.end()) return;
  const Peer& peer = found->second;
  if (peer.served == 0 && peer.waiting.empty() && peer.order.empty() && !peer.blocked)
    peers_.erase(found);
}

// --- Requests ---------------------------------------------------------------

void Server::on_client(Client& client, unsigned events) {
  using State = Client::State;
  switch (client.state) {
    case State::kRequest:
      return on_request(client);
    case State::kPost:
      return on_post(client);
    case State::kPaused:
      // Not read, but a reset still ends it: the sender gave up.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) close_client(client);
      return;
    case State::kWaiting:
    case State::kClosed:
      return;
  }
}

void Server::on_request(Client& client) {
  char request;
  const ssize_t n = ::recv(client.fd, &request, 1, 0);
  if (n == 0) return close_client(client);  // left before asking anything
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return drop(client, Cause::kSystem, errno_text(errno));
  }
  deadlines_.progress(client, 1);
  if (request == 0x01) {
    client.state = Client::State::kPost;
    deadlines_.begin(client);
    return on_post(client);
  }
  if (request != 0x00)
    return drop(client, Cause::kProtocol, "unknown request byte " + hex_byte(request));
  // A history request stores nothing, so no later post of its address waits
  // on it; a history loop takes it from here, in turn.
  settle(client);
  const int fd = client.fd;
  const sockaddr_storage address = client.address;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0)
    return drop(client, Cause::kSystem, "epoll_ctl: " + errno_text(errno));
  forget(client);
  workers_[next_worker_++ % workers_.size()]->adopt(fd, address);
}

// --- Posts ------------------------------------------------------------------

void Server::on_post(Client& client) {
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
  const ssize_t n = ::recv(client.fd, buffer, room, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    // A reset ends a post that its sender gave up on: none of it is stored.
    return drop(client, Cause::kPost, "post dropped: " + errno_text(errno));
  }
  if (n == 0) return post_ended(client);
  // A post is one line: its own line feeds become blanks as they arrive.
  char* const end = buffer + n;
  for (char* at = buffer; (at = static_cast<char*>(std::memchr(at, '\n', end - at))) != nullptr;)
    *at++ = ' ';
  client.post.append(buffer, static_cast<std::size_t>(n));
  pending_bytes_ += static_cast<std::uint64_t>(n);
  if (client.post.size() > options_.max_post) {
    return drop(client, Cause::kPost,
                "post refused: longer than " + std::to_string(options_.max_post) + " bytes", true);
  }
  deadlines_.progress(client, static_cast<std::uint64_t>(n));
}

void Server::pause(Client& client) {
  client.state = Client::State::kPaused;
  client.place = paused_.insert(paused_.end(), &client);
  deadlines_.clear(client);  // the server is the one waiting now
  watch(client, 0);
}

void Server::resume_paused() {
  while (!paused_.empty() && (pending_bytes_ < options_.max_pending || overdraft_ == nullptr)) {
    Client& client = *paused_.front();
    paused_.pop_front();
    client.state = Client::State::kPost;
    if (!watch(client, EPOLLIN)) continue;
    deadlines_.begin(client);
    if (pending_bytes_ >= options_.max_pending) overdraft_ = &client;
  }
}

void Server::post_ended(Client& client) {
  Pending& pending = *client.pending;
  pending.line = std::move(client.post);
  pending.done = true;
  pending.client = nullptr;
  client.in_order = false;
  client.post = std::string();
  close_client(client);  // flushes the peer's order, which may store the line now
}

// Takes a request out of its peer's order: it will store nothing.
void Server::settle(Client& client) {
  if (!client.in_order) return;
  client.peer->order.erase(client.pending);
  client.in_order = false;
  flush_order(*client.peer);
}

// Stores the ended posts of a peer in the order their connections came. An
// earlier request still open holds the later ones back only while its bytes
// keep coming: a sender whose next post starts while the last one is still on
// the wire keeps its order, and one that stalls holds up nobody else.
void Server::flush_order(Peer& peer) {
  const auto now = Clock::now();
  bool waits = false;
  for (auto entry = peer.order.begin(); entry != peer.order.end();) {
    if (entry->done) {
      if (waits) {
        ++entry;
        continue;
      }
      commit(std::move(entry->line));
      entry = peer.order.erase(entry);
      continue;
    }
    if (now - entry->client->last_progress < kOrderWindow) waits = true;
    ++entry;
  }
  if (waits && !peer.blocked) {
    peer.blocked = true;
    blocked_.push_back(&peer);
  }
}

void Server::commit(std::string line) {
  if (store_) return store_->submit(std::move(line));  // shown once the store has it
  store(line);
  pending_bytes_ -= line.size();
  changed();
}

void Server::on_stored() {
  bool any = false;
  for (StoreEvent& event : store_->take()) {
    pending_bytes_ -= event.settled;
    if (!event.problem.empty())
      log_.line(event.refused ? Cause::kPost : Cause::kStatus, event.problem);
    if (!event.show) continue;
    store(event.line);
    any = true;
  }
  if (any) changed();
  resume_paused();
}

void Server::store(std::string_view line) { tail_.append(line); }

// The history changed: every held request is answered now, with it.
void Server::changed() {
  published_.publish(tail_.snapshot(), Clock::now());
  for (auto& worker : workers_) worker->release();
  resume_paused();
}

// --- Time limits ------------------------------------------------------------

void Server::expire() {
  const auto now = Clock::now();
  while (Timed* timed = deadlines_.expired(now)) {
    Client& client = *static_cast<Client*>(timed);
    drop(client, Cause::kStalled, deadlines_.why(client, now));
  }
  if (!listening_ && now >= retry_accept_) set_listening(true);
  std::vector<Peer*> blocked;
  blocked.swap(blocked_);
  for (Peer* peer : blocked) {
    peer->blocked = false;
    flush_order(*peer);
    forget_peer_if_idle(peer->key);
  }
}

}  // namespace natter::server
