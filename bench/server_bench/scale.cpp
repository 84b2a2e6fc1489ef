// The scale benchmark: natter_load's watchers, up to 20,000 and over network
// gaps, beside held_floor, and its plot.
#include "server_bench/harness.h"

namespace natter::bench::server {

// natter-server beside held_floor with the same hold, under natter_load: the
// grid of watchers, post rates and gaps, the paths of a network, and idle.
void scale(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the scale benchmark needs held_floor)\n");
    return;
  }
  const std::size_t most = most_watchers();
  // Server 0 is natter-server and 1 the floor, here and in every array indexed by server below.
  const auto start = [&](int server) {
    // The floor is given natter-server's default hold.
    return server == 0 ? start_server({}) : Server(floor_path, {"--hold", "7000"});
  };
  // Runs one setting against both servers in turn, prints its row, and returns the two median
  // last-watcher latencies for the plot.
  const auto cell = [&](std::size_t watchers, int gap, int post_every, int posts) {
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
      // A new server for each run, gone before the next one starts: peak memory covers a process's
      // whole life, so a reused server would carry over the peak of an earlier cell.
      const Server running = start(server);
      runs[server] = run_load(running, watchers, gap, post_every, posts, 0);
    }
    // A figure that natter_load did not print reads as 0 here, because operator[] adds the missing
    // key.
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
  // Twelve columns, in the order of the row that cell() prints; a change to one needs the same
  // change to the other. Both tables below use it.
  const char* header =
      "| watchers | gap | a post every | natter-server: last watcher p50 / p99 (ms) | floor: "
      "last watcher p50 / p99 | natter-server: watcher-post pairs p50 / p99 | natter-server: "
      "worst watcher's p99 | pairs later than gap + 100 ms: natter-server / floor | connections "
      "per watcher per second | connects over 1 s | server cores | server peak RSS (MiB) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::printf("\n%s", header);
  // The network paths: small crowds over growing gaps, at a post a second. Their latencies are not
  // plotted, as the plot is for no gap.
  for (const int gap : {10, 40, 100})
    for (const std::size_t watchers : {std::size_t{64}, std::size_t{1000}})
      (void)cell(watchers, gap, 1000, run.posts);

  std::printf("\n%s", header);
  std::vector<double> plotted;
  std::vector<double> latency[2];
  for (std::size_t watchers :
       {std::size_t{1000}, std::size_t{5000}, std::size_t{10000}, std::size_t{20000}}) {
    // A size over the limit is lowered, not skipped: where 15,000 fit, the 20,000 row is measured
    // with 15,000, and the plot gets that number too.
    if (watchers > most) {
      std::printf("| %zu: the descriptor limit (%zu here) allows %zu | | | | | | | | | | | |\n",
                  watchers, most + 1000, most);
      watchers = most;
    }
    for (const int post_every : {1000, 100}) {
      for (const int gap : {0, 40}) {
        // Ten times the post rate gets five times the posts, so the fast runs post for half as
        // long: 60 posts take about 60 s at 1000 ms, and 300 about 30 s at 100 ms.
        const auto [ours, floor] =
            cell(watchers, gap, post_every, post_every == 1000 ? run.posts : 5 * run.posts);
        // One of the four cells of each size is plotted. The three vectors grow together, which
        // keeps their entries matched for write_plot().
        if (post_every == 1000 && gap == 0) {
          plotted.push_back(static_cast<double>(watchers));
          latency[0].push_back(ours);
          latency[1].push_back(floor);
        }
      }
    }
  }
  write_plot(run.plot, plotted, latency, {"natter-server", "held_floor"}, "watchers");
  std::printf("\n(plot: %s)\n", run.plot.c_str());

  std::printf("\n| idle %d s | natter-server | floor |\n|---|---|---|\n", run.idle);
  for (const std::size_t watchers : {std::size_t{1000}, std::min<std::size_t>(10000, most)}) {
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
      const Server running = start(server);
      // A single post, as the quiet time is what is measured. A nonzero idle makes run_load() pass
      // the server's pid along, and idle_cores is read from the output below.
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

// The hold rule by natters per sender: 1, 100, 1,000 and 10,000 natters
// behind one address, and 10,000 as one login from 250 addresses, beside
// held_floor with the same hold; a post a second, no gap. Each case runs
// --rounds times, the two servers in turn within a round; each cell is the
// min / median / max over the rounds.
void per_sender(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the natters-per-sender benchmark needs held_floor)\n");
    return;
  }
  const std::size_t most = most_watchers();
  std::printf(
      "\n%d rounds, min / median / max\n\n| natters per sender | watchers | natter-server: last "
      "watcher p50 (ms) | floor: last watcher p50 | last p50 over the floor's | natter-server: "
      "last p99 | floor: last p99 | connections per watcher per second from the first post: "
      "natter-server | floor | natter-server over the floor | the same from the start, median: "
      "natter-server / floor | views missed: natter-server / floor (most) | server cores: "
      "natter-server / floor (median) |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
      run.rounds);
  // Natters per address are watchers / addresses, 1000 / 10 = 100 in the second case. With login
  // set, all the natters also run as one user.
  struct Case {
    const char* name;
    std::size_t watchers;
    std::size_t addresses;
    bool login;
  };
  // Taking on another user needs root, and setpriv at the very path that run_load() uses.
  const bool can_switch = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  // The login case spreads 10,000 natters over 250 addresses, 40 on each, so that the login is
  // what they all share, not the address.
  for (const Case& c :
       {Case{"1 an address", 250, 250, false}, Case{"100 an address", 1000, 10, false},
        Case{"1,000 an address", 1000, 1, false}, Case{"10,000 an address", 10000, 1, false},
        Case{"10,000 as one login", 10000, 250, true}}) {
    // The label keeps the case's own number; the watchers column shows how many really ran.
    const std::size_t watchers = std::min(c.watchers, most);
    if (c.login && !can_switch) {
      std::printf("| %s | | (needs root and setpriv) | | | | | | | | | |\n", c.name);
      continue;
    }
    // Indexed by server, with one entry a round; the two ratios have one entry a round for the
    // pair.
    std::vector<double> p50[2], p99[2], rate[2], steady[2], cores[2], p50_ratio, rate_ratio;
    double missed[2] = {0, 0};
    for (int round = 0; round < run.rounds; ++round) {
      LoadRun runs[2];
      for (int server = 0; server < 2; ++server) {
        const Server running =
            server == 0 ? start_server({}) : Server(floor_path, {"--hold", "7000"});
        // The login is a numeric id, used for user and group alike; an empty one leaves setpriv
        // out.
        runs[server] =
            run_load(running, watchers, 0, 1000, run.posts, 0, c.addresses, c.login ? "2001" : "");
        p50[server].push_back(runs[server].value["last_p50"]);
        p99[server].push_back(runs[server].value["last_p99"]);
        rate[server].push_back(runs[server].value["conn_per_watcher_s"]);
        steady[server].push_back(runs[server].value["steady_conn_per_watcher_s"]);
        cores[server].push_back(runs[server].cores);
        // The worst round is kept, not the median, so that views missed in a single round still
        // show in the table.
        missed[server] = std::max(missed[server], runs[server].value["missed"]);
      }
      // Ratios are taken within a round, from the values just added, so each compares two
      // neighbouring runs: 12 ms over 8 ms is 1.5. Their median can therefore differ from the
      // ratio of the two medians. The 0.001 keeps a floor of 0 from dividing.
      p50_ratio.push_back(p50[0].back() / std::max(p50[1].back(), 0.001));
      // This ratio uses the connection rate from the first post on; the rate over the whole run,
      // with the start's connections in it, is printed only as medians.
      rate_ratio.push_back(steady[0].back() / std::max(steady[1].back(), 0.001));
    }
    std::printf(
        "| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %.2f / %.2f | %.0f / %.0f | %.2f / "
        "%.2f |\n",
        c.name, watchers, spread(p50[0]).c_str(), spread(p50[1]).c_str(), spread(p50_ratio).c_str(),
        spread(p99[0]).c_str(), spread(p99[1]).c_str(), spread(steady[0]).c_str(),
        spread(steady[1]).c_str(), spread(rate_ratio).c_str(), median(rate[0]), median(rate[1]),
        missed[0], missed[1], median(cores[0]), median(cores[1]));
    (void)std::fflush(stdout);
  }
}

}  // namespace natter::bench::server
