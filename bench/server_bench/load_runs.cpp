// natter_load runs for the scale benchmarks, and their plot.
#include "server_bench/harness.h"

namespace natter::bench::server {

// The caller gets the child and the read end of its output, and must hand both to read_load(),
// which closes the one and reaps the other.
LoadProcess start_load(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps the pipe out of programs started meanwhile, as when several generators run
  // at once: a write end held elsewhere would keep read_load() from seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  std::vector<std::string> argv = args;
  // Through setpriv when it leads, natter_load after it.
  const auto at =
      !argv.empty() && argv.front() == "/usr/bin/setpriv" ? argv.begin() + 4 : argv.begin();
  // The 4 above is setpriv and the three options that run_load() puts in front; another option
  // there means changing it here.
  argv.insert(at, load_path);
  const pid_t load = spawn(argv, -1, out[1], -1);
  ::close(out[1]);
  return {load, out[0]};
}

// Blocks until the generator's output ends, and only then reaps it: waiting first could hang both
// sides once the pipe is full.
LoadRun read_load(LoadProcess load) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(load.out, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(load.out);
  (void)natter::bench::reap(load.pid);
  LoadRun run;
  // Fields are name=value, parted by a space or a newline: "last_p50=12.5 late=3" sets
  // value["last_p50"] to 12.5 and value["late"] to 3. Text with no further '=' ends the parse.
  for (std::size_t at = 0; at < text.size();) {
    const auto equals = text.find('=', at);
    if (equals == std::string::npos) break;
    const auto end = text.find_first_of(" \n", equals);
    const std::string name = text.substr(at, equals - at);
    if (name == "per_post") {
      // per_post holds a comma-separated list, one number a post: "3.5,4,7" gives three entries,
      // the last found by there being no comma after it.
      for (const char* value = text.c_str() + equals + 1;;) {
        char* next = nullptr;
        run.per_post.push_back(std::strtod(value, &next));
        if (next == value || *next != ',') break;
        value = next + 1;
      }
    } else {
      run.value[name] = std::strtod(text.c_str() + equals + 1, nullptr);
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return run;
}

LoadRun run_load(const Server& server, std::size_t watchers, int gap, int post_every, int posts,
                 int idle, std::size_t addresses, const std::string& as_login) {
  // By default 8 watchers share an address, with at least 64 addresses: 1,000 watchers get 125,
  // and 64 get 64.
  if (addresses == 0) addresses = std::max<std::size_t>(64, watchers / 8);
  std::vector<std::string> argv = {
      "--port",       std::to_string(server.port), "--watchers", std::to_string(watchers),
      "--addresses",  std::to_string(addresses),   "--gap",      std::to_string(gap),
      "--post-every", std::to_string(post_every),  "--posts",    std::to_string(posts)};
  if (idle != 0)
    argv.insert(argv.end(),
                {"--idle", std::to_string(idle), "--cpu-of", std::to_string(server.pid)});
  // setpriv has to come first, since start_load() looks for it only at the front. The login serves
  // as both user and group.
  if (!as_login.empty())
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + as_login, "--regid=" + as_login,
                               "--clear-groups"});
  const double cpu_before = cpu_seconds(server.pid);
  const auto began = Clock::now();
  LoadRun run = read_load(start_load(argv));
  // CPU time over wall time for the generator's whole life, connecting included: 3 CPU seconds in
  // 2 s are 1.5 cores.
  run.cores = (cpu_seconds(server.pid) - cpu_before) /
              std::chrono::duration<double>(Clock::now() - began).count();
  // The peak since the server started, not since this load, so runs to be compared need a fresh
  // server each; it must still be running here.
  run.rss_mib = status_mib(server.pid, "VmHWM:");
  return run;
}

// Minimum, median and maximum. With an even count the upper middle value is taken: 4, 1, 3, 2
// gives "1.00 / 3.00 / 4.00".
std::string spread(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[96];
  (void)std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", values.front(),
                      values[values.size() / 2], values.back());
  return text;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// main() raises the soft limit to the hard one before any benchmark, so the hard one counts. 1,000
// descriptors are kept back: a limit of 20,000 allows 19,000 watchers.
std::size_t most_watchers() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_max > 1000 ? static_cast<std::size_t>(files.rlim_max) - 1000 : 0;
}

// Entry i of each latency line belongs to watchers[i], and watchers must ascend, as the last one
// sets the right edge.
void write_plot(const std::string& path, const std::vector<double>& watchers,
                const std::vector<double> (&latency)[2], const std::array<std::string, 2>& names,
                const std::string& x_label) {
  constexpr double kWidth = 640;
  constexpr double kHeight = 360;
  constexpr double kLeft = 60;
  constexpr double kBottom = 40;
  // Starting at 1 keeps y() from dividing by zero; the 1.15 leaves room above the highest point.
  double top = 1;
  for (const auto& line : latency)
    for (double ms : line) top = std::max(top, ms * 1.15);
  const double right = watchers.empty() ? 1 : watchers.back();
  const auto x = [&](double n) { return kLeft + (kWidth - kLeft - 20) * n / right; };
  // SVG's y grows downwards: 0 ms lies at 320 and top at 20.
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
  svg << "<text x='" << (kLeft + kWidth) / 2 << "' y='" << kHeight - 6 << "' text-anchor='middle'>"
      << x_label << "</text>\n<text x='14' y='" << kHeight / 2 << "' transform='rotate(-90 14 "
      << kHeight / 2 << ")' text-anchor='middle'>last watcher has the post, p50 (ms)</text>\n";
  const char* colour[2] = {"#1f77b4", "#d62728"};
  for (int s = 0; s < 2; ++s) {
    svg << "<polyline fill='none' stroke='" << colour[s] << "' stroke-width='2' points='";
    for (std::size_t i = 0; i < latency[s].size() && i < watchers.size(); ++i)
      svg << x(watchers[i]) << "," << y(latency[s][i]) << " ";
    svg << "'/>\n<text x='" << kLeft + 10 << "' y='" << 20 + 16 * s << "' fill='" << colour[s]
        << "'>" << names[static_cast<std::size_t>(s)] << "</text>\n";
  }
  svg << "</svg>\n";
}

}  // namespace natter::bench::server
