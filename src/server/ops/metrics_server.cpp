// /metrics and /healthz on a loop of their own: accept, the allow check, one
// request head read under its deadline, one answer, the close.
#include "server/ops/metrics_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "common/endpoint.h"
#include "common/fd.h"
#include "server/loop/event_loop.h"
#include "server/loop/queue.h"
#include "server/loop/try_again.h"
#include "server/ops/tunables.h"

namespace natter::server {
namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// Where the head ends (just past its blank line), or npos while it has not.
std::size_t head_end(std::string_view text) {
  // Two line endings are taken, CRLF and bare LF. As npos is the largest value, the smaller
  // position is the blank line that comes first: "GET / HTTP/1.1\r\n\r\n" gives crlf 14 and lf
  // npos, so the head ends at 18.
  const auto crlf = text.find("\r\n\r\n");
  const auto lf = text.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// `extra` must be whole header lines, each with its own CRLF, since the blank line follows it
// directly. With `head` the body is left out, yet Content-Length still counts it, as the answer to
// HEAD should carry the length GET would give.
std::string response(int status, std::string_view reason, std::string_view type,
                     std::string_view body, bool head, std::string_view extra = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
  if (!head) text += body;
  return text;
}

// The listener a reload handed over, when it listens at `address`; else
// none, and the handed one is closed.
UniqueFd bound_at(UniqueFd handed, const SocketAddress& address) {
  if (!handed) return {};
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockname(handed.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      ::getsockopt(handed.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      listening == 0 || length != address.length || std::memcmp(&bound, address.get(), length) != 0)
    return {};
  const int flags = ::fcntl(handed.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handed.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
  return handed;
}

}  // namespace

class MetricsServer::Http final : EventLoop::Turns {
 public:
  Http(const std::vector<Network>& allow, Sources sources, UniqueFd listener,
       std::unique_ptr<EventLoop> loop)
      : allow_(allow),
        sources_(std::move(sources)),
        listener_(std::move(listener)),
        loop_(std::move(loop)) {}
  // The thread runs on this object's members, so it must have ended before they go. If start()
  // failed there is no thread to join.
  ~Http() {
    loop_->stop();
    if (thread_.joinable()) thread_.join();
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // From any thread: no more accepts; true once no connection is open.
  void stop_accepting() {
    stop_accepting_ = true;
    loop_->wake();
  }
  bool idle() const { return idle_.load(); }

  // The listener is registered before the thread exists, so this add cannot race with the running
  // loop.
  Result<void> start() {
    if (auto added = loop_->add(listener_.get(), EPOLLIN, listening_); !added) return added;
    thread_ = std::thread([this] { (void)loop_->run(*this); });
    return {};
  }

 private:
  struct Conn final : EventLoop::Handler, Member {
    Conn(Http& owner, UniqueFd fd, const AddressKey& peer, Clock::time_point now)
        : owner(owner), fd(std::move(fd)), peer(peer), since(now) {}
    void on_event(unsigned /*events*/) override { owner.on_event(*this); }

    // Whether its request has not come whole yet.
    bool waiting() const noexcept { return reply.empty() && !answered; }

    Http& owner;
    UniqueFd fd;
    AddressKey peer;  // grouped as the chat's per-address rules group it
    Clock::time_point since;
    // Its own place in conns_, so that end_turn() can erase it without a search.
    std::list<Conn>::iterator self;
    std::string request;
    std::string reply;  // while answering
    // How much of the reply the kernel has taken; send_reply() goes on from here after a full
    // socket buffer.
    std::size_t sent = 0;
    bool answered = false;  // all sent: waits for the client's close
  };
  struct Listening final : EventLoop::Handler {
    explicit Listening(Http& owner) : owner(owner) {}
    void on_event(unsigned /*events*/) override { owner.accept_ready(); }
    Http& owner;
  };

  void on_wake() override {
    if (stop_accepting_.exchange(false) && accepting_) {
      accepting_ = false;
      (void)loop_->remove(listener_.get());
    }
    note_idle();
  }
  void note_idle() { idle_ = !accepting_ && open_.size() == 0 && closing_.size() == 0; }
  void on_time(Clock::time_point now) override {
    for (Conn* conn : open_.snapshot())
      if (now >= deadline(*conn)) close(*conn);
  }
  Clock::time_point next_deadline() const override {
    auto next = Clock::time_point::max();
    for (const Conn* conn : open_.snapshot()) next = std::min(next, deadline(*conn));
    return next;
  }
  void end_turn() override {
    while (Conn* conn = closing_.front()) {
      conn->leave();
      // Out of epoll before the close, whoever else holds a copy of it.
      (void)loop_->remove(conn->fd.get());
      conns_.erase(conn->self);
    }
    note_idle();
  }

  // send_reply() empties the reply once all is sent, so `answered` is needed too: without it a
  // finished connection would fall back to the one-second limit and be closed too early.
  Clock::time_point deadline(const Conn& conn) const {
    return conn.since + (conn.reply.empty() && !conn.answered ? kRequestWithin : kAnswerWithin);
  }

  void accept_ready() {
    if (!accepting_) return;  // handed over earlier in this turn
    // At most kMostConnections descriptors: past it the oldest goes, and the
    // next turn takes the newcomer once that one is closed.
    while (open_.size() + closing_.size() < kMostConnections) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // nothing waits, or no descriptor: the next readiness tries again
      // A scraper on this host is let in whatever --allow names.
      if (!allowed(loopback_networks(), peer) && !allowed(allow_, peer))
        continue;  // closed before a byte is read
      Conn& conn =
          conns_.emplace_back(*this, std::move(fd), group_key(address_key(peer), 64), loop_->now());
      conn.self = std::prev(conns_.end());
      open_.push_back(conn);
      if (!loop_->add(conn.fd.get(), EPOLLIN, conn)) close(conn);
    }
    if (Conn* victim = to_evict()) close(*victim);
  }

  // Whom a newcomer displaces: one whose request has not come whole, from
  // the address that holds the most such, the oldest of them; a connection
  // being answered only once none waits. So connections that send nothing
  // (or trickle) never cut a monitor's answer short, and those of one
  // address never displace another's.
  Conn* to_evict() {
    const std::vector<Conn*> open = open_.snapshot();
    Conn* victim = nullptr;
    std::size_t most = 0;
    for (Conn* conn : open) {
      if (!conn->waiting()) continue;
      const auto same = static_cast<std::size_t>(std::ranges::count_if(
          open, [&](const Conn* other) { return other->waiting() && other->peer == conn->peer; }));
      if (same > most) {  // the first of an address met is its oldest
        most = same;
        victim = conn;
      }
    }
    return victim != nullptr ? victim : open_.front();
  }

  void on_event(Conn& conn) {
    // An earlier handler of the same turn may have marked it for closing; it still exists, but
    // must do no more work.
    if (conn.in(closing_)) return;
    if (!conn.reply.empty()) return send_reply(conn);
    char buffer[2048];
    // One read an event, so a head longer than 2,048 bytes takes several, and other connections
    // get their turn between them.
    const ssize_t n = ::recv(conn.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && try_again(errno)) return;
    if (n <= 0 || conn.answered) {
      if (n <= 0) close(conn);  // its close, after the answer or instead of a request
      return;
    }
    conn.request.append(buffer, static_cast<std::size_t>(n));
    const auto end = head_end(conn.request);
    // The size is checked only while the head is unfinished, after each read, so the buffer holds
    // at most 8,192 + 2,048 = 10,240 bytes.
    if (end == std::string::npos) {
      if (conn.request.size() > kMostRequestBytes)
        answer(conn,
               response(431, "Request Header Fields Too Large", kPlainType, "too large\n", false));
      return;
    }
    // The view points into conn.request, which answer() clears; respond_to() has by then returned
    // a string of its own.
    answer(conn, respond_to(std::string_view(conn.request).substr(0, end)));
  }

  // The checks go from form to path to method, so POST /other gets 404 and POST /metrics gets 405.
  std::string respond_to(std::string_view head) const {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const auto first = line.find(' ');
    // "GET /metrics HTTP/1.1" gives first 3 and second 12, so the path is the 8 characters from 4.
    // When there is no first space, npos is passed on as it is, since npos + 1 would wrap to 0 and
    // search from the start.
    const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        !line.substr(second + 1).starts_with("HTTP/1."))
      return response(400, "Bad Request", kPlainType, "bad request\n", false);
    const std::string_view method = line.substr(0, first);
    std::string_view path = line.substr(first + 1, second - first - 1);
    // A query is ignored: "/metrics?x=1" is "/metrics". Without one, find() gives npos and the
    // path stays whole.
    path = path.substr(0, path.find('?'));
    if (path != "/metrics" && path != "/healthz")
      return response(404, "Not Found", kPlainType, "not found\n", method == "HEAD");
    if (method != "GET" && method != "HEAD") {
      return response(405, "Method Not Allowed", kPlainType, "only GET and HEAD\n", false,
                      "Allow: GET, HEAD\r\n");
    }
    const bool head_only = method == "HEAD";
    if (path == "/metrics") {
      LogCounts counts;
      // Only the log may be null, and its counts then keep their defaults. `main` and `budget` are
      // used unchecked and must outlive the thread.
      if (sources_.log != nullptr) {
        const auto [suppressed, dropped] = sources_.log->counts();
        counts = {suppressed, dropped};
      }
      const Budget budget{sources_.budget->open(), sources_.budget->limit()};
      return response(200, "OK", kMetricsType,
                      metrics_text(*sources_.main, sources_.loops, counts, budget,
                                   read_process_stats(), NATTER_VERSION),
                      head_only);
    }
    const MainCounters& main = *sources_.main;
    std::string why;
    // Stopping is named first, even when the store is down too. Relaxed loads do, as each flag is
    // read for itself and guards no other data.
    if (main.stopping.load(std::memory_order_relaxed) != 0) {
      why = "stopping";
    } else if (main.store_up.load(std::memory_order_relaxed) == 0) {
      why = "the store does not take posts";
    }
    if (why.empty()) return response(200, "OK", kPlainType, "ok\n", head_only);
    return response(503, "Service Unavailable", kPlainType, why + "\n", head_only);
  }

  // The reply must not be empty, since on_event() tells an answering connection by that. The first
  // send is tried at once, without waiting for EPOLLOUT.
  void answer(Conn& conn, std::string reply) {
    conn.request = {};
    conn.reply = std::move(reply);
    send_reply(conn);
  }

  void send_reply(Conn& conn) {
    while (conn.sent < conn.reply.size()) {
      // MSG_NOSIGNAL turns a write to a peer that has gone into an error here; a SIGPIPE would by
      // default end the whole server.
      const ssize_t n = ::send(conn.fd.get(), conn.reply.data() + conn.sent,
                               conn.reply.size() - conn.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The socket buffer is full: wait for room only, and come back through on_event(). The
      // deadline still runs.
      if (n < 0 && try_again(errno)) {
        if (!loop_->change(conn.fd.get(), EPOLLOUT, conn)) close(conn);
        return;
      }
      if (n < 0) return close(conn);
      conn.sent += static_cast<std::size_t>(n);
    }
    // All sent: the client closes first, so that no reset cuts the answer
    // short; what it still sends is read and dropped.
    conn.reply = {};
    conn.answered = true;
    ::shutdown(conn.fd.get(), SHUT_WR);
    if (!loop_->change(conn.fd.get(), EPOLLIN, conn)) close(conn);
  }

  // Only marks the connection, and may be called twice. The object lives until end_turn(), so
  // callers further up may still hold their reference.
  void close(Conn& conn) {
    if (!conn.in(closing_)) closing_.push_back(conn);
  }

  std::vector<Network> allow_;
  Sources sources_;
  UniqueFd listener_;
  std::atomic<bool> stop_accepting_{false};
  std::atomic<bool> idle_{false};
  bool accepting_ = true;  // the loop's own
  std::unique_ptr<EventLoop> loop_;
  Listening listening_{*this};
  std::list<Conn> conns_;  // owns every connection; oldest first
  Queue<Conn> open_;       // oldest first
  Queue<Conn> closing_;
  std::thread thread_;
};

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(
    const std::string& endpoint, const std::vector<Network>& allow, const Sources& sources,
    UniqueFd handed) {
  auto resolved = resolve_endpoint(endpoint);
  if (!resolved)
    return std::unexpected("--metrics " + endpoint + ": " + resolved.error().description());
  if (resolved->empty()) return std::unexpected("--metrics " + endpoint + ": names no address");
  const SocketAddress* address = &resolved->front();
  const std::string shown = format_socket_address(*address);
  const auto failed = [&](const Error& error) {
    return std::unexpected("cannot serve metrics on " + shown + ": " + error.description());
  };
  UniqueFd listener = bound_at(std::move(handed), *address);
  if (!listener) {
    listener.reset(::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return failed(Error::last_system());
    const int one = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address->family() == AF_INET6)
      (void)::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(listener.get(), address->get(), address->length) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
      return failed(Error::last_system());
  }
  auto loop = EventLoop::create();
  if (!loop) return failed(loop.error());
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->address_ = shown;
  server->listener_ = listener.get();
  server->http_ = std::make_unique<Http>(allow, sources, std::move(listener), std::move(*loop));
  if (auto started = server->http_->start(); !started) return failed(started.error());
  return server;
}

void MetricsServer::hand_over(std::chrono::milliseconds limit) {
  http_->stop_accepting();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!http_->idle() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

MetricsServer::~MetricsServer() = default;  // stops the loop's thread: nothing reads after this

}  // namespace natter::server
