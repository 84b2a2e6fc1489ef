// What the benchmarks of server_bench share: the programs under measurement
// and where they run, starting natter-server and natter watchers, posting and
// fetching, and the figures every group reads (latency, CPU, memory, rates).
//
// Thread rules: the paths are set once by main() before any benchmark runs;
// everything else is used on the benchmark's own thread but for Watchers'
// readers, which are its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "support/raw_client.h"

namespace natter::bench::server {

using natter::bench::spawn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string natter_path;
inline std::string server_path;
inline std::string floor_path;  // held_floor, when given
inline std::string load_path;   // natter_load, beside this program unless given
inline std::string work_dir = "/tmp";

inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  (void)natter::bench::reap(pid);
}

// user + system seconds of a live process, all its threads
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

inline double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
  }
  return 0;
}

inline int connect_to(std::uint16_t port, const char* source = nullptr) {
  return natter::bench::connect_loopback(port, {.source = source});
}

inline void post(std::uint16_t port, const std::string& text) {
  testing::RawClient(port).send("\x01" + text);
}

// The whole history text, read by the protocol.
inline std::string fetch(std::uint16_t port) { return testing::full_history(port); }

inline std::size_t count_lines(const std::string& text) {
  return text.empty() ? 0
                      : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A natter-server (or the floor) on a free loopback port, stopped when it
// goes out of scope.
class Server {
 public:
  Server(const std::string& path, std::vector<std::string> args);
  Server(Server&& other) noexcept
      : pid(std::exchange(other.pid, -1)), port(other.port), started_ms(other.started_ms) {}
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (pid > 0) stop(pid);
  }

  pid_t pid = -1;
  std::uint16_t port = 0;
  double started_ms = 0;
};

inline Server::Server(const std::string& path, std::vector<std::string> args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
  std::vector<std::string> argv = {path, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  // NATTER_SERVER_ARGS adds options to every server started, for trying others.
  if (const char* extra = std::getenv("NATTER_SERVER_ARGS"); extra != nullptr) {
    std::string word;
    for (const char* c = extra;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  const auto began = Clock::now();
  pid = spawn(argv, -1, -1, err[1]);
  ::close(err[1]);
  std::string text;
  const std::string marker = "listening on 127.0.0.1:";
  while (text.find(marker) == std::string::npos ||
         text.find('\n', text.find(marker)) == std::string::npos) {
    char buffer[512];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) {
      (void)std::fprintf(stderr, "natter-server did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  started_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  port = static_cast<std::uint16_t>(
      std::strtoul(text.c_str() + text.find(marker) + marker.size(), nullptr, 10));
  // The log goes on into a thread that drains it, so the server never waits.
  std::thread([fd = err[0]] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }).detach();
}

// The benchmarks post at full speed from one address: no post rate.
inline Server start_server(std::vector<std::string> args) {
  args.insert(args.begin(), {"--post-rate", "0"});
  return {server_path, std::move(args)};
}

// natter processes whose screens are pipes read by one thread.
class Watchers {
 public:
  Watchers(std::uint16_t port, std::size_t count) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < count; ++i) add(port);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Watchers() {
    for (const auto& watcher : watchers_) ::kill(watcher.pid, SIGKILL);
    for (const auto& watcher : watchers_) (void)natter::bench::reap(watcher.pid);
    stop_ = true;
    reader_.join();
    for (const auto& watcher : watchers_) {
      ::close(watcher.in);
      ::close(watcher.out);
    }
    ::close(epoll_);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> result;
    result.reserve(watchers_.size());
    for (const auto& watcher : watchers_) result.push_back(watcher.pid);
    return result;
  }
  // From now on, notes when each watcher's screen ends in `line` and the
  // prompt, in seconds from `since`. Called before whatever shows the line.
  void expect(const std::string& line, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    target_ = line + "\n> ";
    since_ = since;
    for (auto& watcher : watchers_) watcher.seen = -1;
  }
  // The seconds each watcher took, once all have shown the line or `limit`
  // has passed (those that did not are left out).
  std::vector<double> wait(std::chrono::milliseconds limit) {
    const auto deadline = since_ + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        const bool all = std::all_of(watchers_.begin(), watchers_.end(),
                                     [](const Watcher& w) { return w.seen >= 0; });
        if (all || Clock::now() > deadline) {
          std::vector<double> result;
          for (const auto& watcher : watchers_)
            if (watcher.seen >= 0) result.push_back(watcher.seen);
          return result;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void add(std::uint16_t port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) std::exit(1);
    Watcher watcher{spawn({natter_path}, in[0], out[1], -1), in[1], out[0], {}};
    ::close(in[0]);
    ::close(out[1]);
    const std::string line = "127.0.0.1:" + std::to_string(port) + "\n";
    (void)!::write(watcher.in, line.data(), line.size());
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(watcher));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watchers_.size() - 1;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, watchers_.back().out, &event);
  }

 private:
  struct Watcher {
    pid_t pid;
    int in;
    int out;
    std::string tail;
    double seen = -1;
  };
  void read_loop() {
    epoll_event events[256];
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 256, 20);
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        Watcher& watcher = watchers_[events[i].data.u64];
        for (;;) {
          const ssize_t got = ::read(watcher.out, buffer.data(), buffer.size());
          if (got <= 0) break;
          watcher.tail.append(buffer.data(), static_cast<std::size_t>(got));
          if (watcher.tail.size() > 256) watcher.tail.erase(0, watcher.tail.size() - 256);
        }
        if (watcher.seen < 0 && !target_.empty() && watcher.tail.ends_with(target_))
          watcher.seen = std::chrono::duration<double>(now - since_).count();
      }
    }
  }

  int epoll_ = -1;
  std::vector<Watcher> watchers_;
  std::mutex mutex_;
  std::string target_;
  Clock::time_point since_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

