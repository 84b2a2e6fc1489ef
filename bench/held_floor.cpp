// The floor for held history requests: the least a server can do for natter
// clients that wait for the next post. One thread a core, each with its own
// SO_REUSEPORT listener and epoll set, so a request is accepted, held and
// answered where it lands. A post appends to one history under a lock and
// wakes every thread, which answers all it holds from that text. No stall
// rules, no limits and no order of posts; the hold is exact: each request is
// answered at the next post or --hold after it came, whichever is first, as
// natter-server's is. A thread's requests come in time order, so those it
// holds wait in that order and the next to end is always the first: a queue
// is the sorted list for free.
//
// Usage: held_floor [--threads N] [--hold MS] (default 7000, natter-server's).
// Prints "listening on 127.0.0.1:PORT" on standard error, as natter-server does.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Text = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;
std::chrono::milliseconds hold{7000};  // --hold

std::mutex history_mutex;
Text history = std::make_shared<const std::string>();

Text current() {
  std::lock_guard lock(history_mutex);
  return history;
}

struct Conn {
  int fd = -1;
  enum class State { kRequest, kPost, kHeld, kGoAhead } state = State::kRequest;
  std::string post;
  Text reply;
};

class Loop {
 public:
  explicit Loop(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0) {
      std::perror("held_floor: bind");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    add(listener_, nullptr);
    add(wake_, &wake_);
  }
  std::uint16_t port() const { return port_; }
  void release() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void run(const std::vector<std::unique_ptr<Loop>>& loops) {
    epoll_event events[256];
    for (;;) {
      int wait = -1;
      if (!held_.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(held_.front().until - Clock::now());
        wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      const int n = ::epoll_wait(epoll_, events, 256, wait);
      // The holds that have ended, from the oldest on.
      for (const auto now = Clock::now(); !held_.empty() && held_.front().until <= now;) {
        Conn* conn = held_.front().conn;
        held_.pop_front();
        answer(*conn);
      }
      for (int i = 0; i < n; ++i) {
        void* data = events[i].data.ptr;
        if (data == nullptr) {
          accept_all();
        } else if (data == &wake_) {
          std::uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          answer_held();
        } else {
          on_event(*static_cast<Conn*>(data), loops);
        }
      }
    }
  }

 private:
  void add(int fd, void* data) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = data;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void accept_all() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto* conn = new Conn;
      conn->fd = fd;
      add(fd, conn);
    }
  }
  void close_conn(Conn& conn) {
    ::close(conn.fd);
    // Only a held request is in the queue: an answered one has left it.
    if (conn.state == Conn::State::kHeld)
      std::erase_if(held_, [&](const Held& held) { return held.conn == &conn; });
    delete &conn;
  }
  void answer(Conn& conn) {
    conn.reply = current();
    const std::string field = std::to_string(conn.reply->size());
    (void)::send(conn.fd, field.data(), field.size(), MSG_NOSIGNAL);
    conn.state = Conn::State::kGoAhead;
  }
  void answer_held() {
    std::deque<Held> held;
    held.swap(held_);
    for (const Held& each : held) answer(*each.conn);
  }
  void on_event(Conn& conn, const std::vector<std::unique_ptr<Loop>>& loops) {
    char buffer[65536];
    const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
    if (n < 0) return;
    switch (conn.state) {
      case Conn::State::kRequest:
        if (n == 0) return close_conn(conn);
        if (buffer[0] == 0x00) {
          conn.state = Conn::State::kHeld;
          held_.push_back({&conn, Clock::now() + hold});
          return;
        }
        conn.state = Conn::State::kPost;
        conn.post.assign(buffer + 1, static_cast<std::size_t>(n - 1));
        return;
      case Conn::State::kPost:
        if (n > 0) {
          conn.post.append(buffer, static_cast<std::size_t>(n));
          return;
        }
        {
          std::lock_guard lock(history_mutex);
          auto next = std::make_shared<std::string>(*history);
          if (!next->empty()) *next += '\n';
          *next += conn.post;
          history = std::move(next);
        }
        close_conn(conn);
        for (const auto& loop : loops) loop->release();
        return;
      case Conn::State::kHeld:
        return close_conn(conn);
      case Conn::State::kGoAhead:
        if (n == 1 && buffer[0] == 0x01) {
          (void)::send(conn.fd, conn.reply->data(), conn.reply->size(), MSG_NOSIGNAL);
        }
        return close_conn(conn);
    }
  }

  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  struct Held {
    Conn* conn;
    Clock::time_point until;
  };
  std::deque<Held> held_;  // in the order they came, and so of their ends
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(2U, std::thread::hardware_concurrency()) - 1;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--threads") {
      threads = std::max(1U, static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10)));
    } else if (std::string(argv[i]) == "--hold") {
      hold = std::chrono::milliseconds(std::strtoul(argv[i + 1], nullptr, 10));
    }
  std::vector<std::unique_ptr<Loop>> loops;
  loops.push_back(std::make_unique<Loop>(0));
  for (unsigned i = 1; i < threads; ++i) loops.push_back(std::make_unique<Loop>(loops[0]->port()));
  (void)std::fprintf(stderr, "listening on 127.0.0.1:%u\n", loops[0]->port());
  std::vector<std::thread> running;
  running.reserve(loops.size());
  for (auto& loop : loops) running.emplace_back([&loops, &loop] { loop->run(loops); });
  for (auto& thread : running) thread.join();
}
