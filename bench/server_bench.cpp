// Measures the real natter-server with real natter clients on loopback: the
// cost of idle clients, post-to-screen latency, first views, memory with many
// held requests, post rates, a probe under a lockout attack, and the history
// file against memory. Watchers are natter processes whose standard output is
// a pipe read here; every figure comes from one run, side by side.
//
// Usage: server_bench NATTER NATTER_SERVER [--seconds S] [--watchers N] [--work DIR]
//                     [--floor HELD_FLOOR] [--benchmarks NAME,...]
// Each benchmark is one named function in the table at the end (leveldb's
// db_bench is the model); --benchmarks picks them, in order. With --floor,
// post-to-screen latency is also measured against held_floor, a bare server
// that does nothing but hold and answer, as the least that any server could
// cost the same natter clients on this machine.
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
#include "server/net/sender.h"

namespace {

using natter::bench::spawn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// main fills these paths from the command line before the first benchmark starts, and the
// benchmarks just read them afterwards, so they need no lock.
std::string natter_path;
std::string server_path;
std::string floor_path;  // held_floor, when given
std::string load_path;   // natter_load, beside this program unless given
// The post files and the 1 GiB history file go here. The Redis folders do not: they are made under
// the system's temporary directory.
std::string work_dir = "/tmp";

// Sends SIGTERM, which a process can catch, so a server may still run its own shutdown. The
// watchers, whose state does not matter at the end, get SIGKILL in ~Watchers instead.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  (void)natter::bench::reap(pid);
}

// user + system seconds of a live process, all its threads
double cpu_seconds(pid_t pid) {
  // Gives 0 when the file cannot be read or is too short, so a process that has already gone adds
  // nothing to a sum. Callers therefore read the figure while the process is still alive.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in brackets, which may itself hold blanks or brackets.
  // Splitting starts after the last ')' so that such a name cannot shift the fields.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the bracket and the blank behind it, so fields[0] is the state, which is field 3 of the
  // whole line. Field n is then at index n - 3: user time, field 14, is fields[11] and system
  // time, field 15, is fields[12].
  std::size_t at = close + 2;
  while (at < text.size()) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The kernel counts in clock ticks. With 100 ticks a second, 250 user and 50 system ticks give 3
  // seconds, and differences smaller than 0.01 s cannot be seen, so windows should be long.
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

// Reads one size from /proc/PID/status, where they stand in kB, and returns MiB. `key` must be the
// start of the line including its colon, as in "VmRSS:", since the number is parsed right behind
// it. An absent key or a process that has gone gives 0.
double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
  }
  return 0;
}

int connect_to(std::uint16_t port, const char* source = nullptr) {
  return natter::bench::connect_loopback(port, {.source = source});
}

