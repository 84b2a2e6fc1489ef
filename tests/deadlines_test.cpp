// The stall rules as pure logic: who is dropped, when, and why.
#include "server/loop/deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace natter::server {
namespace {

using namespace std::chrono_literals;

// One sender's behaviour in simulated time. `why` needs to be only a part of the reason given, so
// rows may leave out the exact byte count.
struct Pace {
  const char* name;
  std::uint64_t burst;                                  // bytes at the start
  std::uint64_t per_tick;                               // then bytes each 100 ms
  std::optional<std::chrono::milliseconds> dropped_by;  // nothing: kept for 60 s
  const char* why;
};

// 10 s stall limit, 100 bytes/s over 3 s windows: the defaults.
TEST(StallRules, ABurstBuysOneWindowAndATrickleIsDroppedWithinTwo) {
  // The minimum is 300 bytes per 3 s window. One byte per tick gives about 30 and fails, while ten
  // give exactly 300 and pass, so the limit is inclusive. The megabyte satisfies the first window
  // only, hence 6 s.
  const Pace paces[] = {
      {"silent", 0, 0, 3'000ms, "too slow: 0 bytes in the last 3000 ms"},
      {"a megabyte, then a byte each 100 ms", 1 << 20, 1, 6'000ms, "too slow"},
      {"a trickle from the start", 0, 1, 3'000ms, "too slow"},
      {"exactly the minimum rate", 0, 10, std::nullopt, ""},
      {"fast", 0, 1000, std::nullopt, ""},
  };
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.name);
    Deadlines deadlines(StallRules::for_limits(10'000ms, 100));
    Timed timed;
    auto now = Clock::time_point{} + 1h;
    const auto start = now;
    deadlines.begin(timed, now, Phase::kBulk);
    Deadlines::progress(timed, now, pace.burst);
    std::optional<std::string> why;
    while (!why && now - start < 60s) {
      // Time is just a value passed in, so 60 s of traffic need no sleeping. Progress is recorded
      // before the deadline is checked, so bytes arriving on the tick that closes a window still
      // count. When `judge` gives no reason it must also move the deadline on, or the inner loop
      // would never end.
      now += 100ms;
      Deadlines::progress(timed, now, pace.per_tick);
      while (!why && deadlines.due(now) == &timed) why = deadlines.judge(timed, now);
    }
    if (!pace.dropped_by) {
      EXPECT_FALSE(why.has_value()) << *why;
      continue;
    }
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(pace.why), std::string::npos) << *why;
    EXPECT_LE(now - start, *pace.dropped_by);
  }
}

TEST(StallRules, AByteMustComeWithinASecond) {
  Deadlines deadlines(StallRules::for_limits(10'000ms, 100));
  Timed timed;
  auto now = Clock::time_point{} + 1h;
  deadlines.begin(timed, now, Phase::kByte);
  // One second applies here although the stall limit is 10 s. The deadline is inclusive: nothing
  // is due at 999 ms, and the entry is due at 1000 ms.
  now += 999ms;
  EXPECT_EQ(deadlines.due(now), nullptr);
  now += 1ms;
  ASSERT_EQ(deadlines.due(now), &timed);
  EXPECT_EQ(deadlines.judge(timed, now), "no progress for 1000 ms");
}

TEST(StallRules, AWaitOnlyNeedsProgressAndAnExcuseCountsAsProgress) {
  Deadlines deadlines(StallRules::for_limits(1'000ms, 100));
  Timed timed;
  auto now = Clock::time_point{} + 1h;
  deadlines.begin(timed, now, Phase::kWait);
  now += 999ms;
  EXPECT_EQ(deadlines.due(now), nullptr);
  Deadlines::excuse(timed, now);
  // At 1499 ms the entry is still due by its first deadline of 1000 ms, but `judge` finds only 500
  // ms since the excuse and keeps it. Another second makes that 1500 ms, and the reason names the
  // 1000 ms limit, not the time elapsed.
  now += 500ms;
  ASSERT_EQ(deadlines.due(now), &timed);
  EXPECT_FALSE(deadlines.judge(timed, now).has_value()) << "an excuse was not counted";
  now += 1'000ms;
  ASSERT_EQ(deadlines.due(now), &timed);
  EXPECT_EQ(deadlines.judge(timed, now), "no progress for 1000 ms");
}

}  // namespace
}  // namespace natter::server
