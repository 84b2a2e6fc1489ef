// The stall rules of a connection that the server waits on, so that neither
// silence nor a trickle can hold a descriptor or a share of a budget:
// - progress within the stall limit: no connection goes `stall` without moving
//   a byte, and one byte that the protocol expects at once (the request byte,
//   the go-ahead) must come within `first_byte`;
// - in a bulk phase (a post being read, a reply being sent), at least
//   `min_rate` bytes a second over every window of `window`, counted afresh
//   in each window, so a burst at the start buys one window, not hours.
// What counts as moved is what the peer did: bytes read from it, bytes it
// acknowledged of a reply (not those the kernel took from the server), bytes
// waiting in the kernel for a post the server does not read for a while. The
// owner measures that when a deadline comes (refresh()), so that the hot path
// only adds bytes and the ordered set of deadlines is touched once a window.
//
// Thread rules: a Deadlines and the Timed connections in it belong to one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "server/loop/clock.h"

namespace natter::server {

struct StallRules {
  std::chrono::milliseconds stall;
  std::uint64_t min_rate;  // bytes a second; 0 for none
  std::chrono::milliseconds window;
  std::chrono::milliseconds first_byte;

  // The rules for a stall limit and a minimum rate: a rate window of a few
  // seconds and a second for a single byte, neither past the stall limit.
  static StallRules for_limits(std::chrono::milliseconds stall, std::uint64_t min_rate) noexcept;
};

// What the server waits on the peer for.
enum class Phase : std::uint8_t {
  kByte,  // one byte, at once
  kBulk,  // a post or a reply: the minimum rate applies
  kWait,  // anything else: progress within the stall limit
};

// Embedded in each connection that a loop times.
struct Timed {
  Clock::time_point last_progress{};
  Clock::time_point window_start{};
  std::uint64_t moved = 0;            // bytes moved in this phase
  std::uint64_t window_base = 0;      // `moved` when the window began
  std::chrono::milliseconds limit{};  // the longest it may go without progress
  bool rated = false;                 // a bulk phase: the minimum rate applies
  bool timed = false;
  std::multimap<Clock::time_point, Timed*>::iterator at;
};

class Deadlines {
 public:
  explicit Deadlines(StallRules rules) : rules_(rules) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // A new phase: the server now waits on the peer for something else.
  void begin(Timed& timed, Clock::time_point now, Phase phase);
  // Bytes moved by the peer; cheap, for every read and send.
  static void progress(Timed& timed, Clock::time_point now, std::uint64_t bytes) noexcept {
    if (bytes == 0) return;
    timed.moved += bytes;
    timed.last_progress = now;
  }
  // What the peer has moved in all in this phase, as measured now.
  static void moved_to(Timed& timed, Clock::time_point now, std::uint64_t total) noexcept {
    if (total > timed.moved) progress(timed, now, total - timed.moved);
  }
  // The server itself holds the peer back: it counts as moving, and a new
  // window begins.
  static void excuse(Timed& timed, Clock::time_point now) noexcept {
    timed.last_progress = timed.window_start = now;
    timed.window_base = timed.moved;
  }
  // The server is the one waiting now (held), or the connection is gone.
  void clear(Timed& timed) noexcept;

  // A connection whose deadline has come, or null.
  Timed* due(Clock::time_point now) const noexcept;
  // Judges a connection whose deadline has come: why it must go, or nothing,
  // and then its next deadline is set.
  std::optional<std::string> judge(Timed& timed, Clock::time_point now);
  Clock::time_point next() const noexcept;  // time_point::max() when none is timed

 private:
  void schedule(Timed& timed);

  StallRules rules_;
  std::multimap<Clock::time_point, Timed*> due_;
};

}  // namespace natter::server