struct Latency {
  double p50_ms = -1;
  double p99_ms = -1;
  std::size_t missed = 0;
};

// Posts marked lines one at a time, after a pause longer than the quiet period,
// and times each until it is on every watcher's screen.
// Watchers spread over `watch_ports`, posts to `post_port`.
inline Latency post_to_screen_on(std::uint16_t post_port,
                                 const std::vector<std::uint16_t>& watch_ports,
                                 std::size_t watchers, int posts) {
  Watchers screens(watch_ports.front(), 0);
  for (std::size_t i = 0; i < watchers; ++i) screens.add(watch_ports[i % watch_ports.size()]);
  // Every watcher's first view, then the chat is quiet.
  screens.expect("warm up", Clock::now());
  post(post_port, "warm up");
  (void)screens.wait(30s);
  std::vector<double> all;
  Latency result;
  for (int i = 0; i < posts; ++i) {
    std::this_thread::sleep_for(60ms);
    const std::string line = "latency mark " + std::to_string(i);
    screens.expect(line, Clock::now());
    post(post_port, line);
    const auto seen = screens.wait(5s);
    result.missed += watchers - seen.size();
    for (double s : seen) all.push_back(s * 1e3);
  }
  result.p50_ms = percentile(all, 0.50);
  result.p99_ms = percentile(all, 0.99);
  return result;
}

inline Latency post_to_screen(const Server& server, std::size_t watchers, int posts) {
  return post_to_screen_on(server.port, {server.port}, watchers, posts);
}

// natter-server's post-to-screen latency and the floor's, for 64 and `many`
// watchers, one after the other in the same run.
struct FloorLatency {
  Latency near[2], far[2];
};
inline FloorLatency against_floor(std::size_t many) {
  FloorLatency result;
  for (int mode = 0; mode < 2; ++mode) {
    const auto start = [&] { return mode == 0 ? start_server({}) : Server(floor_path, {}); };
    result.near[mode] = post_to_screen(start(), 64, 40);
    result.far[mode] = post_to_screen(start(), many, 15);
  }
  return result;
}

