// The stall rules of a connection that the server waits on: progress within
// the stall limit, and after a grace a minimum average rate, so that neither
// silence nor a trickle can hold a descriptor. Deadlines keeps every timed
// connection of one event loop in deadline order.
//
// Thread rules: a Deadlines and the Timed connections in it belong to one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace natter::server {

using Clock = std::chrono::steady_clock;

struct StallRules {
  std::chrono::milliseconds stall;
  std::uint64_t min_rate;  // bytes a second; 0 for none
  std::chrono::milliseconds grace;
};

// Embedded in each connection that a loop times.
struct Timed {
  Clock::time_point phase_start{};
  Clock::time_point last_progress{};
  std::uint64_t phase_bytes = 0;
  bool timed = false;
  std::multimap<Clock::time_point, Timed*>::iterator at;
};

class Deadlines {
 public:
  explicit Deadlines(StallRules rules) : rules_(rules) {}

  // A new phase: the server now waits on the peer for something else.
  void begin(Timed& timed);
  void progress(Timed& timed, std::uint64_t bytes);
  // The server is the one waiting now (held, paused), or the connection is gone.
  void clear(Timed& timed);

  // The connection whose deadline has passed, or null.
  Timed* expired(Clock::time_point now) const;
  // Why it is dropped, for the log.
  std::string why(const Timed& timed, Clock::time_point now) const;
  Clock::time_point next() const;  // time_point::max() when none is timed

 private:
  void schedule(Timed& timed);

  StallRules rules_;
  std::multimap<Clock::time_point, Timed*> due_;
};

}  // namespace natter::server
