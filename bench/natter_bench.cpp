// Measures the real natter executable against a bare system-call floor on
// loopback: history poll rate and CPU per cycle, peak memory, and post rate.
// Every figure is a ratio or a size from one run; absolute times vary by machine.
//
// Usage: natter_bench NATTER_BINARY [--rounds N] [--seconds S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server runs on CPU 0 and the client under test on CPU 1, so that the
// scheduler moves neither and both clients see the same machine.
void pin_to_cpu(int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// What the benchmark server does with a history request.
enum class HistoryMode { kServe, kRefuse, kClaimAndStall };

// A serial loopback server: one connection at a time, which is all that one
// polling client needs, so its own cost is the same for natter and the floor.
class BenchServer {
 public:
  BenchServer(std::string text, HistoryMode mode) : text_(std::move(text)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("bench server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BenchServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::uint64_t histories() const { return histories_; }
  std::uint64_t posts() const { return posts_; }

 private:
  void run() {
    pin_to_cpu(0);
    const std::string field = std::to_string(text_.size());
    char buffer[65536];
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request = 0;
      if (::recv(client, &request, 1, 0) == 1 && request == 0x01) {
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ++posts_;
      } else if (request == 0x00 && mode_ != HistoryMode::kRefuse) {
        if (mode_ == HistoryMode::kClaimAndStall) {
          ::send(client, "9999999999", 10, MSG_NOSIGNAL);
          while (!stop_ && ::recv(client, buffer, sizeof buffer, 0) > 0) {
          }
        } else {
          char go = 0;
          ::send(client, field.data(), field.size(), MSG_NOSIGNAL);
          if (::recv(client, &go, 1, 0) == 1 &&
              ::send(client, text_.data(), text_.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(text_.size())) {
            ++histories_;
          }
        }
      }
      ::close(client);
    }
  }

  std::string text_;
  HistoryMode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> histories_{0};
  std::atomic<std::uint64_t> posts_{0};
  std::thread thread_;
};

int connect_to(std::uint16_t port, bool time_limits = false) {
  return natter::bench::connect_loopback(port, {.time_limit_seconds = time_limits ? 10 : 0});
}

// The floor: the same history exchange with plain system calls, no decoding,
// no splitting, no drawing; the text goes through one small buffer that stays
// in the cache. With `time_limits` it also sets the two socket time limits that
// natter sets on every connection, which shows what those limits cost.
[[noreturn]] void floor_history_loop(std::uint16_t port, bool time_limits) {
  static char text[256 * 1024];
  for (;;) {
    const int fd = connect_to(port, time_limits);
    if (fd < 0) ::_exit(1);
    char field[11] = {};
    const char request = 0x00, go = 0x01;
    ::send(fd, &request, 1, MSG_NOSIGNAL);
    if (::recv(fd, field, 10, 0) <= 0) ::_exit(1);
    std::size_t left = std::strtoull(field, nullptr, 10);
    ::send(fd, &go, 1, MSG_NOSIGNAL);
    while (left != 0) {
      const ssize_t n = ::recv(fd, text, std::min(left, sizeof text), 0);
      if (n <= 0) ::_exit(1);
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

[[noreturn]] void floor_post_loop(std::uint16_t port, int count) {
  const std::string message = "a short chat line of about forty bytes.";
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) ::_exit(1);
    const char request = 0x01;
    ::send(fd, &request, 1, MSG_NOSIGNAL);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  ::_exit(0);
}

std::string self_path() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "natter_bench";
}

struct Sample {
  double seconds = 0;   // wall time measured
  double cpu = 0;       // user + system seconds of the client process
  double cycles = 0;    // exchanges completed in that time
  double peak_mib = 0;  // the client's peak resident memory
};

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts natter on `input` (a file, or a pipe kept open when empty) with its
// output thrown away.
pid_t spawn_natter(const std::string& natter, const std::string& endpoint, const char* input_file,
                   int& keep_open) {
  int pipe_fds[2] = {-1, -1};
  if (input_file == nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  const int in = input_file != nullptr ? ::open(input_file, O_RDONLY | O_CLOEXEC) : pipe_fds[0];
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = natter::bench::spawn({natter}, in, null, null);
  ::close(in);
  ::close(null);
  keep_open = -1;
  if (input_file == nullptr) {
    const std::string line = endpoint + "\n";
    (void)!::write(pipe_fds[1], line.data(), line.size());
    keep_open = pipe_fds[1];
  }
  return pid;
}

pid_t spawn_floor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {self_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = natter::bench::spawn(argv, -1, null, null);
  ::close(null);
  return pid;
}

// The peak resident memory of the program that `pid` runs now. (wait4's
// ru_maxrss would also count the memory of the forked benchmark before exec.)
double peak_mib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::strtod(line + 6, nullptr);
      break;
    }
  }
  (void)std::fclose(file);
  return kib / 1024.0;
}

Sample finish(pid_t pid, Clock::time_point started, bool kill_it) {
  const double peak = kill_it ? peak_mib(pid) : 0;
  if (kill_it) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  natter::bench::Children::remove(pid);
  Sample sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sample.cpu = cpu_seconds(usage);
  sample.peak_mib = peak;
  return sample;
}

// One timed window of polling by natter or by the floor.
Sample poll_window(BenchServer& server, const std::string* natter, double seconds,
                   bool time_limits = false) {
  int keep_open = -1;
  const auto started = Clock::now();
  const std::uint64_t before = server.histories();
  pid_t pid;
  if (natter != nullptr) {
    pid = spawn_natter(*natter, server.endpoint(), nullptr, keep_open);
  } else {
    pid = spawn_floor({"--floor-history", std::to_string(server.port()), time_limits ? "1" : "0"});
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t after = server.histories();
  Sample sample = finish(pid, started, true);
  if (keep_open >= 0) ::close(keep_open);
  sample.cycles = static_cast<double>(after - before);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string history_of(std::size_t lines) {
  std::string text;
  text.reserve(lines * 57);
  char line[64];
  for (std::size_t i = 0; i < lines; ++i) {
    (void)std::snprintf(line, sizeof line, "%08zu: the quick brown fox jumps over the lazy dog ok",
                        i);
    text += line;
    if (i + 1 != lines) text += '\n';
  }
  return text;
}

void poll_benchmark(const std::string& natter, std::size_t lines, int rounds, double seconds) {
  BenchServer server(history_of(lines), HistoryMode::kServe);
  std::vector<double> rate_ratio, cpu_ratio, natter_rate, floor_rate, limited_ratio;
  for (int round = 0; round < rounds; ++round) {
    const Sample floor = poll_window(server, nullptr, seconds);
    const Sample ours = poll_window(server, &natter, seconds);
    const Sample limited = poll_window(server, nullptr, seconds, true);
    limited_ratio.push_back((limited.cycles / limited.seconds) / (floor.cycles / floor.seconds));
    const double floor_per_s = floor.cycles / floor.seconds,
                 ours_per_s = ours.cycles / ours.seconds;
    floor_rate.push_back(floor_per_s);
    natter_rate.push_back(ours_per_s);
    rate_ratio.push_back(ours_per_s / floor_per_s);
    cpu_ratio.push_back((ours.cpu / ours.cycles) / (floor.cpu / floor.cycles));
  }
  const double bytes = static_cast<double>(history_of(lines).size());
  const bool mega = bytes >= 1e6;
  std::printf(
      "| history poll, %zu lines (%.1f %s) | %.0f /s | %.0f /s | rate %.3f, CPU per cycle %.3f | "
      "rate %.3f |\n",
      lines, mega ? bytes / 1e6 : bytes / 1e3, mega ? "MB" : "kB", median(natter_rate),
      median(floor_rate), median(rate_ratio), median(cpu_ratio), median(limited_ratio));
  (void)std::fflush(stdout);
}

void memory_benchmark(const std::string& natter) {
  const auto peak = [&](std::string text, HistoryMode mode, double seconds) {
    BenchServer server(std::move(text), mode);
    int keep_open = -1;
    const auto started = Clock::now();
    const pid_t pid = spawn_natter(natter, server.endpoint(), nullptr, keep_open);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Sample sample = finish(pid, started, true);
    if (keep_open >= 0) ::close(keep_open);
    return sample.peak_mib;
  };
  const std::size_t lines = (std::size_t{64} << 20) / 57;
  std::printf("| peak memory, 64 MiB history of short lines | %.1f MiB | | | |\n",
              peak(history_of(lines), HistoryMode::kServe, 4.0));
  std::printf("| peak memory, size field 9999999999 and no data | %.1f MiB | | | |\n",
              peak("", HistoryMode::kClaimAndStall, 1.0));
  std::printf("| peak memory, empty history (baseline) | %.1f MiB | | | |\n",
              peak("", HistoryMode::kServe, 1.0));
  (void)std::fflush(stdout);
}

// Histories of long lines: memory against the window's size, and the time of a
// poll against one of the same size made of short lines.
void long_line_benchmark(const std::string& natter, double seconds) {
  constexpr std::size_t kBytes = std::size_t{100} << 20;
  {
    BenchServer server(std::string(kBytes, 'x'), HistoryMode::kServe);
    int keep_open = -1;
    const auto started = Clock::now();
    const pid_t pid = spawn_natter(natter, server.endpoint(), nullptr, keep_open);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 3.0)));
    const Sample sample = finish(pid, started, true);
    if (keep_open >= 0) ::close(keep_open);
    std::printf("| peak memory, one line of 100 MiB | %.1f MiB | | %.2f x the window | |\n",
                sample.peak_mib, sample.peak_mib / 100.0);
  }
  double long_peak = 0;
  const auto poll_time = [&](std::size_t line_length) {
    std::string text;
    text.reserve(kBytes);
    std::string line(line_length - 1, 'y');
    line += '\n';
    while (text.size() + line.size() <= kBytes) text += line;
    BenchServer server(std::move(text), HistoryMode::kServe);
    const Sample sample = poll_window(server, &natter, std::max(seconds, 3.0));
    long_peak = sample.peak_mib;
    return sample.seconds / std::max(1.0, sample.cycles);
  };
  const double short_lines = poll_time(64);
  const double long_lines = poll_time(std::size_t{256} * 1024);
  std::printf(
      "| poll time, 100 MiB of 256 KiB lines (window 25 MiB) | %.1f ms, peak %.1f MiB | %.1f ms "
      "(64-byte lines) | %.2f x | |\n",
      long_lines * 1e3, long_peak, short_lines * 1e3, long_lines / short_lines);
  (void)std::fflush(stdout);
}

void post_benchmark(const std::string& natter, int count, int rounds) {
  std::vector<double> ratios, natter_rate, floor_rate;
  char path[] = "/tmp/natter-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  for (int round = 0; round < rounds; ++round) {
    // History requests are refused, so natter's receiver stops at once and
    // only posting is measured.
    BenchServer server("", HistoryMode::kRefuse);
    std::string input = server.endpoint() + "\n";
    for (int i = 0; i < count; ++i) input += "a short chat line of about forty bytes.\n";
    (void)!::ftruncate(fd, 0);
    (void)!::pwrite(fd, input.data(), input.size(), 0);

    auto started = Clock::now();
    pid_t pid =
        spawn_floor({"--floor-posts", std::to_string(server.port()), std::to_string(count)});
    const Sample floor = finish(pid, started, false);

    int unused = -1;
    started = Clock::now();
    pid = spawn_natter(natter, server.endpoint(), path, unused);
    const Sample ours = finish(pid, started, false);
    floor_rate.push_back(count / floor.seconds);
    natter_rate.push_back(count / ours.seconds);
    ratios.push_back(floor.seconds / ours.seconds);
  }
  ::close(fd);
  ::unlink(path);
  std::printf("| posts, %d short lines from a file | %.0f /s | %.0f /s | rate %.3f | |\n", count,
              median(natter_rate), median(floor_rate), median(ratios));
  (void)std::fflush(stdout);
}