inline double idle_cpu(Server& server, std::size_t watchers, double seconds) {
  Watchers screens(server.port, watchers);
  screens.expect("idle from now on", Clock::now());
  post(server.port, "idle from now on");
  (void)screens.wait(30s);
  std::this_thread::sleep_for(500ms);
  std::vector<pid_t> pids = screens.pids();
  pids.push_back(server.pid);
  double before = 0;
  for (pid_t pid : pids) before += cpu_seconds(pid);
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double after = 0;
  for (pid_t pid : pids) after += cpu_seconds(pid);
  return (after - before) / std::chrono::duration<double>(Clock::now() - began).count();
}

// The time until a new natter's screen shows the history it joins.
inline double first_view(Server& server) {
  post(server.port, "joined late");
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(400ms);  // the chat has been quiet a while
    const auto began = Clock::now();
    Watchers one(server.port, 0);
    one.expect("joined late", began);
    one.add(server.port);
    const auto seen = one.wait(10s);
    if (!seen.empty()) times.push_back(seen.front() * 1e3);
  }
  return percentile(times, 1.0);
}

inline double parked_memory(Server& server) {
  for (int i = 0; i < 1000; ++i)
    post(server.port, "line " + std::to_string(i) + " of the history to keep");
  while (count_lines(fetch(server.port)) < 1000) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  std::vector<int> parked;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(server.port);
    if (fd < 0) continue;
    (void)::send(fd, "", 1, MSG_NOSIGNAL);
    parked.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  const double mib = status_mib(server.pid, "VmRSS:");
  for (int fd : parked) ::close(fd);
  return mib;
}

// `posters` natter processes each pipe `lines` lines; posts stored per second,
// counted in the history at the end.
inline double post_rate_on(const std::vector<std::uint16_t>& ports, int posters, int lines) {
  const std::uint16_t count_port = ports.front();
  const std::size_t before = count_lines(fetch(count_port));
  std::vector<std::string> paths;
  for (std::uint16_t port : ports) {
    paths.push_back(work_dir + "/natter-bench-posts-" + std::to_string(port) + ".txt");
    std::ofstream file(paths.back());
    file << "127.0.0.1:" << port << "\n";
    for (int i = 0; i < lines; ++i) file << "a short chat line of about forty bytes, " << i << "\n";
  }
  const auto began = Clock::now();
  std::vector<pid_t> pids;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int p = 0; p < posters; ++p) {
    const int in =
        ::open(paths[static_cast<std::size_t>(p) % paths.size()].c_str(), O_RDONLY | O_CLOEXEC);
    pids.push_back(spawn({natter_path}, in, null, null));
    ::close(in);
  }
  ::close(null);
  for (pid_t pid : pids) (void)natter::bench::reap(pid);
  const std::size_t wanted =
      before + static_cast<std::size_t>(posters) * static_cast<std::size_t>(lines);
  std::size_t stored = 0;
  const auto deadline = Clock::now() + 20s;
  while ((stored = count_lines(fetch(count_port))) < wanted && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (const std::string& path : paths) ::unlink(path.c_str());
  if (stored < wanted)
    std::printf("<!-- %zu of %zu posts stored -->\n", stored - before, wanted - before);
  return static_cast<double>(stored - before) / seconds;
}

inline double post_rate(Server& server, int posters, int lines) {
  return post_rate_on({server.port}, posters, lines);
}

