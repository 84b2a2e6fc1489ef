// Stall deadlines and the windowed rate rule.
#include "server/loop/deadlines.h"

#include <algorithm>

#include "server/loop/tunables.h"

namespace natter::server {

// Orders the timed connections by the moment each must next be looked at, so the owner asks only
// about the earliest. begin() sets a phase's limits and enters the connection; progress() leaves
// that entry alone, so a deadline may come early, and judge() then either gives a reason or sets a
// later one.
StallRules StallRules::for_limits(std::chrono::milliseconds stall,
                                  std::uint64_t min_rate) noexcept {
  return {stall, min_rate, std::min(kRateWindow, stall), std::min(kFirstByteWait, stall)};
}

void Deadlines::begin(Timed& timed, Clock::time_point now, Phase phase) {
  timed.last_progress = timed.window_start = now;
  timed.moved = timed.window_base = 0;
  timed.rated = phase == Phase::kBulk && rules_.min_rate != 0;
  timed.limit = phase == Phase::kByte ? rules_.first_byte : rules_.stall;
  schedule(timed);
}

void Deadlines::clear(Timed& timed) noexcept {
  if (!timed.timed) return;
  due_.erase(timed.at);
  timed.timed = false;
}

void Deadlines::schedule(Timed& timed) {
  // The old entry must go first: overwriting `at` would lose it and leave a stale pointer in the
  // map.
  clear(timed);
  auto due = timed.last_progress + timed.limit;
  if (timed.rated) due = std::min(due, timed.window_start + rules_.window);
  timed.at = due_.emplace(due, &timed);
  timed.timed = true;
}

// The entry stays in the map, so the same connection comes back until judge() passes it or clear()
// takes it out.
Timed* Deadlines::due(Clock::time_point now) const noexcept {
  if (due_.empty() || due_.begin()->first > now) return nullptr;
  return due_.begin()->second;
}

std::optional<std::string> Deadlines::judge(Timed& timed, Clock::time_point now) {
  if (now - timed.last_progress >= timed.limit)
    return "no progress for " + std::to_string(timed.limit.count()) + " ms";
  if (timed.rated && now - timed.window_start >= rules_.window) {
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - timed.window_start);
    const std::uint64_t got = timed.moved - timed.window_base;
    // At 1000 bytes a second and a 3000 ms window, 3000 bytes are needed, however late the check
    // comes.
    const auto need = rules_.min_rate * static_cast<std::uint64_t>(rules_.window.count()) / 1000;
    if (got < need) {
      return "too slow: " + std::to_string(got) + " bytes in the last " +
             std::to_string(span.count()) + " ms";
    }
    timed.window_start = now;
    timed.window_base = timed.moved;
  }
  schedule(timed);
  return std::nullopt;
}

Clock::time_point Deadlines::next() const noexcept {
  return due_.empty() ? Clock::time_point::max() : due_.begin()->first;
}

}  // namespace natter::server