// Sends one post: a byte of value 1, then the text, whose end is marked by closing the connection.
// No answer is read, so the post may not be stored yet when this returns; callers that count posts
// poll fetch() until the lines are there. A failed connection drops the post silently, and it
// shows up later as a missed watcher or a short count.
void post(std::uint16_t port, const std::string& text) {
  const int fd = connect_to(port);
  if (fd < 0) return;
  const std::string bytes = "\x01" + text;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// The whole history text, read by the protocol.
std::string fetch(std::uint16_t port) {
  // The exchange has four steps: a zero byte asks, the server answers with the size in decimal, a
  // byte of value 1 asks for the rest, and then that many bytes of text follow. A failed
  // connection gives an empty text, just as an empty history does.
  const int fd = connect_to(port);
  if (fd < 0) return {};
  (void)::send(fd, "", 1, MSG_NOSIGNAL);
  // One byte longer than what recv() may fill, so the digits are zero-terminated for strtoull()
  // even when all ten bytes arrive.
  char field[11] = {};
  if (::recv(fd, field, 10, 0) <= 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, "\x01", 1, MSG_NOSIGNAL);
  const std::size_t size = std::strtoull(field, nullptr, 10);
  std::string text(size, '\0');
  std::size_t got = 0;
  // TCP may deliver the text in pieces, so this reads on until the announced size is reached. If
  // the connection ends early, the resize below cuts the text to what did arrive.
  while (got < size) {
    const ssize_t n = ::recv(fd, text.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// Newlines stand between the lines and not after the last one, hence the + 1: "a\nb" has one
// newline and two lines. The empty text needs its own case, or it would count as one line.
std::size_t count_lines(const std::string& text) {
  return text.empty() ? 0
                      : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A natter-server (or the floor) on a free loopback port, stopped when it
// goes out of scope.
class Server {
 public:
  // Returns once the server has logged the port it listens on, so a caller can connect straight
  // away. When the server does not get that far, the whole bench exits with the log on stderr.
  Server(const std::string& path, std::vector<std::string> args);
  // The moved-from object is left with pid -1, so its destructor stops nothing and just one object
  // owns the process. This is what lets Servers be pushed into a vector.
  Server(Server&& other) noexcept
      : pid(std::exchange(other.pid, -1)), port(other.port), started_ms(other.started_ms) {}
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    // The test matters beyond moved-from objects: kill() with pid -1 would signal every process
    // this user may signal.
    if (pid > 0) stop(pid);
  }

  pid_t pid = -1;
  std::uint16_t port = 0;
  // Milliseconds from just before the spawn until the listening line was read; history_file()
  // reports it as the start-up time.
  double started_ms = 0;
};

Server::Server(const std::string& path, std::vector<std::string> args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
  // Port 0 makes the system pick a free port, which is then read from the log. Several servers can
  // thus run side by side without agreeing on ports.
  std::vector<std::string> argv = {path, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  // NATTER_SERVER_ARGS adds options to every server started, for trying others.
  if (const char* extra = std::getenv("NATTER_SERVER_ARGS"); extra != nullptr) {
    std::string word;
    // Splits at blanks by hand. The terminating zero counts as a separator too, so the last word
    // is pushed before the loop ends, and repeated blanks produce no empty arguments.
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
  // The log comes through standard error. This process closes its own copy of the write end
  // straight after, since otherwise a server that died at once would leave the read() below
  // waiting for ever instead of returning 0.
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
    // Discards the rest of the log. The thread has its own copy of the descriptor and does not
    // touch the Server object, which may be moved or destroyed meanwhile; it ends when the
    // server's exit closes the pipe.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }).detach();
}

// The benchmarks post at full speed from one address: no post rate.
Server start_server(std::vector<std::string> args) {
  // Put before the caller's options. The floor is built through Server directly and does not get
  // this option.
  args.insert(args.begin(), {"--post-rate", "0"});
  return {server_path, std::move(args)};
}

// natter processes whose screens are pipes read by one thread.
class Watchers {
 public:
  // A count of 0 is useful: the reader thread is then already running when add() starts the first
  // natter, as first_view() needs. The thread starts last, after the epoll descriptor that it
  // waits on has been made.
  Watchers(std::uint16_t port, std::size_t count) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < count; ++i) add(port);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Watchers() {
    // All are killed before the first is reaped, so that they exit side by side instead of one
    // after another.
    for (const auto& watcher : watchers_) ::kill(watcher.pid, SIGKILL);
    for (const auto& watcher : watchers_) (void)natter::bench::reap(watcher.pid);
    stop_ = true;
    // The reader must be gone before the descriptors are closed, or it could read from a closed
    // one. It notices stop_ within about 20 ms, the timeout of its epoll_wait().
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
    // Target, start time and marks change under one lock, so the reader cannot measure the new
    // line from the old start or keep a mark that belongs to the line before.
    std::lock_guard lock(mutex_);
    // The prompt is part of the target, so a screen counts once the line is the last thing shown
    // and natter is ready for input again. The newline also keeps "latency mark 1" from matching a
    // screen that ends in "latency mark 11".
    target_ = line + "\n> ";
    since_ = since;
    for (auto& watcher : watchers_) watcher.seen = -1;
  }
  // The seconds each watcher took, once all have shown the line or `limit`
  // has passed (those that did not are left out).
  std::vector<double> wait(std::chrono::milliseconds limit) {
    // Counted from the time given to expect(), not from this call, so time spent posting in
    // between uses up part of the limit.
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
      // The 1 ms steps delay just the return of this call. The times themselves are taken by the
      // reader thread, so polling does not make them coarser.
      std::this_thread::sleep_for(1ms);
    }
  }

  // Starts one natter with pipes for its input and output and types the server's address as its
  // first line. May be called while the reader thread runs. Failing to make the pipes ends the
  // bench, since a run with fewer watchers would not be comparable.
  void add(std::uint16_t port) {
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of processes started later, which would otherwise hold a
    // watcher's pipes open. The output pipe is non-blocking because read_loop() reads until
    // nothing is left, and a blocking read would then hang on one watcher.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) std::exit(1);
    // The child gets the read end of `in` and the write end of `out`; the opposite ends stay here
    // until ~Watchers. Keeping in[1] open means that natter sees no end of its input while it
    // watches.
    Watcher watcher{spawn({natter_path}, in[0], out[1], -1), in[1], out[0], {}};
    ::close(in[0]);
    ::close(out[1]);
    const std::string line = "127.0.0.1:" + std::to_string(port) + "\n";
    (void)!::write(watcher.in, line.data(), line.size());
    // Taken before the vector grows and held until the descriptor is registered. The reader may
    // get the event at once but must wait for the lock, and by then the entry is complete.
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(watcher));
    epoll_event event{};
    event.events = EPOLLIN;
    // An index, not a pointer: push_back() may move the Watcher objects, which would leave earlier
    // pointers dangling. Entries are not removed while the reader runs, so an index stays right.
    event.data.u64 = watchers_.size() - 1;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, watchers_.back().out, &event);
  }

 private:
  struct Watcher {
    pid_t pid;
    int in;
    int out;
    // The last 256 bytes of output at most, enough to compare the end of the screen. A target, the
    // line with its newline and prompt, must fit into that length to be found.
    std::string tail;
    // Seconds from since_ until the target was first on the screen; -1 while it has not been. The
    // default keeps a watcher that add() has just made in the waiting state.
    double seen = -1;
  };
  void read_loop() {
    epoll_event events[256];
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      // The timeout of 20 ms is there so that stop_ is looked at even when no screen changes.
      const int n = ::epoll_wait(epoll_, events, 256, 20);
      // Taken before the lock, so waiting for expect() or wait() to release it does not add to the
      // latency. All screens handled in one round share this time, and work on the first of them
      // does not count against the last.
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        Watcher& watcher = watchers_[events[i].data.u64];
        // Empties the pipe before the comparison. A screen may arrive in several pieces, and what
        // counts is how it ends after the last piece read.
        for (;;) {
          const ssize_t got = ::read(watcher.out, buffer.data(), buffer.size());
          if (got <= 0) break;
          watcher.tail.append(buffer.data(), static_cast<std::size_t>(got));
          if (watcher.tail.size() > 256) watcher.tail.erase(0, watcher.tail.size() - 256);
        }
        // A mark is set once per target: after that, seen is no longer negative, and later output
        // cannot replace the first time. The empty target of a new Watchers is skipped because any
        // text ends with it.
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

// Nearest-rank percentile; `values` is a copy because it gets sorted. The index is p times (n -
// 1), rounded: of 500 values the p99 is index 494, from 0.99 * 499 = 494.01, and p = 1.0 gives the
// largest. An empty list gives -1, which no measured time can be.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

struct Latency {
  double p50_ms = -1;
  double p99_ms = -1;
  // How many times a watcher did not show a line in time, added up over all posts. Those are
  // absent from the percentiles, so a non-zero count means that the latencies look better than the
  // run was.
  std::size_t missed = 0;
};

// Posts marked lines one at a time, after a pause longer than the quiet period,
// and times each until it is on every watcher's screen.
// Watchers spread over `watch_ports`, posts to `post_port`.
Latency post_to_screen_on(std::uint16_t post_port, const std::vector<std::uint16_t>& watch_ports,
                          std::size_t watchers, int posts) {
  // `watch_ports` must not be empty. The watchers are dealt out in turn, so 64 watchers on two
  // ports come to 32 on each.
  Watchers screens(watch_ports.front(), 0);
  for (std::size_t i = 0; i < watchers; ++i) screens.add(watch_ports[i % watch_ports.size()]);
  // Every watcher's first view, then the chat is quiet.
  screens.expect("warm up", Clock::now());
  post(post_port, "warm up");
  (void)screens.wait(30s);
  // One sample per watcher and post, pooled before the percentiles are taken: 64 watchers and 40
  // posts give up to 2560 samples.
  std::vector<double> all;
  Latency result;
  for (int i = 0; i < posts; ++i) {
    std::this_thread::sleep_for(60ms);
    const std::string line = "latency mark " + std::to_string(i);
    // The clock starts before post() connects, so the poster's connection and send are part of the
    // latency.
    screens.expect(line, Clock::now());
    post(post_port, line);
    const auto seen = screens.wait(5s);
    // With 64 watchers of which 62 showed the line within 5 s, this adds 2.
    result.missed += watchers - seen.size();
    for (double s : seen) all.push_back(s * 1e3);
  }
  result.p50_ms = percentile(all, 0.50);
  result.p99_ms = percentile(all, 0.99);
  return result;
}

Latency post_to_screen(const Server& server, std::size_t watchers, int posts) {
  return post_to_screen_on(server.port, {server.port}, watchers, posts);
}

// natter-server's post-to-screen latency and the floor's, for 64 and `many`
// watchers, one after the other in the same run.
struct FloorLatency {
  // Index 0 is natter-server and index 1 the floor, the order in which print_latency() takes them.
  Latency near[2], far[2];
};
FloorLatency against_floor(std::size_t many) {
  FloorLatency result;
  for (int mode = 0; mode < 2; ++mode) {
    const auto start = [&] { return mode == 0 ? start_server({}) : Server(floor_path, {}); };
    // The Server made by start() is a temporary that lives until the end of the statement, so it
    // serves the whole measurement and is stopped before the next one starts. Each figure thus
    // comes from a fresh server.
    result.near[mode] = post_to_screen(start(), 64, 40);
    result.far[mode] = post_to_screen(start(), many, 15);
  }
  return result;
}

// Returns the average number of cores that the watchers and the server use together: 0.05 means 50
// ms of CPU time a second. `server` must be a running one, as its pid is read from /proc.
double idle_cpu(Server& server, std::size_t watchers, double seconds) {
  Watchers screens(server.port, watchers);
  // Waiting until the line is on the screens shows that the watchers have connected and drawn
  // their first view. The half second after it lets that work die down, so the start is not
  // counted as idling.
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
  // Divided by the time that really passed, as the sleep may last longer than asked and reading
  // /proc for all the processes takes time too.
  return (after - before) / std::chrono::duration<double>(Clock::now() - began).count();
}

// The time until a new natter's screen shows the history it joins.
double first_view(Server& server) {
  post(server.port, "joined late");
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(400ms);  // the chat has been quiet a while
    const auto began = Clock::now();
    // Made empty so that its reader thread and the target are ready before add() starts natter.
    // The time measured therefore includes starting the process and connecting, not just the
    // server's answer.
    Watchers one(server.port, 0);
    one.expect("joined late", began);
    one.add(server.port);
    const auto seen = one.wait(10s);
    if (!seen.empty()) times.push_back(seen.front() * 1e3);
  }
  // The slowest of the five, or -1 if none showed the line. A view that took over 10 s is left out
  // of the list.
  return percentile(times, 1.0);
}

// Fills a history of 1000 lines, opens up to 1000 connections that each send the request byte and
// then read nothing, and takes the server's resident memory with all of them open.
double parked_memory(Server& server) {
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
  // Read before the loop below closes the connections, since what they cost is the thing measured.
  const double mib = status_mib(server.pid, "VmRSS:");
  for (int fd : parked) ::close(fd);
  return mib;
}

// `posters` natter processes each pipe `lines` lines; posts stored per second,
// counted in the history at the end.
double post_rate_on(const std::vector<std::uint16_t>& ports, int posters, int lines) {
  const std::uint16_t count_port = ports.front();
  // Lines already in the history, such as those of an earlier measure on the same server, are
  // taken off at the end.
  const std::size_t before = count_lines(fetch(count_port));
  std::vector<std::string> paths;
  // One input file per port, because its first line is the address that natter reads, just as in
  // Watchers::add(). The port in the file's name keeps the files apart.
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
    // Opened anew for each poster: descriptors from one open() share a file position, and the
    // posters would then split the lines between them instead of each sending all of them. With
    // several ports the posters take the files in turn.
    const int in =
        ::open(paths[static_cast<std::size_t>(p) % paths.size()].c_str(), O_RDONLY | O_CLOEXEC);
    pids.push_back(spawn({natter_path}, in, null, null));
    ::close(in);
  }
  ::close(null);
  // Waits for the posters to finish their files. Their start and exit are within the measured
  // time, as is the polling afterwards.
  for (pid_t pid : pids) (void)natter::bench::reap(pid);
  const std::size_t wanted =
      before + static_cast<std::size_t>(posters) * static_cast<std::size_t>(lines);
  std::size_t stored = 0;
  const auto deadline = Clock::now() + 20s;
  // A poster can be done before its last lines are in the history, so the count decides when the
  // clock stops. After 20 s without the full number, the rate is worked out from the posts that
  // did arrive.
  while ((stored = count_lines(fetch(count_port))) < wanted && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (const std::string& path : paths) ::unlink(path.c_str());
  if (stored < wanted)
    std::printf("<!-- %zu of %zu posts stored -->\n", stored - before, wanted - before);
  return static_cast<double>(stored - before) / seconds;
}

double post_rate(Server& server, int posters, int lines) {
  return post_rate_on({server.port}, posters, lines);
}

// The same number of posts by bare connect, send and close loops, one thread a
// poster, against the same server: what it can take from that many senders.
double floor_post_rate(Server& server, int posters, int lines) {
  // The natter run before it on the same server left its lines in the history, so those are
  // subtracted here as well.
  const std::size_t before = count_lines(fetch(server.port));
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(posters));
  for (int p = 0; p < posters; ++p) {
    // `p` is captured by value because the loop goes on changing it while the threads run; the
    // other names outlive the threads, which are joined before the function returns.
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
Latency probe_under_attack(Server& server) {
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    std::vector<int> held;
    while (!done) {
      // Looks through the held connections without blocking. A result of 0 means that the server
      // closed one, and an error other than EAGAIN that it broke; either is removed, and the loop
      // below opens another in its place. EAGAIN just means that it is still held.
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
      // `done` is tested here too, so that the end of the benchmark need not wait for thousands of
      // connections to be made.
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
  // Gives the other thread time to build up its connections before the first request is timed.
  std::this_thread::sleep_for(1s);
  std::vector<double> times;
  for (int i = 0; i < 500; ++i) {
    const auto began = Clock::now();
    const std::string text = fetch(server.port);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::this_thread::sleep_for(5ms);
  }
  // Must come before the join, as the other thread runs until it sees this.
  done = true;
  attacker.join();
  return {percentile(times, 0.5), percentile(times, 0.99), 0};
}

// Prints one row of a Markdown table with p50 / p99 for two contenders. A latency of -1.00 means
// that there were no samples at all.
void print_latency(const std::string& what, const Latency& a, const Latency& b, const char* goal) {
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

const std::vector<std::string> kHoldZero = {"--hold", "0"};  // every request answered at once
const std::vector<std::string> kKeepAll = {"--keep-lines", "1000000"};

// `args` is a copy, so shared lists like kKeepAll can be combined without being changed.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string watchers_name(std::size_t many) {
  return "post to screen, " + std::to_string(many) + " watchers, p50 / p99";
}

// --hold 0 beside the defaults: what holding requests buys and costs.
void holds(const Run& run) {
  std::printf("| measure | --hold 0 | defaults | goal |\n|---|---|---|---|\n");
  // In these arrays index 0 is --hold 0 and index 1 the defaults.
  double cpu[2];
  Latency near[2];
  Latency far[2];
  double view[2];
  double rate[2];
  for (int mode = 0; mode < 2; ++mode) {
    const std::vector<std::string> args = mode == 0 ? kHoldZero : std::vector<std::string>{};
    {
      Server server = start_server(args);
      cpu[mode] = idle_cpu(server, 64, run.seconds);
    }
    near[mode] = post_to_screen(start_server(args), 64, 40);
    far[mode] = post_to_screen(start_server(args), run.many, 15);
    {
      Server server = start_server(args);
      view[mode] = first_view(server);
    }
    {
      Server server = start_server(with(args, kKeepAll));
      // Declared after the server and so destroyed before it: the watchers are gone by the time
      // the server is stopped. They stay up during the posting, so the rate includes the cost of
      // showing every post to 64 screens.
      Watchers screens(server.port, 64);
      rate[mode] = post_rate(server, 32, 1000);
    }
  }
  std::printf(
      "| CPU of 64 idle natter clients and the server | %.3f cores | %.3f cores | at most 0.05 |\n",
      cpu[0], cpu[1]);
  print_latency("post to screen, 64 watchers, p50 / p99", near[0], near[1],
                "p50 <= 1 ms, p99 <= 5 ms");
  print_latency(watchers_name(run.many), far[0], far[1], "p99 <= 20 ms");
  std::printf(
      "| a new client's first view (slowest of 5) | %.1f ms | %.1f ms | <= hold + 10 ms |\n",
      view[0], view[1]);
  {
    Server server = start_server({});
    std::printf(
        "| server memory, 1000 held requests and a 1000-line history | | %.1f MiB | <= 32 MiB |\n",
        parked_memory(server));
  }
  std::printf(
      "| posts/s from 32 posting natters while 64 watch | %.0f | %.0f (%.2f x) | >= 0.9 x |\n",
      rate[0], rate[1], rate[1] / rate[0]);
  (void)std::fflush(stdout);
}

// Post to screen beside held_floor, the least any server could cost.
void floor(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the floor is not measured)\n");
    return;
  }
  const FloorLatency floor = against_floor(run.many);
  std::printf(
      "\n| measure | natter-server, defaults | bare held-request server (floor) | goal "
      "|\n|---|---|---|---|\n");
  print_latency("post to screen, 64 watchers, p50 / p99", floor.near[0], floor.near[1],
                "p50 <= 1 ms, p99 <= 5 ms");
  print_latency(watchers_name(run.many), floor.far[0], floor.far[1], "p99 <= 20 ms");
  (void)std::fflush(stdout);
}

// Post to screen at 64 and many watchers with the defaults, in one line.
void latency(const Run& run) {
  const Latency near = post_to_screen(start_server({}), 64, 40);
  const Latency far = post_to_screen(start_server({}), run.many, 15);
  std::printf("64: %.2f / %.2f ms, %zu: %.2f / %.2f ms (missed %zu)\n", near.p50_ms, near.p99_ms,
              run.many, far.p50_ms, far.p99_ms, far.missed);
  (void)std::fflush(stdout);
}

void idle(const Run& run) {
  Server server = start_server({});
  std::printf("64 idle natters and the server: %.3f cores\n", idle_cpu(server, 64, run.seconds));
  (void)std::fflush(stdout);
}

// Posts stored a second from 1, 4 and 32 natters, beside bare senders.
void posters(const Run& /*run*/) {
  std::printf(
      "\n| posting natters | posts/s stored | bare loop, same senders | ratio "
      "|\n|---|---|---|---|\n");
  for (int count : {1, 4, 32}) {
    Server server = start_server(kKeepAll);
    // Keeps the total at 32,000 posts whatever the number of posters: 32,000 lines from one, 8,000
    // from each of 4, 1,000 from each of 32. The bare loop adds as many again, 64,000 in all,
    // which is well within the 1,000,000 of kKeepAll.
    const int lines = 32000 / count;
    const double natter_rate = post_rate(server, count, lines);
    const double bare = floor_post_rate(server, count, lines);
    std::printf("| %d | %.0f | %.0f | %.2f |\n", count, natter_rate, bare, natter_rate / bare);
    (void)std::fflush(stdout);
  }
}

// A probe's history requests while one address holds 4000 stalled posts.
void attack(const Run& /*run*/) {
  // Uses --hold 0 so that the probe times an answer given at once and not a request being held.
  Server server = start_server(kHoldZero);
  const Latency quiet = probe_under_attack(server);
  std::printf(
      "\nprobe history request under 4000 stalled posts from one address: p50 %.2f ms, p99 %.2f "
      "ms (goal p99 < 10 ms)\n",
      quiet.p50_ms, quiet.p99_ms);
  (void)std::fflush(stdout);
}

// A redis-server without persistence on a free loopback port, with `extra`
// options, once it takes connections. Its folder is a temporary one of its
// own, since a replica writes the master's snapshot there whatever --save
// says.
struct RedisServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string dir;
};
// The process has to end before its folder is removed, since it may still write there. The error
// code overload keeps a failed removal from throwing.
void stop_redis(const RedisServer& redis) {
  stop(redis.pid);
  std::error_code ignored;
  std::filesystem::remove_all(redis.dir, ignored);
}
RedisServer start_redis(const std::vector<std::string>& extra) {
  // Finds a free port by binding a socket to port 0 and asking which one it got. The socket is
  // closed again because redis-server has to bind that port itself.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  (void)::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  (void)::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  std::string dir = (std::filesystem::temp_directory_path() / "natter-bench-redis-XXXXXX").string();
  // mkdtemp() replaces the X letters in the string itself, so `dir` then holds the real name. If
  // it fails, the server runs in the current folder.
  if (::mkdtemp(dir.data()) == nullptr) dir.clear();
  RedisServer redis{-1, ntohs(address.sin_port), dir};
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--dir",
                                   dir.empty() ? std::string(".") : dir,
                                   "--port",
                                   std::to_string(redis.port),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no"};
  args.insert(args.end(), extra.begin(), extra.end());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  redis.pid = spawn(args, -1, null, null);
  ::close(null);
  // Tries to connect up to 200 times, 10 ms apart, so about 2 s in all, and returns as soon as one
  // attempt succeeds.
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(redis.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return redis;
}

// Three servers on one Redis stream beside one server in memory.
void redis(const Run& /*run*/) {
  if (::access("/usr/bin/redis-server", X_OK) != 0) {
    std::printf("\n(no /usr/bin/redis-server: three servers over Redis are not measured)\n");
    return;
  }
  const Latency alone = post_to_screen(start_server({}), 64, 40);
  double alone_rate = 0;
  {
    Server server = start_server(kKeepAll);
    Watchers screens(server.port, 64);
    // 64 watchers are connected meanwhile, unlike in the run over three servers below; the printed
    // table says so in its cells.
    alone_rate = post_rate(server, 32, 1000);
  }
  // One Redis without persistence (what is measured is the servers' path
  // through it), three natter-servers on its stream.
  const RedisServer redis = start_redis({});
  const std::string redis_port = std::to_string(redis.port);
  const std::vector<std::string> shared = with({"--redis", "127.0.0.1:" + redis_port}, kKeepAll);
  Latency cross;
  double three_rate = 0;
  {
    std::vector<Server> three;
    three.reserve(3);
    for (int i = 0; i < 3; ++i) three.push_back(start_server(shared));
    // Posts go to the first server while the watchers sit on the other two, 32 on each, so every
    // line timed has to cross from one server to another.
    cross = post_to_screen_on(three[0].port, {three[1].port, three[2].port}, 64, 40);
    // The posters are spread over all three servers, but the lines are counted on the first alone.
    // A post made at another server therefore counts once it has reached this one as well.
    three_rate = post_rate_on({three[0].port, three[1].port, three[2].port}, 32, 1000);
  }
  stop_redis(redis);
  std::printf(
      "\n| measure | one server, in memory | three servers over Redis | goal "
      "|\n|---|---|---|---|\n");
  print_latency("post to screen, 64 watchers on other servers than the poster's, p50 / p99", alone,
                cross, "p50 within 1 ms of one server's");
  std::printf(
      "| posts/s from 32 posting natters | %.0f (while 64 watch) | %.0f (over three servers) | "
      "|\n",
      alone_rate, three_rate);
  (void)std::fflush(stdout);
}

// --redis-replicas 1 beside 0: a master and a replica, the poster's server
// and the watchers' server on its stream; the two settings take turns.
void replicas(const Run& run) {
  if (::access("/usr/bin/redis-server", X_OK) != 0) {
    std::printf("\n(no /usr/bin/redis-server: --redis-replicas is not measured)\n");
    return;
  }
  const RedisServer master = start_redis({});
  const RedisServer replica =
      start_redis({"--replicaof", "127.0.0.1", std::to_string(master.port)});
  std::this_thread::sleep_for(1s);  // the replica's first sync
  const std::string endpoint = "127.0.0.1:" + std::to_string(master.port);
  const int rounds = std::max(1, run.rounds);
  std::vector<Latency> latency[2];
  std::vector<double> rate[2];
  for (int round = 0; round < rounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      // A stream of its own for each measure, so that none starts on a long
      // history that an earlier one left.
      const auto args = [&](const char* measure) {
        // Round 0 with one replica gives the keys "bench:0:1latency" and "bench:0:1rate". The
        // servers of a pair get the same key, which is how they come to share one stream.
        return with({"--redis", endpoint, "--redis-replicas", mode == 0 ? "0" : "1", "--redis-key",
                     "bench:" + std::to_string(round) + ":" + std::to_string(mode) + measure},
                    kKeepAll);
      };
      {
        // The block ends the latency pair before the rate pair starts, so idle servers do not take
        // CPU time from the second measure.
        Server poster = start_server(args("latency"));
        Server watched = start_server(args("latency"));
        latency[mode].push_back(post_to_screen_on(poster.port, {watched.port}, 64, 40));
      }
      Server poster = start_server(args("rate"));
      Server watched = start_server(args("rate"));
      rate[mode].push_back(post_rate_on({poster.port, watched.port}, 32, 1000));
    }
  }
  // The natter-servers of the last round were stopped at the end of the loop body, so nothing is
  // using Redis any more.
  stop_redis(replica);
  stop_redis(master);
  std::printf(
      "\n| measure (%d rounds, the settings in turn) | --redis-replicas 0 | --redis-replicas 1 "
      "|\n|---|---|---|\n",
      rounds);
  for (int round = 0; round < rounds; ++round) {
    std::printf(
        "| post to screen, 64 watchers on the other server, p50 / p99 | %.2f / %.2f ms | "
        "%.2f / %.2f ms |\n",
        latency[0][round].p50_ms, latency[0][round].p99_ms, latency[1][round].p50_ms,
        latency[1][round].p99_ms);
    std::printf("| posts/s from 32 posting natters over both servers | %.0f | %.0f (%.2f x) |\n",
                rate[0][round], rate[1][round], rate[1][round] / rate[0][round]);
  }
  (void)std::fflush(stdout);
}

// What natter_load measured of one server, and what the server cost meanwhile.
struct LoadRun {
  // Filled from the generator's output. Looking up a name that it did not print gives 0, because
  // operator[] adds the missing entry.
  std::map<std::string, double> value;  // natter_load's name=value pairs
  double cores = 0;
  double rss_mib = 0;  // peak
};

// Runs natter_load once against `server` and returns its figures with the server's CPU use and
// peak memory. With `idle` 0 the idle phase is not asked for.
LoadRun run_load(const Server& server, std::size_t watchers, int gap, int post_every, int posts,
                 int idle) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  std::vector<std::string> argv = {load_path,
                                   "--port",
                                   std::to_string(server.port),
                                   "--watchers",
                                   std::to_string(watchers),
                                   "--addresses",
                                   std::to_string(std::max<std::size_t>(64, watchers / 8)),
                                   "--gap",
                                   std::to_string(gap),
                                   "--post-every",
                                   std::to_string(post_every),
                                   "--posts",
                                   std::to_string(posts)};
  if (idle != 0)
    argv.insert(argv.end(),
                {"--idle", std::to_string(idle), "--cpu-of", std::to_string(server.pid)});
  const double cpu_before = cpu_seconds(server.pid);
  const auto began = Clock::now();
  const pid_t load = spawn(argv, -1, out[1], -1);
  ::close(out[1]);
  std::string text;
  char buffer[1024];
  // Reading to the end also waits for the generator to finish. That works because this process
  // closed its own write end above; with it open the loop would not end.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  (void)natter::bench::reap(load);
  LoadRun run;
  // Covers the whole life of the generator, its start and the rush of connections included.
  run.cores = (cpu_seconds(server.pid) - cpu_before) /
              std::chrono::duration<double>(Clock::now() - began).count();
  run.rss_mib = status_mib(server.pid, "VmHWM:");
  // Splits "name=value" pairs parted by a blank or a newline: "last_p50=1.5 late=3\n" gives
  // last_p50 = 1.5 and late = 3. What follows the last '=' is the last value, and text without any
  // '=' ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    const auto equals = text.find('=', at);
    if (equals == std::string::npos) break;
    const auto end = text.find_first_of(" \n", equals);
    run.value[text.substr(at, equals - at)] = std::strtod(text.c_str() + equals + 1, nullptr);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return run;
}

// The most watchers this machine's descriptor limit lets the generator and a
// server each hold, with room for what else they keep open.
std::size_t most_watchers() {
  // Uses the hard limit because main raises the soft one to it, and started processes inherit
  // that. A limit of 20,000 allows 19,000 watchers; one of 1000 or less gives 0 instead of
  // wrapping round.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_max > 1000 ? static_cast<std::size_t>(files.rlim_max) - 1000 : 0;
}

// An SVG of the last watcher's p50 against the watchers, one line a server.
void write_plot(const std::string& path, const std::vector<double>& watchers,
                const std::vector<double> (&latency)[2]) {
  constexpr double kWidth = 640;
  constexpr double kHeight = 360;
  constexpr double kLeft = 60;
  constexpr double kBottom = 40;
  // The scale goes 15 % above the highest value, so the lines stay clear of the upper edge; a
  // maximum of 20 ms gives 23. It starts at 1 so that y() does not divide by 0 when there are no
  // values.
  double top = 1;
  for (const auto& line : latency)
    for (double ms : line) top = std::max(top, ms * 1.15);
  // The last entry is taken as the largest, so `watchers` has to be in rising order.
  const double right = watchers.empty() ? 1 : watchers.back();
  const auto x = [&](double n) { return kLeft + (kWidth - kLeft - 20) * n / right; };
  // SVG counts y downwards, so larger values are subtracted from the base line: 0 ms lies at 320
  // and `top` at 20.
  const auto y = [&](double ms) { return kHeight - kBottom - (kHeight - kBottom - 20) * ms / top; };
  std::ofstream svg(path);
  svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << kHeight
      << "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' "
         "fill='white'/>\n";
  svg << "<line x1='" << kLeft << "' y1='" << y(0) << "' x2='" << x(right) << "' y2='" << y(0)
      << "' stroke='black'/>\n<line x1='" << kLeft << "' y1='" << y(0) << "' x2='" << kLeft
      << "' y2='" << y(top) << "' stroke='black'/>\n";
  for (double n : watchers)
    svg << "<text x='" << x(n) << "' y='" << y(0) + 16 << "' text-anchor='middle'>" << n
        << "</text>\n";
  // Five labels from 0 to `top`, rounded to whole milliseconds: a top of 23 is labelled 0, 6, 12,
  // 17 and 23.
  for (int i = 0; i <= 4; ++i) {
    const double ms = top * i / 4;
    svg << "<text x='" << kLeft - 6 << "' y='" << y(ms) + 4 << "' text-anchor='end'>"
        << std::lround(ms) << "</text>\n";
  }
  svg << "<text x='" << (kLeft + kWidth) / 2 << "' y='" << kHeight - 6
      << "' text-anchor='middle'>watchers</text>\n<text x='14' y='" << kHeight / 2
      << "' transform='rotate(-90 14 " << kHeight / 2
      << ")' text-anchor='middle'>last watcher has the post, p50 (ms)</text>\n";
  const char* colour[2] = {"#1f77b4", "#d62728"};
  const char* name[2] = {"natter-server", "held_floor"};
  for (int s = 0; s < 2; ++s) {
    svg << "<polyline fill='none' stroke='" << colour[s] << "' stroke-width='2' points='";
    // Stops at the shorter of the two lists, so a server with fewer figures than there are watcher
    // counts still gets a line.
    for (std::size_t i = 0; i < latency[s].size() && i < watchers.size(); ++i)
      svg << x(watchers[i]) << "," << y(latency[s][i]) << " ";
    svg << "'/>\n<text x='" << kLeft + 10 << "' y='" << 20 + 16 * s << "' fill='" << colour[s]
        << "'>" << name[s] << "</text>\n";
  }
  svg << "</svg>\n";
}

// natter-server beside held_floor with the same hold, under natter_load: the
// grid of watchers, post rates and gaps, the paths of a network, and idle.
void scale(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the scale benchmark needs held_floor)\n");
    return;
  }
  const std::size_t most = most_watchers();
  const auto start = [&](int server) {
    // The floor is given natter-server's default hold.
    return server == 0 ? start_server({}) : Server(floor_path, {"--hold", "7000"});
  };
  // Measures one combination on both servers, one after the other, and prints its row. Returns the
  // two p50 figures of the last watcher for the plot.
  const auto cell = [&](std::size_t watchers, int gap, int post_every, int posts) {
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
      // Lives for one turn of the loop, so the first server is stopped before the second starts
      // and neither competes with the other.
      const Server running = start(server);
      runs[server] = run_load(running, watchers, gap, post_every, posts, 0);
    }
    const auto v = [&](int server, const char* key) { return runs[server].value[key]; };
    std::printf(
        "| %zu | %d ms | %d ms | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.1f | %.0f / %.0f | "
        "%.2f / %.2f | %.0f / %.0f | %.2f / %.2f | %.0f / %.0f |\n",
        watchers, gap, post_every, v(0, "last_p50"), v(0, "last_p99"), v(1, "last_p50"),
        v(1, "last_p99"), v(0, "pair_p50"), v(0, "pair_p99"), v(0, "worst_watcher_p99"),
        v(0, "late"), v(1, "late"), v(0, "conn_per_watcher_s"), v(1, "conn_per_watcher_s"),
        v(0, "slow_connects"), v(1, "slow_connects"), runs[0].cores, runs[1].cores, runs[0].rss_mib,
        runs[1].rss_mib);
    (void)std::fflush(stdout);
    return std::pair{v(0, "last_p50"), v(1, "last_p50")};
  };
  const char* header =
      "| watchers | gap | a post every | natter-server: last watcher p50 / p99 (ms) | floor: "
      "last watcher p50 / p99 | natter-server: watcher-post pairs p50 / p99 | natter-server: "
      "worst watcher's p99 | pairs later than gap + 100 ms: natter-server / floor | connections "
      "per watcher per second | connects over 1 s | server cores | server peak RSS (MiB) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::printf("\n%s", header);
  for (const int gap : {10, 40, 100})
    for (const std::size_t watchers : {std::size_t{64}, std::size_t{1000}})
      (void)cell(watchers, gap, 1000, run.posts);

  std::printf("\n%s", header);
  std::vector<double> plotted;
  std::vector<double> latency[2];
  for (std::size_t watchers :
       {std::size_t{1000}, std::size_t{5000}, std::size_t{10000}, std::size_t{20000}}) {
    if (watchers > most) {
      std::printf("| %zu: the descriptor limit (%zu here) allows %zu | | | | | | | | | | | |\n",
                  watchers, most + 1000, most);
      watchers = most;
    }
    for (const int post_every : {1000, 100}) {
      for (const int gap : {0, 40}) {
        // Ten posts a second apart take about 10 s. At 100 ms the default 10 becomes 50 posts,
        // about 5 s, so the faster rate has more samples in a shorter run.
        const auto [ours, floor] =
            cell(watchers, gap, post_every, post_every == 1000 ? run.posts : 5 * run.posts);
        // One point per watcher count goes into the plot: the slow post rate without a gap, where
        // the server's own delay is least mixed with other causes.
        if (post_every == 1000 && gap == 0) {
          plotted.push_back(static_cast<double>(watchers));
          latency[0].push_back(ours);
          latency[1].push_back(floor);
        }
      }
    }
  }
  write_plot(run.plot, plotted, latency);
  std::printf("\n(plot: %s)\n", run.plot.c_str());

  std::printf("\n| idle %d s | natter-server | floor |\n|---|---|---|\n", run.idle);
  for (const std::size_t watchers : {std::size_t{1000}, std::min<std::size_t>(10000, most)}) {
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
      const Server running = start(server);
      // One post and no gap, followed by the idle phase, whose CPU use is read back as idle_cores.
      runs[server] = run_load(running, watchers, 0, 1000, 1, run.idle);
    }
    // While idle, and over the whole run, which has the start's rush of
    // connections in it.
    std::printf(
        "| %zu watchers: server cores while idle (over the whole run), connections per watcher "
        "per second | %.3f (%.3f), %.2f | %.3f (%.3f), %.2f |\n",
        watchers, runs[0].value["idle_cores"], runs[0].cores, runs[0].value["conn_per_watcher_s"],
        runs[1].value["idle_cores"], runs[1].cores, runs[1].value["conn_per_watcher_s"]);
    (void)std::fflush(stdout);
  }
}