int whole_number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }
double real_number(const char* text) { return std::strtod(text, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  // The floors run as children of their own, started by the driver below.
  if (argc == 4 && std::string(argv[1]) == "--floor-history") {
    floor_history_loop(static_cast<std::uint16_t>(whole_number(argv[2])),
                       std::string(argv[3]) == "1");
  }
  if (argc == 4 && std::string(argv[1]) == "--floor-posts") {
    floor_post_loop(static_cast<std::uint16_t>(whole_number(argv[2])), whole_number(argv[3]));
  }
  natter::bench::Children::stop_on_exit();
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: natter_bench NATTER_BINARY [--rounds N] [--seconds S]\n");
    return 2;
  }
  const std::string natter = argv[1];
  int rounds = 25;
  double seconds = 0.4;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, whole_number(argv[i + 1]));
    if (flag == "--seconds") seconds = std::max(0.2, real_number(argv[i + 1]));
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Children inherit CPU 1 from birth, every thread of theirs included; each
  // server thread moves itself to CPU 0.
  pin_to_cpu(1);
  std::printf(
      "| measure | natter | floor | natter / floor | floor with natter's time limits / floor |\n"
      "|---|---|---|---|---|\n");
  poll_benchmark(natter, 100, rounds, seconds);
  poll_benchmark(natter, 100'000, rounds, seconds);
  memory_benchmark(natter);
  long_line_benchmark(natter, seconds);
  post_benchmark(natter, 100'000, std::max(1, rounds / 2));
  return 0;
}
