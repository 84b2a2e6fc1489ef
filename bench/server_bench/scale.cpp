// The scale benchmark: natter_load's watchers, up to 20,000 and over network
// gaps, beside held_floor, and its plot.
#include "server_bench/harness.h"

namespace natter::bench::server {
namespace {

// What natter_load measured of one server, and what the server cost meanwhile.
struct LoadRun {
  std::map<std::string, double> value;  // natter_load's name=value pairs
  double cores = 0;
  double rss_mib = 0;  // peak
};

// `addresses` 0: one for each 8 watchers, at least 64. `as_login`: the
// generator runs as that user (through setpriv), so that the server counts
// its natters as one login whatever their addresses.
LoadRun run_load(const Server& server, std::size_t watchers, int gap, int post_every, int posts,
                 int idle, std::size_t addresses = 0, const std::string& as_login = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  if (addresses == 0) addresses = std::max<std::size_t>(64, watchers / 8);
  std::vector<std::string> argv = {load_path,
                                   "--port",
                                   std::to_string(server.port),
                                   "--watchers",
                                   std::to_string(watchers),
                                   "--addresses",
                                   std::to_string(addresses),
                                   "--gap",
                                   std::to_string(gap),
                                   "--post-every",
                                   std::to_string(post_every),
                                   "--posts",
                                   std::to_string(posts)};
  if (idle != 0)
    argv.insert(argv.end(),
                {"--idle", std::to_string(idle), "--cpu-of", std::to_string(server.pid)});
  if (!as_login.empty())
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + as_login, "--regid=" + as_login,
                               "--clear-groups"});
  const double cpu_before = cpu_seconds(server.pid);
  const auto began = Clock::now();
  const pid_t load = spawn(argv, -1, out[1], -1);
  ::close(out[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  (void)natter::bench::reap(load);
  LoadRun run;
  run.cores = (cpu_seconds(server.pid) - cpu_before) /
              std::chrono::duration<double>(Clock::now() - began).count();
  run.rss_mib = status_mib(server.pid, "VmHWM:");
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
  double top = 1;
  for (const auto& line : latency)
    for (double ms : line) top = std::max(top, ms * 1.15);
  const double right = watchers.empty() ? 1 : watchers.back();
  const auto x = [&](double n) { return kLeft + (kWidth - kLeft - 20) * n / right; };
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
    for (std::size_t i = 0; i < latency[s].size() && i < watchers.size(); ++i)
      svg << x(watchers[i]) << "," << y(latency[s][i]) << " ";
    svg << "'/>\n<text x='" << kLeft + 10 << "' y='" << 20 + 16 * s << "' fill='" << colour[s]
        << "'>" << name[s] << "</text>\n";
  }
  svg << "</svg>\n";
}

}  // namespace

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
  const auto cell = [&](std::size_t watchers, int gap, int post_every, int posts) {
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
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
        const auto [ours, floor] =
            cell(watchers, gap, post_every, post_every == 1000 ? run.posts : 5 * run.posts);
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
// held_floor with the same hold; a post a second, no gap.
void per_sender(const Run& run) {
  if (floor_path.empty()) {
    std::printf("\n(no --floor: the natters-per-sender benchmark needs held_floor)\n");
    return;
  }
  const std::size_t most = most_watchers();
  std::printf(
      "\n| natters per sender | watchers | natter-server: last watcher p50 / p99 (ms) | floor: "
      "last watcher p50 / p99 | connections per watcher per second: natter-server / floor | "
      "server cores: natter-server / floor |\n|---|---|---|---|---|---|\n");
  struct Case {
    const char* name;
    std::size_t watchers;
    std::size_t addresses;
    bool login;
  };
  const bool can_switch = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  for (const Case& c :
       {Case{"1 an address", 250, 250, false}, Case{"100 an address", 1000, 10, false},
        Case{"1,000 an address", 1000, 1, false}, Case{"10,000 an address", 10000, 1, false},
        Case{"10,000 as one login", 10000, 250, true}}) {
    const std::size_t watchers = std::min(c.watchers, most);
    if (c.login && !can_switch) {
      std::printf("| %s | | (needs root and setpriv) | | | |\n", c.name);
      continue;
    }
    LoadRun runs[2];
    for (int server = 0; server < 2; ++server) {
      const Server running =
          server == 0 ? start_server({}) : Server(floor_path, {"--hold", "7000"});
      runs[server] =
          run_load(running, watchers, 0, 1000, run.posts, 0, c.addresses, c.login ? "2001" : "");
    }
    const auto v = [&](int server, const char* key) { return runs[server].value[key]; };
    std::printf("| %s | %zu | %.1f / %.1f | %.1f / %.1f | %.2f / %.2f | %.2f / %.2f |\n", c.name,
                watchers, v(0, "last_p50"), v(0, "last_p99"), v(1, "last_p50"), v(1, "last_p99"),
                v(0, "conn_per_watcher_s"), v(1, "conn_per_watcher_s"), runs[0].cores,
                runs[1].cores);
    (void)std::fflush(stdout);
  }
}

}  // namespace natter::bench::server