// --history-file beside memory, and the start-up with a large file.
void history_file(const Run& /*run*/) {
  std::printf("\n| measure | in memory | --history-file | goal |\n|---|---|---|---|\n");
  const std::string file = work_dir + "/natter-bench-history.txt";
  Latency stored[2];
  double stored_rate[2];
  for (int mode = 0; mode < 2; ++mode) {
    ::unlink(file.c_str());
    const std::vector<std::string> args =
        mode == 0 ? std::vector<std::string>{} : std::vector<std::string>{"--history-file", file};
    stored[mode] = post_to_screen(start_server(args), 64, 40);
    ::unlink(file.c_str());
    // The file was removed just before, so the rate starts from an empty history and not from the
    // lines of the latency run.
    Server server = start_server(with(args, kKeepAll));
    stored_rate[mode] = post_rate(server, 32, 1000);
  }
  print_latency("post to screen, 64 watchers, p50 / p99", stored[0], stored[1], "p50 within 1 ms");
  std::printf("| posts/s from 32 posting natters | %.0f | %.0f (%.2f x) | >= 0.8 x |\n",
              stored_rate[0], stored_rate[1], stored_rate[1] / stored_rate[0]);
  ::unlink(file.c_str());
  {
    std::ofstream out(file);
    std::string block;
    // A single digit ends every line, so all lines have the same length and the same block can be
    // written again and again. The loop below stops with the first block that reaches 1 GiB.
    for (int i = 0; i < 16384; ++i)
      block += "a line of a long chat history, sixty-four bytes long, number " +
               std::to_string(i % 10) + "\n";
    for (std::size_t written = 0; written < (std::size_t{1} << 30); written += block.size())
      out << block;
  }
  double slowest = 0;
  // started_ms is read from a temporary Server, which is stopped afterwards, so stopping it is not
  // part of the time. The block above has ended by then, which closed the file and flushed its
  // last bytes.
  for (int i = 0; i < 3; ++i)
    slowest = std::max(slowest, start_server({"--history-file", file}).started_ms);
  std::printf("| start-up with a 1 GiB file (slowest of 3) | | %.1f ms | < 100 ms |\n", slowest);
  ::unlink(file.c_str());
  (void)std::fflush(stdout);
}

