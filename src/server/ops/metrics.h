// What the server counts for an operator, and its Prometheus form. Each loop
// has counters of its own that only its thread adds to (relaxed atomics, no
// lock, nothing shared on the hot path); a scrape reads them all at once.
//
// Thread rules: each counter has one writer, the thread of the loop that owns
// it, but for those bumped with bump_shared() (accepted, refused_allow, refused_proxy, refused_ban:
// every loop that accepts writes them); metrics_text() may run on any thread while the loops run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/ops/process_stats.h"

namespace natter::server {

using Count = std::atomic<std::uint64_t>;

// Bumps a counter that one thread writes.
inline void bump(Count& count, std::uint64_t by = 1) noexcept {
  count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Bumps a counter that several threads write.
inline void bump_shared(Count& count, std::uint64_t by = 1) noexcept {
  count.fetch_add(by, std::memory_order_relaxed);
}

// Seconds in fixed buckets, written by one thread.
class Latency {
 public:
  static constexpr std::array<double, 12> kBounds{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                  0.05,   0.1,   0.25,  0.5,   1,    2.5};
  void observe(std::chrono::steady_clock::duration took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    bump(buckets[bucket]);
    sum.store(sum.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
    bump(count);
  }

  std::array<Count, kBounds.size() + 1> buckets{};  // the last is +Inf
  std::atomic<double> sum{0};
  Count count{0};
};

// The main loop's.
struct MainCounters {
  Count posts_stored{0};
  Count post_bytes_stored{0};
  Count refused_too_large{0};
  Count refused_rate{0};
  Count refused_store{0};
  Count refused_reset{0};
  Count refused_stop{0};
  Count refused_banned{0};  // posts of a network banned while they waited
  Count accepted{0};
  Count refused_allow{0};
  Count refused_proxy{0};  // from a --proxy-from network without a valid header
  Count refused_ban{0};    // from a banned network (natter-admin ban)
  Count stalled{0};
  Count evicted{0};
  Count history_lines{0};  // gauges, set by the main loop
  Count history_bytes{0};
  Count store_up{1};
  Count store_skipped{0};  // entries of a shared store that it did not show
  Count stopping{0};       // 1 once the server has begun to stop
  Count posts_slowed{0};   // posts that waited for the rate
  Count posts_waiting{0};  // gauges, set once a turn: posts waiting for the rate now,
  Count pending_bytes{0};  // bytes of posts still arriving or not yet stored,
  Count pending_limit{0};  // and --max-pending
  // 1 while the machine's posts are slowed, set once a turn: the history
  // loops then ask who owns a post's connection as they pass it on, for the
  // log. Not served.
  Count machine_slowed{0};
  Latency store_commit;
  Latency post_release;
};

// A history loop's.
struct HistoryCounters {
  Count answered{0};
  Count answered_held{0};  // of those, at the end of a hold or by a change
  Count held{0};           // a gauge
  Count stalled{0};
};

// The log's, read under its own lock.
struct LogCounts {
  std::uint64_t suppressed = 0;
  std::uint64_t dropped = 0;
};

// The connections against the descriptor budget, read at a scrape.
struct Budget {
  std::uint64_t open = 0;
  std::uint64_t limit = 0;
};

// The Prometheus text of it all.
std::string metrics_text(const MainCounters& main, std::span<const HistoryCounters* const> loops,
                         LogCounts log, Budget budget, const std::optional<ProcessStats>& process,
                         std::string_view version);

}  // namespace natter::server
