// The hold rule's benchmarks: --hold 0 beside the defaults, post to screen
// beside held_floor, and the one-line latency and idle figures.
#include "server_bench/harness.h"

namespace natter::bench::server {

// --hold 0 beside the defaults: what holding requests buys and costs.
void holds(const Run& run) {
  std::printf("| measure | --hold 0 | defaults | goal |\n|---|---|---|---|\n");
  // Index 0 holds the figures of --hold 0 and index 1 those of the defaults, the order of the
  // table's columns. The rows wait until after the loop because each one needs both modes.
  double cpu[2];
  Latency near[2];
  Latency far[2];
  double view[2];
  double rate[2];
  for (int mode = 0; mode < 2; ++mode) {
    const std::vector<std::string> args = mode == 0 ? kHoldZero : std::vector<std::string>{};
    {
      // Each measure gets a server of its own, whose lifetime ends with its block or statement, so
      // that clients of one measure don't load the next.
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
      // kKeepAll is added in both modes, so the two rates differ by the hold alone. The watchers
      // are declared after the server, so they stay for the whole of post_rate and are destroyed
      // before the server is.
      Server server = start_server(with(args, kKeepAll));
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
    // Measured with the defaults only, as the figure is about held requests; the --hold 0 column
    // stays blank.
    Server server = start_server({});
    std::printf(
        "| server memory, 1000 held requests and a 1000-line history | | %.1f MiB | <= 32 MiB |\n",
        parked_memory(server));
  }
  // The ratio is defaults over --hold 0: 45,000 against 50,000 posts/s prints 0.90 x, which just
  // meets the goal.
  std::printf(
      "| posts/s from 32 posting natters while 64 watch | %.0f | %.0f (%.2f x) | >= 0.9 x |\n",
      rate[0], rate[1], rate[1] / rate[0]);
  (void)std::fflush(stdout);
}

// Post to screen beside held_floor, the least any server could cost.
void floor(const Run& run) {
  // The default run includes this benchmark, so a missing --floor prints a note and lets the
  // benchmarks after it go on.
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

// The first row of holds for the defaults alone; --seconds sets the time given to idle_cpu.
void idle(const Run& run) {
  Server server = start_server({});
  std::printf("64 idle natters and the server: %.3f cores\n", idle_cpu(server, 64, run.seconds));
  (void)std::fflush(stdout);
}

}  // namespace natter::bench::server