// One row of the table below: the name for --benchmarks, the function, and the line that usage()
// prints.
struct Benchmark {
  std::string_view name;
  void (*run)(const Run&);
  std::string_view about;
};

// What telling a loopback sender costs: the lookup of a peer's owner, for a
// peer still connected and for one that has closed (natter's post), beside
// the getsockname() that it begins with. Three runs of 100,000 each.
void lookup(const Run& /*run*/) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system choose, and getsockname() then writes the chosen port into `address`,
  // which the connect() of each round uses.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::printf("\n(lookup: no loopback listener)\n");
    return;
  }
  auto owners = natter::server::PeerOwners::open();
  if (!owners) {
    std::printf("\n(lookup: no socket diagnostics here)\n");
    (void)::close(listener);
    return;
  }
  constexpr int kLookups = 100'000;
  // Runs `work` 100,000 times and returns the mean in microseconds; a single call would be too
  // short to time by itself.
  const auto each = [&](const auto& work) {
    const auto began = Clock::now();
    for (int i = 0; i < kLookups; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count() / kLookups;
  };
  std::printf(
      "\n| sender lookup, µs each (3 runs) | connected | closed | getsockname() alone |\n"
      "|---|---|---|---|\n");
  for (int round = 0; round < 3; ++round) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Filled by accept4() and kept here, so the same address can be looked up again after the
    // client has closed.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    const double connected = each([&] { (void)owners->identify(fd, peer, 64, false); });
    const double alone = each([&] {
      sockaddr_storage local{};
      socklen_t local_length = sizeof local;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    });
    (void)::close(client);
    // Gives the kernel time to carry the close over to the accepted side, so that the second
    // lookup meets a peer that is gone. `fd` itself stays open until after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double closed = each([&] { (void)owners->identify(fd, peer, 64, false); });
    (void)::close(fd);
    std::printf("| run %d | %.2f | %.2f | %.2f |\n", round + 1, connected, closed, alone);
  }
  (void)::close(listener);
}

