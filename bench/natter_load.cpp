// A load generator that replays natter's history cycle for many watchers at
// once: connect, 0x00, one read of the size field, 0x01, the text (as many
// bytes as the field says, and one more for each NUL it begins with), close,
// connect again (at once, or after a gap that stands in for a network
// path). Watchers come from many 127.0.0.x addresses (IP_BIND_ADDRESS_NO_PORT,
// so that each address has its own ports), a few epoll threads share them, and
// one poster posts numbered lines. A reply counts as seen half a gap after it
// arrived, as it would over a path whose round trip is the gap.
//
// Usage: natter_load --port P --watchers N [--addresses A] [--gap MS]
//                    [--post-every MS] [--posts K] [--idle S] [--threads T]
//                    [--cpu-of PID] [--run ID] [--post-to P,P,...]
//                    [--watch-only 1] [--first-address H]
// Prints one line of "name=value" pairs: the time until the last watcher had
// each post (p50, p99), every watcher-post pair (p50, p99, and how many came
// later than the gap plus 100 ms), the worst watcher's p99, connections per
// watcher per second (conn_per_watcher_s: from the start, over the seconds
// of posting, as it always was; steady_conn_per_watcher_s: only those made
// from the first post on, without the start's rush and each new watcher's
// first exchanges), connects that took over a second, and posts missed.
// With --idle S it posts nothing for S seconds and counts connections, and
// with --cpu-of the cores process PID used meanwhile (idle_cores).
//
// Several generators can watch one chat together (servers that share a
// history, or floors that are each sent every post), beyond what one
// process's descriptors allow: they share --run, one posts (to each port
// of --post-to, by default --port) and the others --watch-only. Each post
// carries its send time (the monotonic clock, which is the machine's), so
// every generator times it; each prints per_post, the latest of its
// watchers for each post, and the last watcher over them all is the latest
// of those. A watch-only generator stops once its watchers have seen the
// last post, or 30 s after it could have come. --first-address picks the
// first of its 127.0.0.x addresses (default 2), so that generators can
// watch from addresses apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  std::uint16_t port = 0;
  int watchers = 64;
  int addresses = 64;
  int gap_ms = 0;
  int post_every_ms = 1000;
  int posts = 15;
  int idle_s = 0;
  int threads = 0;  // 0: one for each 125 watchers, 4 to 8
  int cpu_of = 0;   // a process whose cores to count while idle
  std::string run;  // the posts' run id: this process's by default
  std::vector<std::uint16_t> post_to;
  bool watch_only = false;
  int first_address = 2;
};

std::atomic<bool> stopping{false};
std::vector<std::atomic<std::int64_t>> post_sent;  // ns since the clock's epoch, 0 until sent

