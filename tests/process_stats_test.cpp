// This process's figures from /proc: the stat line's fields after a command
// name with spaces and parentheses, and the figures of the test itself.
#include "server/ops/process_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace natter {
namespace {

TEST(ProcessStats, StatFieldsAfterACommandNameWithSpacesAndParentheses) {
  // pid (comm) state, then fields 4 to 22: utime is 14, stime 15, starttime 22.
  const std::string stat =
      "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 123 45 0 0 20 0 3 0 98765 1000 200 "
      "18446744073709551615\n";
  const auto ticks = server::parse_stat(stat);
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ(ticks->user, 123U);
  EXPECT_EQ(ticks->system, 45U);
  EXPECT_EQ(ticks->start, 98765U);
  EXPECT_FALSE(server::parse_stat("42 (short) S 1 2 3").has_value());
  EXPECT_FALSE(server::parse_stat("no parenthesis").has_value());
  const auto own = server::read_process_stats();
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->resident_bytes, 0U);
  EXPECT_GT(own->open_fds, 2U);
  EXPECT_GT(own->start_time_seconds, 1.6e9);
}

}  // namespace
}  // namespace natter
