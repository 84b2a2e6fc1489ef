// The floor for held history requests: the least a server can do for natter
// clients that wait for the next post. One thread a core, each with its own
// SO_REUSEPORT listener and epoll set, so a request is accepted, held and
// answered where it lands. A post appends to one history under a lock and
// wakes every thread, which answers all it holds from that text. No stall
// rules, no limits, no order of posts, and a rough hold (every request held at
// a sweep is answered at the next, a quarter of a second later): it is only fit
// for the latency benchmark, which posts one line at a time.
//
// Usage: held_floor [--threads N] [--hold MS]. Prints "listening on 127.0.0.1:PORT" on
// standard error, as natter-server does.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Text = std::shared_ptr<const std::string>;
std::chrono::milliseconds hold{240};  // --hold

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
    auto sweep = std::chrono::steady_clock::now();
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, 250);
      if (const auto now = std::chrono::steady_clock::now(); now - sweep > hold) {
        sweep = now;
        std::vector<Conn*> ended;
        ended.swap(sweeping_);
        for (Conn* conn : ended)
          if (conn->state == Conn::State::kHeld) answer(*conn);
        // Answered at the sweep: out of the held list, all at once.
        std::erase_if(held_, [](const Conn* conn) { return conn->state != Conn::State::kHeld; });
        sweeping_ = held_;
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
    // Only a held request is in the lists: an answered one has left them.
    if (conn.state == Conn::State::kHeld) {
      held_.erase(std::remove(held_.begin(), held_.end(), &conn), held_.end());
      sweeping_.erase(std::remove(sweeping_.begin(), sweeping_.end(), &conn), sweeping_.end());
    }
    delete &conn;
  }
  void answer(Conn& conn) {
    conn.reply = current();
    const std::string field = std::to_string(conn.reply->size());
    (void)::send(conn.fd, field.data(), field.size(), MSG_NOSIGNAL);
    conn.state = Conn::State::kGoAhead;
  }
  void answer_held() {
    std::vector<Conn*> held;
    held.swap(held_);
    sweeping_.clear();
    for (Conn* conn : held) answer(*conn);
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
          held_.push_back(&conn);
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
  std::vector<Conn*> held_;
  std::vector<Conn*> sweeping_;  // held at the last sweep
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