// The CPU seconds a process has used, user and system, or 0.
double cpu_seconds(int pid) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  (void)std::fclose(file);
  char* at = std::strrchr(text, ')');
  if (n == 0 || at == nullptr) return 0;
  // After the name: the state (field 3), then fields 4 to 13, then utime
  // and stime.
  char* field = at + 2;
  for (int skip = 0; skip < 11 && field != nullptr; ++skip) {
    field = std::strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  if (field == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long user = std::strtoull(field, &end, 10);
  const unsigned long long system = std::strtoull(end, nullptr, 10);
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// This run's posts are "load <pid> <number>", so that a history that earlier
// runs left counts for nothing.
std::string post_prefix;

// The number of the last line, if it is one of this run's posts, or -1. Its
// send time, which the line carries, is taken as the post's if none is
// known yet (another generator sent it).
int last_post(const std::string& text) {
  const auto start = text.rfind('\n');
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  if (text.compare(from, post_prefix.size(), post_prefix) != 0) return -1;
  char* end = nullptr;
  const long number = std::strtol(text.c_str() + from + post_prefix.size(), &end, 10);
  const long long sent = std::strtoll(end, nullptr, 10);
  if (number >= 0 && static_cast<std::size_t>(number) < post_sent.size() && sent > 0) {
    std::int64_t none = 0;
    (void)post_sent[static_cast<std::size_t>(number)].compare_exchange_strong(none, sent);
  }
  return static_cast<int>(number);
}

sockaddr_in loopback(int host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(0x7f000000U | static_cast<std::uint32_t>(host));
  return address;
}

struct Watcher {
  int index = 0;
  int fd = -1;
  enum class Step { kConnecting, kSize, kText } step = Step::kConnecting;
  std::string text;
  std::size_t wanted = 0;  // the size field's count; the catch-up bytes come on top
  std::int64_t connect_started = 0;
  int seen = -1;  // the last post this watcher was shown
};

class Shard {
 public:
  Shard(const Settings& settings, std::vector<int> indices)
      : settings_(settings), epoll_(::epoll_create1(EPOLL_CLOEXEC)), random_(indices.size()) {
    watchers_.resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) watchers_[i].index = indices[i];
    per_post_.assign(static_cast<std::size_t>(settings.posts), 0);
  }
  void run() {
    for (auto& watcher : watchers_) connect(watcher);
    epoll_event events[512];
    while (!stopping.load(std::memory_order_relaxed)) {
      int wait = 50;
      const std::int64_t now = now_ns();
      while (!timers_.empty() && timers_.top().first <= now) {
        Watcher* watcher = timers_.top().second;
        timers_.pop();
        connect(*watcher);
      }
      if (!timers_.empty())
        wait = static_cast<int>(
            std::clamp<std::int64_t>((timers_.top().first - now) / 1000000, 0, 50));
      const int n = ::epoll_wait(epoll_, events, 512, wait);
      for (int i = 0; i < n; ++i) on_event(*static_cast<Watcher*>(events[i].data.ptr));
    }
    for (auto& watcher : watchers_)
      if (watcher.fd >= 0) ::close(watcher.fd);
  }

  std::vector<float> pairs;                   // ms, every watcher-post pair
  std::vector<float> worst_per_watcher;       // each watcher's p99
  std::vector<float> per_post_;               // ms, the latest watcher of this shard, per post
  std::atomic<std::uint64_t> connections{0};  // read by the main thread meanwhile
  std::uint64_t slow_connects = 0;
  std::uint64_t missed = 0;
  static inline std::atomic<int> seen_last{0};  // watchers that have seen the last post

  void finish() {
    for (auto& watcher : watchers_) {
      missed += static_cast<std::uint64_t>(std::max(0, settings_.posts - 1 - watcher.seen));
      auto& own = own_[watcher.index];
      if (own.empty()) continue;
      std::sort(own.begin(), own.end());
      worst_per_watcher.push_back(own[std::min(own.size() - 1, own.size() * 99 / 100)]);
    }
  }

 private:
  void connect(Watcher& watcher) {
    watcher.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (watcher.fd < 0) return later(watcher, 100);
    const int one = 1;
    ::setsockopt(watcher.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in source =
        loopback(settings_.first_address + watcher.index % settings_.addresses, 0);
    (void)::bind(watcher.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    const sockaddr_in target = loopback(1, settings_.port);
    watcher.connect_started = now_ns();
    watcher.step = Watcher::Step::kConnecting;
    watcher.text.clear();
    connections.fetch_add(1, std::memory_order_relaxed);
    if (::connect(watcher.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      ::close(watcher.fd);
      watcher.fd = -1;
      return later(watcher, 100);
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.ptr = &watcher;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, watcher.fd, &event);
  }
  void later(Watcher& watcher, int ms) { timers_.emplace(now_ns() + ms * 1000000LL, &watcher); }
  void again(Watcher& watcher) {
    ::close(watcher.fd);
    watcher.fd = -1;
    if (settings_.gap_ms == 0) return connect(watcher);
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    later(watcher, static_cast<int>(settings_.gap_ms * spread(random_)));
  }
  void on_event(Watcher& watcher) {
    char buffer[65536];
    switch (watcher.step) {
      case Watcher::Step::kConnecting: {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(watcher.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          ::close(watcher.fd);
          watcher.fd = -1;
          return later(watcher, 100);
        }
        if (now_ns() - watcher.connect_started > 1000000000LL) ++slow_connects;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &watcher;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, watcher.fd, &event);
        const char request = 0x00;
        (void)::send(watcher.fd, &request, 1, MSG_NOSIGNAL);
        watcher.step = Watcher::Step::kSize;
        return;
      }
      case Watcher::Step::kSize: {
        const ssize_t n = ::recv(watcher.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return again(watcher);
        watcher.wanted = 0;
        for (ssize_t i = 0; i < n; ++i)
          if (buffer[i] >= '0' && buffer[i] <= '9')
            watcher.wanted = watcher.wanted * 10 + static_cast<std::size_t>(buffer[i] - '0');
        const char go_ahead = 0x01;
        (void)::send(watcher.fd, &go_ahead, 1, MSG_NOSIGNAL);
        watcher.step = Watcher::Step::kText;
        return;
      }
      case Watcher::Step::kText: {
        // Like natter, it reads what the size field promised and closes: it
        // never waits for the server's end of the stream.
        for (;;) {
          const ssize_t n = ::recv(watcher.fd, buffer, sizeof buffer, 0);
          if (n < 0 && errno == EAGAIN) return;
          if (n <= 0) break;
          watcher.text.append(buffer, static_cast<std::size_t>(n));
          const std::size_t shown = std::min(watcher.wanted, watcher.text.size());
          const std::size_t nuls = static_cast<std::size_t>(
              std::find_if(watcher.text.begin(), watcher.text.begin() + static_cast<long>(shown),
                           [](char c) { return c != '\0'; }) -
              watcher.text.begin());
          if (watcher.text.size() >= watcher.wanted + nuls) break;
        }
        while (!watcher.text.empty() && watcher.text.back() == '\0') watcher.text.pop_back();
        seen(watcher, last_post(watcher.text));
        return again(watcher);
      }
    }
  }
  void seen(Watcher& watcher, int post) {
    if (post <= watcher.seen) return;
    if (post >= settings_.posts - 1) seen_last.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t at = now_ns() + settings_.gap_ms * 500000LL;
    for (int p = watcher.seen + 1; p <= post && p < settings_.posts; ++p) {
      const std::int64_t sent = post_sent[static_cast<std::size_t>(p)].load();
      if (sent == 0) continue;
      const auto ms = static_cast<float>(static_cast<double>(at - sent) / 1e6);
      pairs.push_back(ms);
      own_[watcher.index].push_back(ms);
      per_post_[static_cast<std::size_t>(p)] = std::max(per_post_[static_cast<std::size_t>(p)], ms);
    }
    watcher.seen = post;
  }

  const Settings& settings_;
  int epoll_;
  std::vector<Watcher> watchers_;
  std::priority_queue<std::pair<std::int64_t, Watcher*>,
                      std::vector<std::pair<std::int64_t, Watcher*>>, std::greater<>>
      timers_;
  std::mt19937 random_;

 public:
  std::vector<std::vector<float>> own_;
};

void post(std::uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in source = loopback(1, 0);
  (void)::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
  const sockaddr_in target = loopback(1, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    std::string request(1, '\x01');
    request += line;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

float percentile(std::vector<float> values, int p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
    if (flag == "--run") {
      settings.run = argv[i + 1];
    } else if (flag == "--post-to") {
      for (const char* at = argv[i + 1]; *at != '\0';) {
        char* end = nullptr;
        settings.post_to.push_back(static_cast<std::uint16_t>(std::strtol(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != '\0') break;
      }
    } else if (flag == "--watch-only") {
      settings.watch_only = value != 0;
    } else if (flag == "--first-address") {
      settings.first_address = std::clamp(value, 2, 254);
    } else if (flag == "--port")
      settings.port = static_cast<std::uint16_t>(value);
    else if (flag == "--watchers")
      settings.watchers = std::max(1, value);
    else if (flag == "--addresses")
      settings.addresses = std::clamp(value, 1, 250);
    else if (flag == "--gap")
      settings.gap_ms = std::max(0, value);
    else if (flag == "--post-every")
      settings.post_every_ms = std::max(1, value);
    else if (flag == "--posts")
      settings.posts = std::max(1, value);
    else if (flag == "--idle")
      settings.idle_s = std::max(0, value);
    else if (flag == "--threads")
      settings.threads = std::max(1, value);
    else if (flag == "--cpu-of")
      settings.cpu_of = std::max(0, value);
    else {
      (void)std::fprintf(stderr, "natter_load: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  settings.addresses = std::min(settings.addresses, 255 - settings.first_address);
  if (settings.post_to.empty()) settings.post_to.push_back(settings.port);
  if (settings.port == 0) {
    (void)std::fprintf(stderr, "natter_load: needs --port\n");
    return 2;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  post_prefix = "load " + (settings.run.empty() ? std::to_string(::getpid()) : settings.run) + " ";
  if (settings.idle_s != 0) settings.posts = 1;  // one post, so that all have seen something
  // A release of N held requests is N whole cycles at once, and with too
  // few threads the generator, not the server, is what the last watcher
  // waits for: with four, 1,000 watchers took 20 ms (eight: 14 ms) and
  // 10,000 twice as long as with eight.
  if (settings.threads == 0) settings.threads = std::clamp(settings.watchers / 125, 4, 8);
  post_sent = std::vector<std::atomic<std::int64_t>>(static_cast<std::size_t>(settings.posts));

  std::vector<std::unique_ptr<Shard>> shards;
  for (int t = 0; t < settings.threads; ++t) {
    std::vector<int> indices;
    for (int i = t; i < settings.watchers; i += settings.threads) indices.push_back(i);
    shards.push_back(std::make_unique<Shard>(settings, indices));
    shards.back()->own_.resize(static_cast<std::size_t>(settings.watchers));
  }
  std::vector<std::thread> threads;
  threads.reserve(shards.size());
  for (auto& shard : shards) threads.emplace_back([&shard] { shard->run(); });

  // Every watcher in its cycle, and the start's rush over, before the first
  // post.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 + settings.watchers / 5));
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0.6, 1.4);
  const auto began = Clock::now();
  std::uint64_t connections_before = 0;
  double cpu_before = 0;
  double cpu_after = 0;
  std::uint64_t connections_at_first_post = 0;
  for (auto& shard : shards) connections_at_first_post += shard->connections.load();
  if (settings.watch_only) {
    // The poster's schedule at most: its start, its posts, and time to spare.
    const auto deadline = Clock::now() + std::chrono::milliseconds(30000) +
                          std::chrono::milliseconds(static_cast<long>(settings.posts) *
                                                    settings.post_every_ms * 14 / 10);
    while (Clock::now() < deadline &&
           Shard::seen_last.load(std::memory_order_relaxed) < settings.watchers)
      std::this_thread::sleep_for(20ms);
  }
  for (int p = 0; p < settings.posts && !settings.watch_only; ++p) {
    const std::int64_t sent = now_ns();
    post_sent[static_cast<std::size_t>(p)] = sent;
    std::string line = post_prefix;
    line += std::to_string(p) + " " + std::to_string(sent);
    for (const std::uint16_t port : settings.post_to) post(port, line);
    if (p == 0 && settings.idle_s != 0) {
      std::this_thread::sleep_for(1s);  // all shown it
      for (auto& shard : shards) connections_before += shard->connections;
      cpu_before = settings.cpu_of != 0 ? cpu_seconds(settings.cpu_of) : 0;
      std::this_thread::sleep_for(std::chrono::seconds(settings.idle_s));
      cpu_after = settings.cpu_of != 0 ? cpu_seconds(settings.cpu_of) : 0;
      break;
    }
    const double wait =
        settings.post_every_ms * (settings.post_every_ms >= 1000 ? jitter(random) : 1.0);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(wait * 1000)));
  }
  if (settings.idle_s == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 2 * settings.gap_ms));
  const double seconds = settings.idle_s != 0
                             ? settings.idle_s
                             : std::chrono::duration<double>(Clock::now() - began).count();
  stopping = true;
  for (auto& thread : threads) thread.join();

  std::vector<float> pairs;
  std::vector<float> worst;
  std::vector<float> per_post(static_cast<std::size_t>(settings.posts), 0);
  std::uint64_t connections = 0;
  std::uint64_t slow = 0;
  std::uint64_t missed = 0;
  for (auto& shard : shards) {
    shard->finish();
    pairs.insert(pairs.end(), shard->pairs.begin(), shard->pairs.end());
    worst.insert(worst.end(), shard->worst_per_watcher.begin(), shard->worst_per_watcher.end());
    for (std::size_t p = 0; p < per_post.size(); ++p)
      per_post[p] = std::max(per_post[p], shard->per_post_[p]);
    connections += shard->connections;
    slow += shard->slow_connects;
    missed += shard->missed;
  }
  const std::uint64_t steady = connections - connections_at_first_post;
  if (settings.idle_s != 0) connections -= connections_before;
  const auto late_bound = static_cast<float>(settings.gap_ms + 100);
  const auto late = static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [&](float ms) { return ms > late_bound; }));
  std::printf(
      "last_p50=%.2f last_p99=%.2f pair_p50=%.2f pair_p99=%.2f worst_watcher_p99=%.2f "
      "late=%zu pairs=%zu conn_per_watcher_s=%.2f slow_connects=%llu missed=%llu",
      static_cast<double>(percentile(per_post, 50)), static_cast<double>(percentile(per_post, 99)),
      static_cast<double>(percentile(pairs, 50)), static_cast<double>(percentile(pairs, 99)),
      worst.empty() ? 0.0 : static_cast<double>(*std::max_element(worst.begin(), worst.end())),
      late, pairs.size(), static_cast<double>(connections) / settings.watchers / seconds,
      static_cast<unsigned long long>(slow), static_cast<unsigned long long>(missed));
  if (settings.idle_s != 0 && settings.cpu_of != 0)
    std::printf(" idle_cores=%.3f", (cpu_after - cpu_before) / settings.idle_s);
  std::printf(" steady_conn_per_watcher_s=%.2f seconds=%.3f connections=%llu per_post=",
              static_cast<double>(steady) / settings.watchers / seconds, seconds,
              static_cast<unsigned long long>(connections));
  for (std::size_t p = 0; p < per_post.size(); ++p)
    std::printf("%s%.2f", p == 0 ? "" : ",", static_cast<double>(per_post[p]));
  std::printf("\n");
  return 0;
}
