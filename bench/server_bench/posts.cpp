// Posts: the rate from 1, 4 and 32 posting natters beside bare senders, and a
// probe's history requests under a lockout attack of stalled posts.
#include "server_bench/harness.h"

namespace natter::bench::server {

// Posts stored a second from 1, 4 and 32 natters, beside bare senders.
void posters(const Run& /*run*/) {
  std::printf(
      "\n| posting natters | posts/s stored | bare loop, same senders | ratio "
      "|\n|---|---|---|---|\n");
  for (int count : {1, 4, 32}) {
    Server server = start_server(kKeepAll);
    const int lines = 32000 / count;
    const double natter_rate = post_rate(server, count, lines);
    const double bare = floor_post_rate(server, count, lines);
    std::printf("| %d | %.0f | %.0f | %.2f |\n", count, natter_rate, bare, natter_rate / bare);
    (void)std::fflush(stdout);
  }
}

// A probe's history requests while one address holds 4000 stalled posts.
void attack(const Run& /*run*/) {
  Server server = start_server(kHoldZero);
  const Latency quiet = probe_under_attack(server);
  std::printf(
      "\nprobe history request under 4000 stalled posts from one address: p50 %.2f ms, p99 %.2f "
      "ms (goal p99 < 10 ms)\n",
      quiet.p50_ms, quiet.p99_ms);
  (void)std::fflush(stdout);
}

}  // namespace natter::bench::server
