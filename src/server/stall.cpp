// Stall deadlines.
#include "server/stall.h"

namespace natter::server {

void Deadlines::begin(Timed& timed) {
  timed.phase_start = timed.last_progress = Clock::now();
  timed.phase_bytes = 0;
  schedule(timed);
}

void Deadlines::progress(Timed& timed, std::uint64_t bytes) {
  timed.last_progress = Clock::now();
  timed.phase_bytes += bytes;
  schedule(timed);
}

// A second call does nothing: `timed` says whether `at` still points into due_, and erasing by
// iterator removes just this entry even where others share its time.
void Deadlines::clear(Timed& timed) {
  if (!timed.timed) return;
  due_.erase(timed.at);
  timed.timed = false;
}

// Takes the earlier of the two deadlines. With min_rate 1000 and grace 5000 ms, 2000 bytes earn
// 2000 ms, so the rate deadline falls 7000 ms after phase_start, however recent the last progress.
void Deadlines::schedule(Timed& timed) {
  clear(timed);
  auto due = timed.last_progress + rules_.stall;
  if (rules_.min_rate != 0) {
    const auto earned = std::chrono::milliseconds(timed.phase_bytes * 1000 / rules_.min_rate);
    due = std::min(due, timed.phase_start + rules_.grace + earned);
  }
  timed.at = due_.emplace(due, &timed);
  timed.timed = true;
}

// The entry stays in due_, so the caller must clear or reschedule it, or the next call returns it
// again.
Timed* Deadlines::expired(Clock::time_point now) const {
  if (due_.empty() || due_.begin()->first > now) return nullptr;
  return due_.begin()->second;
}

std::string Deadlines::why(const Timed& timed, Clock::time_point now) const {
  if (now - timed.last_progress >= rules_.stall)
    return "no progress for " + std::to_string(rules_.stall.count()) + " ms";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - timed.phase_start);
  return "too slow: " + std::to_string(timed.phase_bytes) + " bytes in " +
         std::to_string(ms.count()) + " ms";
}

Clock::time_point Deadlines::next() const {
  return due_.empty() ? Clock::time_point::max() : due_.begin()->first;
}

}  // namespace natter::server
