// The scale-out benchmark: up to 50,000 watchers over three natter-servers
// on one Redis stream, beside three held_floors sent every post, and its
// plot.
#include "server_bench/harness.h"
#include "support/redis_process.h"

namespace natter::bench::server {
namespace {

constexpr int kServers = 3;

// One cell of three servers (natter-servers or floors) with `watchers`
// between them, each watched by a generator of its own (a process holds a
// descriptor a watcher); the first also posts, to `post_to`.
struct Cell {
  double last_p50 = 0;
  double last_p99 = 0;
  double connections_per_watcher_s = 0;
  double slow_connects = 0;
  double missed = 0;
  double cpu_per_post_ms = 0;        // the three servers'
  double redis_cpu_per_post_ms = 0;  // with a Redis
};

Cell run_cell(const std::vector<pid_t>& servers, const std::vector<std::uint16_t>& ports,
              const std::vector<std::uint16_t>& post_to, std::size_t watchers, int posts,
              pid_t redis) {
  const std::size_t each = watchers / kServers;
  const std::string run_id = "scale-out-" + std::to_string(::getpid());
  std::string targets;
  for (const std::uint16_t port : post_to)
    targets += (targets.empty() ? "" : ",") + std::to_string(port);
  const auto cpu = [&] {
    double total = 0;
    for (const pid_t pid : servers) total += cpu_seconds(pid);
    return total;
  };
  // Each generator watches from 83 addresses of its own.
  std::vector<LoadProcess> loads;
  for (int g = kServers - 1; g >= 0; --g) {
    std::vector<std::string> args = {
        "--port",          std::to_string(ports[static_cast<std::size_t>(g)]),
        "--watchers",      std::to_string(each),
        "--addresses",     "83",
        "--first-address", std::to_string(2 + 83 * g),
        "--gap",           "0",
        "--posts",         std::to_string(posts),
        "--run",           run_id};
    if (g == 0) {
      args.insert(args.end(), {"--post-to", targets});
    } else {
      args.insert(args.end(), {"--watch-only", "1"});
    }
    loads.push_back(start_load(args));
    // The watchers-only ones first, so that they are in their cycle before
    // the poster's first post.
    if (g != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The CPU of the posting, from when the poster's watchers have settled
  // (as natter_load waits) to the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 + each / 5));
  const double servers_before = cpu();
  const double redis_before = redis > 0 ? cpu_seconds(redis) : 0;
  std::vector<LoadRun> runs;
  runs.reserve(loads.size());
  for (const LoadProcess& load : loads) runs.push_back(read_load(load));
  Cell cell;
  std::vector<float> last(static_cast<std::size_t>(posts), 0);
  double steady = 0;
  for (const LoadRun& run : runs) {
    for (std::size_t p = 0; p < last.size() && p < run.per_post.size(); ++p)
      last[p] = std::max(last[p], static_cast<float>(run.per_post[p]));
    steady += run.value.at("steady_conn_per_watcher_s") / kServers;
    cell.slow_connects += run.value.at("slow_connects");
    cell.missed += run.value.at("missed");
  }
  // The first post comes while generators still settle: the rest count.
  if (last.size() > 1) last.erase(last.begin());
  std::sort(last.begin(), last.end());
  cell.last_p50 = last[last.size() / 2];
  cell.last_p99 = last[std::min(last.size() - 1, last.size() * 99 / 100)];
  cell.connections_per_watcher_s = steady;
  cell.cpu_per_post_ms = (cpu() - servers_before) * 1000 / posts;
  if (redis > 0) cell.redis_cpu_per_post_ms = (cpu_seconds(redis) - redis_before) * 1000 / posts;
  return cell;
}

}  // namespace

// 15,000, 30,000 and 50,000 watchers over three natter-servers on one Redis
// stream (the poster's server is one of them), beside three held_floors
// with the same hold, each sent every post. --rounds rounds, the two setups
// in turn; each cell is min / median / max.
void scale_out(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the scale-out benchmark needs held_floor)\n");
    return;
  }
  if (::access(testing::kRedisServer, X_OK) != 0) {
    std::printf("\n(no redis-server: the scale-out benchmark is not measured)\n");
    return;
  }
  const std::size_t most = most_watchers();
  std::printf(
      "\n%d rounds, min / median / max; %d servers, the watchers spread evenly, a post a second "
      "to the first (to every floor), no gap\n\n| watchers | three natter-servers over Redis: "
      "last watcher p50 (ms) | three floors: last watcher p50 | over the floors' | natter-servers: "
      "last p99 | floors: last p99 | connections per watcher per second from the first post: "
      "natter-servers / floors (median) | connects over 1 s / views missed, most: natter-servers / "
      "floors | CPU per post, "
      "three servers (ms, median): natter-servers / floors | Redis CPU per post (ms, median) "
      "|\n|---|---|---|---|---|---|---|---|---|---|\n",
      run.rounds, kServers);
  std::vector<double> plotted;
  std::vector<double> latency[2];
  for (const std::size_t total : {std::size_t{15000}, std::size_t{30000}, std::size_t{50000}}) {
    if (total / kServers > most) {
      std::printf("| %zu: the descriptor limit allows %zu a process | | | | | | | | | |\n", total,
                  most);
      continue;
    }
    std::vector<Cell> cells[2];
    for (int round = 0; round < run.rounds; ++round) {
      {
        auto redis =
            std::make_unique<testing::RedisProcess>(std::vector<std::string>{"--appendonly", "no"});
        if (!redis->start()) {
          std::printf("\n(redis-server did not start)\n");
          return;
        }
        std::vector<Server> servers;
        servers.reserve(kServers);
        for (int i = 0; i < kServers; ++i)
          servers.push_back(start_server({"--redis", redis->endpoint()}));
        std::vector<pid_t> pids;
        std::vector<std::uint16_t> ports;
        for (const Server& server : servers) {
          pids.push_back(server.pid);
          ports.push_back(server.port);
        }
        cells[0].push_back(run_cell(pids, ports, {ports[0]}, total, run.posts, redis->pid()));
      }
      {
        std::vector<Server> floors;
        floors.reserve(kServers);
        for (int i = 0; i < kServers; ++i)
          floors.emplace_back(floor_path, std::vector<std::string>{"--hold", "7000"});
        std::vector<pid_t> pids;
        std::vector<std::uint16_t> ports;
        for (const Server& floor : floors) {
          pids.push_back(floor.pid);
          ports.push_back(floor.port);
        }
        cells[1].push_back(run_cell(pids, ports, ports, total, run.posts, 0));
      }
    }
    const auto field = [&](int setup, double Cell::*member) {
      std::vector<double> values;
      for (const Cell& cell : cells[setup]) values.push_back(cell.*member);
      return values;
    };
    std::vector<double> ratio;
    for (std::size_t r = 0; r < cells[0].size(); ++r)
      ratio.push_back(cells[0][r].last_p50 / std::max(cells[1][r].last_p50, 0.001));
    const auto most_of = [&](int setup, double Cell::*member) {
      const auto values = field(setup, member);
      return *std::max_element(values.begin(), values.end());
    };
    std::printf(
        "| %zu | %s | %s | %s | %s | %s | %.2f / %.2f | %.0f / %.0f, %.0f / %.0f | %.1f / %.1f | "
        "%.2f |\n",
        total, spread(field(0, &Cell::last_p50)).c_str(), spread(field(1, &Cell::last_p50)).c_str(),
        spread(ratio).c_str(), spread(field(0, &Cell::last_p99)).c_str(),
        spread(field(1, &Cell::last_p99)).c_str(),
        median(field(0, &Cell::connections_per_watcher_s)),
        median(field(1, &Cell::connections_per_watcher_s)), most_of(0, &Cell::slow_connects),
        most_of(0, &Cell::missed), most_of(1, &Cell::slow_connects), most_of(1, &Cell::missed),
        median(field(0, &Cell::cpu_per_post_ms)), median(field(1, &Cell::cpu_per_post_ms)),
        median(field(0, &Cell::redis_cpu_per_post_ms)));
    (void)std::fflush(stdout);
    plotted.push_back(static_cast<double>(total));
    latency[0].push_back(median(field(0, &Cell::last_p50)));
    latency[1].push_back(median(field(1, &Cell::last_p50)));
  }
  const std::string plot = std::filesystem::path(run.plot).replace_filename("scale_out.svg");
  write_plot(plot, plotted, latency, {"three natter-servers over Redis", "three held_floors"},
             "watchers over three servers");
  std::printf("\n(plot: %s)\n", plot.c_str());
}

}  // namespace natter::bench::server