constexpr Benchmark kBenchmarks[] = {
    {"holds", holds, "--hold 0 beside the defaults: idle CPU, latency, first view, memory, posts"},
    {"floor", floor, "post to screen beside held_floor (needs --floor)"},
    {"posters", posters, "posts/s from 1, 4 and 32 natters beside bare senders"},
    {"attack", attack, "a probe's history requests under 4000 stalled posts"},
    {"redis", redis, "three servers over one Redis stream beside one in memory"},
    {"replicas", replicas, "--redis-replicas 1 beside 0 over a master and a replica"},
    {"file", history_file, "--history-file beside memory, and start-up with 1 GiB"},
    {"scale", scale, "natter_load: up to 20,000 watchers and network gaps, beside held_floor"},
    {"latency", latency, "post to screen at 64 and --watchers, one line"},
    {"idle", idle, "64 idle natters and the server, one line"},
    {"lookup", lookup, "what telling a loopback sender costs, beside getsockname()"},
};
// What runs without --benchmarks. The scale, latency, idle and lookup benchmarks have to be asked
// for by name.
constexpr std::string_view kDefaultRun = "holds,floor,posters,attack,redis,replicas,file";

// Prints the problem, the flags and the table of benchmarks to stderr and returns 2, which main
// passes on as the exit status.
int usage(const char* problem) {
  (void)std::fprintf(
      stderr,
      "server_bench: %s\n"
      "usage: server_bench NATTER NATTER_SERVER [--seconds S] [--watchers N] [--rounds N] "
      "[--posts N] [--idle S] [--plot FILE] [--load NATTER_LOAD] "
      "[--work DIR]\n"
      "                    [--floor HELD_FLOOR] [--benchmarks NAME,...]\n"
      "benchmarks (default %.*s):\n",
      problem, static_cast<int>(kDefaultRun.size()), kDefaultRun.data());
  for (const Benchmark& benchmark : kBenchmarks) {
    (void)std::fprintf(stderr, "  %-8.*s %.*s\n", static_cast<int>(benchmark.name.size()),
                       benchmark.name.data(), static_cast<int>(benchmark.about.size()),
                       benchmark.about.data());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  natter::bench::Children::stop_on_exit();
  if (argc < 3) return usage("needs the natter and natter-server programs");
  natter_path = argv[1];
  server_path = argv[2];
  {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    // Takes the folder from the way this program was called: "build/server_bench" gives
    // "build/natter_load", and a bare "server_bench" gives "./natter_load". --load replaces it.
    load_path =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/natter_load";
  }
  Run run;
  std::string_view names = kDefaultRun;
  // Flags come in pairs with their values, hence the step of 2. A last flag without a value is
  // refused before argv[i + 1] is used.
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 == argc) return usage("a flag without its value");
    const char* value = argv[i + 1];
    if (flag == "--seconds") {
      run.seconds = std::max(1.0, std::strtod(value, nullptr));
    } else if (flag == "--watchers") {
      // Text that is not a number parses as 0 and is raised to 1. The flags below clamp their
      // numbers in the same way, so a mistyped value gives a small run and not an error.
      run.many = std::max<std::size_t>(1, std::strtoul(value, nullptr, 10));
    } else if (flag == "--posts") {
      run.posts = static_cast<int>(std::clamp(std::strtol(value, nullptr, 10), 2L, 1000L));
    } else if (flag == "--idle") {
      run.idle = static_cast<int>(std::clamp(std::strtol(value, nullptr, 10), 1L, 600L));
    } else if (flag == "--plot") {
      run.plot = value;
    } else if (flag == "--load") {
      load_path = value;
    } else if (flag == "--rounds") {
      run.rounds = static_cast<int>(std::clamp(std::strtol(value, nullptr, 10), 1L, 100L));
    } else if (flag == "--work") {
      work_dir = value;
    } else if (flag == "--floor") {
      floor_path = value;
    } else if (flag == "--benchmarks" || flag == "--only") {
      names = value;
    } else {
      return usage("unknown flag");
    }
  }
  std::vector<const Benchmark*> chosen;
  // Names are looked up before any benchmark runs, so a misspelt one is reported at once and not
  // after minutes of measuring. They run in the order given, and a name given twice runs twice.
  for (std::string_view rest = names; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto found = std::find_if(std::begin(kBenchmarks), std::end(kBenchmarks),
                                    [&](const Benchmark& b) { return b.name == name; });
    if (found == std::end(kBenchmarks)) return usage("unknown benchmark");
    chosen.push_back(found);
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Raises the soft limit on descriptors to the hard one. Every watcher keeps two pipe ends open
  // here, so 1000 of them need 2000, and the processes started later inherit the limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (const Benchmark* benchmark : chosen) benchmark->run(run);
  return 0;
}
