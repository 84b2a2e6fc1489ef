// Measures the real natter-server with real natter clients on loopback: the
// cost of idle clients, post-to-screen latency, first views, memory with many
// held requests, post rates, a probe under a lockout attack, and the history
// file against memory. Watchers are natter processes whose standard output is
// a pipe read here; every figure comes from one run, side by side.
//
// Usage: server_bench NATTER NATTER_SERVER [--seconds S] [--watchers N] [--work DIR]
//                     [--floor HELD_FLOOR] [--benchmarks NAME,...]
// Each benchmark is one named function in the table below, its code in the
// file of its group (leveldb's
// db_bench is the model); --benchmarks picks them, in order. With --floor,
// post-to-screen latency is also measured against held_floor, a bare server
// that does nothing but hold and answer, as the least that any server could
// cost the same natter clients on this machine.
#include "server_bench/harness.h"

namespace natter::bench::server {
namespace {

struct Benchmark {
  std::string_view name;
  void (*run)(const Run&);
  std::string_view about;
};

constexpr Benchmark kBenchmarks[] = {
    {"holds", holds, "--hold 0 beside the defaults: idle CPU, latency, first view, memory, posts"},
    {"floor", floor, "post to screen beside held_floor (needs --floor)"},
    {"posters", posters, "posts/s from 1, 4 and 32 natters beside bare senders"},
    {"attack", attack, "a probe's history requests under 4000 stalled posts"},
    {"redis", redis, "three servers over one Redis stream beside one in memory"},
    {"replicas", replicas, "--redis-replicas 1 beside 0 over a master and a replica"},
    {"file", history_file, "--history-file beside memory, and start-up with 1 GiB"},
    {"bound", history_bound, "--history-max-bytes 1 MiB beside no bound: what compactions cost"},
    {"scale", scale, "natter_load: up to 20,000 watchers and network gaps, beside held_floor"},
    {"latency", latency, "post to screen at 64 and --watchers, one line"},
    {"idle", idle, "64 idle natters and the server, one line"},
    {"lookup", lookup, "what telling a loopback sender costs, beside getsockname()"},
    {"per_sender", per_sender,
     "1 to 10,000 natters per address, and as one login, beside held_floor"},
    {"scale_out", scale_out,
     "15,000 to 50,000 watchers over three servers and Redis, beside three held_floors"},
};
constexpr std::string_view kDefaultRun = "holds,floor,posters,attack,redis,replicas,file";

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
}  // namespace natter::bench::server

int main(int argc, char** argv) {
  using namespace natter::bench::server;
  natter::bench::Children::stop_on_exit();
  if (argc < 3) return usage("needs the natter and natter-server programs");
  natter_path = argv[1];
  server_path = argv[2];
  {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    load_path =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/natter_load";
  }
  Run run;
  std::string_view names = kDefaultRun;
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 == argc) return usage("a flag without its value");
    const char* value = argv[i + 1];
    if (flag == "--seconds") {
      run.seconds = std::max(1.0, std::strtod(value, nullptr));
    } else if (flag == "--watchers") {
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
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (const Benchmark* benchmark : chosen) benchmark->run(run);
  return 0;
}