// The same number of posts by bare connect, send and close loops, one thread a
// poster, against the same server: what it can take from that many senders.
inline double floor_post_rate(Server& server, int posters, int lines) {
  const std::size_t before = count_lines(fetch(server.port));
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(posters));
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < lines; ++i)
        post(server.port, "a bare post " + std::to_string(p) + " " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::size_t wanted =
      before + static_cast<std::size_t>(posters) * static_cast<std::size_t>(lines);
  std::size_t stored = 0;
  const auto deadline = Clock::now() + 20s;
  while ((stored = count_lines(fetch(server.port))) < wanted && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return static_cast<double>(stored - before) /
         std::chrono::duration<double>(Clock::now() - began).count();
}

// A probe's history requests while one address holds 4000 stalled posts, each
// replaced as soon as the server drops it.
inline Latency probe_under_attack(Server& server) {
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    std::vector<int> held;
    while (!done) {
      for (auto it = held.begin(); it != held.end();) {
        char byte;
        const ssize_t n = ::recv(*it, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(*it);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      while (held.size() < 4000 && !done) {
        const int fd = connect_to(server.port, "127.0.0.2");
        if (fd < 0) break;
        (void)::send(fd, "\x01", 1, MSG_NOSIGNAL);
        held.push_back(fd);
      }
      std::this_thread::sleep_for(5ms);
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(1s);
  std::vector<double> times;
  for (int i = 0; i < 500; ++i) {
    const auto began = Clock::now();
    const std::string text = fetch(server.port);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  attacker.join();
  return {percentile(times, 0.5), percentile(times, 0.99), 0};
}

inline void print_latency(const std::string& what, const Latency& a, const Latency& b,
                          const char* goal) {
  std::printf("| %s | %.2f / %.2f ms%s | %.2f / %.2f ms%s | %s |\n", what.c_str(), a.p50_ms,
              a.p99_ms, a.missed != 0 ? " (some missed)" : "", b.p50_ms, b.p99_ms,
              b.missed != 0 ? " (some missed)" : "", goal);
  (void)std::fflush(stdout);
}

// --- The benchmarks ---------------------------------------------------------

struct Run {
  double seconds = 10;      // each idle-CPU window
  std::size_t many = 1000;  // the large number of watchers
  int rounds = 3;           // of benchmarks that take turns
  int posts = 10;           // a scale cell's posts, five times more every 100 ms
  // Seconds of the scale benchmark's idle runs: two holds. The one post
  // brings every watcher back at once, so they come back together after each
  // hold, and a window of whole holds counts what an idle server pays.
  int idle = 14;
  std::string plot = "scale.svg";
};

inline const std::vector<std::string> kHoldZero = {"--hold",
                                                   "0"};  // every request answered at once
inline const std::vector<std::string> kKeepAll = {"--keep-lines", "1000000"};

inline std::vector<std::string> with(std::vector<std::string> args,
                                     const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

inline std::string watchers_name(std::size_t many) {
  return "post to screen, " + std::to_string(many) + " watchers, p50 / p99";
}

// What natter_load measured of one server, and what the server cost meanwhile.
struct LoadRun {
  std::map<std::string, double> value;  // natter_load's name=value pairs
  std::vector<double> per_post;         // ms: the latest of its watchers, for each post
  double cores = 0;
  double rss_mib = 0;  // peak
};
// natter_load against `server`. `addresses` 0: one for each 8 watchers, at
// least 64. `as_login`: the generator runs as that user (through setpriv), so
// that the server counts its natters as one login whatever their addresses.
LoadRun run_load(const Server& server, std::size_t watchers, int gap, int post_every, int posts,
                 int idle, std::size_t addresses = 0, const std::string& as_login = {});
// natter_load started with `args` after its path; its output is read by
// read_load().
struct LoadProcess {
  pid_t pid;
  int out;
};
LoadProcess start_load(const std::vector<std::string>& args);
LoadRun read_load(LoadProcess load);
// Rounds' figures: "min / median / max", and the median alone.
std::string spread(std::vector<double> values);
double median(std::vector<double> values);
// The most watchers this machine's descriptor limit lets the generator and a
// server each hold, with room for what else they keep open.
std::size_t most_watchers();
// An SVG of the last watcher's p50 against the watchers, one line for each
// of two setups.
void write_plot(const std::string& path, const std::vector<double>& watchers,
                const std::vector<double> (&latency)[2], const std::array<std::string, 2>& names,
                const std::string& x_label);

// The benchmarks, one function each, grouped by file.
void holds(const Run& run);
void floor(const Run& run);
void latency(const Run& run);
void idle(const Run& run);
void posters(const Run& run);
void attack(const Run& run);
void redis(const Run& run);
void replicas(const Run& run);
void history_file(const Run& run);
void history_bound(const Run& run);
void per_sender(const Run& run);
void scale(const Run& run);
void scale_out(const Run& run);
void lookup(const Run& run);

}  // namespace natter::bench::server
