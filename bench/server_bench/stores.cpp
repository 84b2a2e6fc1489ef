// The stores: three servers over one Redis stream beside one in memory,
// --redis-replicas 1 beside 0, and --history-file beside memory.
#include <iterator>
#include <memory>

#include "server_bench/harness.h"
#include "support/redis_process.h"

namespace natter::bench::server {
namespace {

using testing::RedisProcess;

// A redis-server without persistence on a free loopback port, with `extra`
// options, once it takes connections; in a temporary folder of its own, since
// a replica writes the master's snapshot there whatever --save says.
std::unique_ptr<RedisProcess> start_redis(std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--appendonly", "no"});
  auto redis = std::make_unique<RedisProcess>(std::move(extra));
  if (!redis->start()) std::printf("\n(redis-server did not start)\n");
  return redis;
}

}  // namespace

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
    alone_rate = post_rate(server, 32, 1000);
  }
  // One Redis without persistence (what is measured is the servers' path
  // through it), three natter-servers on its stream.
  auto redis = start_redis({});
  const std::string redis_port = std::to_string(redis->port());
  const std::vector<std::string> shared = with({"--redis", "127.0.0.1:" + redis_port}, kKeepAll);
  Latency cross;
  double three_rate = 0;
  {
    std::vector<Server> three;
    three.reserve(3);
    for (int i = 0; i < 3; ++i) three.push_back(start_server(shared));
    cross = post_to_screen_on(three[0].port, {three[1].port, three[2].port}, 64, 40);
    three_rate = post_rate_on({three[0].port, three[1].port, three[2].port}, 32, 1000);
  }
  redis.reset();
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
  auto master = start_redis({});
  auto replica = start_redis({"--replicaof", "127.0.0.1", std::to_string(master->port())});
  std::this_thread::sleep_for(1s);  // the replica's first sync
  const std::string endpoint = "127.0.0.1:" + std::to_string(master->port());
  const int rounds = std::max(1, run.rounds);
  std::vector<Latency> latency[2];
  std::vector<double> rate[2];
  for (int round = 0; round < rounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      // A stream of its own for each measure, so that none starts on a long
      // history that an earlier one left.
      const auto args = [&](const char* measure) {
        return with({"--redis", endpoint, "--redis-replicas", mode == 0 ? "0" : "1", "--redis-key",
                     "bench:" + std::to_string(round) + ":" + std::to_string(mode) + measure},
                    kKeepAll);
      };
      {
        Server poster = start_server(args("latency"));
        Server watched = start_server(args("latency"));
        latency[mode].push_back(post_to_screen_on(poster.port, {watched.port}, 64, 40));
      }
      Server poster = start_server(args("rate"));
      Server watched = start_server(args("rate"));
      rate[mode].push_back(post_rate_on({poster.port, watched.port}, 32, 1000));
    }
  }
  replica.reset();
  master.reset();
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
    for (int i = 0; i < 16384; ++i)
      block += "a line of a long chat history, sixty-four bytes long, number " +
               std::to_string(i % 10) + "\n";
    for (std::size_t written = 0; written < (std::size_t{1} << 30); written += block.size())
      out << block;
  }
  double slowest = 0;
  for (int i = 0; i < 3; ++i)
    slowest = std::max(slowest, start_server({"--history-file", file}).started_ms);
  std::printf("| start-up with a 1 GiB file (slowest of 3) | | %.1f ms | < 100 ms |\n", slowest);
  ::unlink(file.c_str());
  (void)std::fflush(stdout);
}

// Posts/s from `posters` natters of `lines` each, by when every poster's
// last line is in the history file: its length cannot tell, since a bounded
// file keeps only its newest part.
double posts_per_second_to_the_last(const Server& server, const std::string& history, int posters,
                                    int lines) {
  std::vector<std::string> paths;
  std::vector<std::string> last;
  for (int p = 0; p < posters; ++p) {
    paths.push_back(work_dir + "/natter-bench-bound-" + std::to_string(p) + ".txt");
    std::ofstream file(paths.back());
    file << "127.0.0.1:" << server.port << "\n";
    for (int i = 0; i < lines; ++i) file << "poster " << p << " says line " << i << "\n";
    last.push_back("poster " + std::to_string(p) + " says line " + std::to_string(lines - 1));
  }
  const auto began = Clock::now();
  std::vector<pid_t> pids;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const std::string& path : paths) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    pids.push_back(spawn({natter_path}, in, null, null));
    ::close(in);
  }
  ::close(null);
  std::vector<bool> seen(last.size(), false);
  std::size_t left = last.size();
  const auto deadline = Clock::now() + 30s;
  while (left != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    std::ifstream in(history, std::ios::binary);
    const std::string served = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    for (std::size_t p = 0; p < last.size(); ++p) {
      if (!seen[p] && served.find("\n" + last[p] + "\n") != std::string::npos) {
        seen[p] = true;
        --left;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (pid_t pid : pids) (void)natter::bench::reap(pid);
  for (const std::string& path : paths) ::unlink(path.c_str());
  if (left != 0) std::printf("<!-- %zu posters' last lines not stored -->\n", left);
  return left != 0 ? 0 : static_cast<double>(posters) * lines / seconds;
}

// A history file compacted all the time (a 1 MiB bound, posts of 200
// bytes) beside one that only grows, in turns, each round both.
void history_bound(const Run& run) {
  std::printf("\n| measure | no bound | --history-max-bytes 1 MiB | round |\n|---|---|---|---|\n");
  const std::string file = work_dir + "/natter-bench-bound.txt";
  const std::string padding(180, '.');
  for (int round = 0; round < run.rounds; ++round) {
    Latency stored[2];
    double rate[2];
    for (int mode = 0; mode < 2; ++mode) {
      ::unlink(file.c_str());
      std::vector<std::string> args = {"--history-file", file};
      if (mode == 1) args.insert(args.end(), {"--history-max-bytes", "1048576"});
      {
        // Past the bound from the start, so that the posts measured meet compactions.
        std::ofstream out(file);
        for (int i = 0; i < 12'000; ++i) out << "filler " << padding << " " << i << "\n";
      }
      stored[mode] = post_to_screen(start_server(args), 64, 40);
      const Server server = start_server(args);
      rate[mode] = posts_per_second_to_the_last(server, file, 32, 1000);
    }
    const std::string which = std::to_string(round + 1);
    print_latency("post to screen, 64 watchers, p50 / p99", stored[0], stored[1], which.c_str());
    std::printf("| posts/s from 32 posting natters | %.0f | %.0f (%.2f x) | %d |\n", rate[0],
                rate[1], rate[1] / rate[0], round + 1);
  }
  ::unlink(file.c_str());
  (void)std::fflush(stdout);
}

}  // namespace natter::bench::server
