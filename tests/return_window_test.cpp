// The return window on its own, without sockets: how many released natters
// of one listening socket may be on their way back, and when the loops that
// wait for it are woken.
#include "server/history/return_window.h"

#include <gtest/gtest.h>

namespace natter::server {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart{};

// Takes until the door refuses or `most` were taken: how many it let go.
std::size_t take_all(ReturnWindow& window, std::size_t door, Clock::time_point now,
                     std::size_t most = 100000) {
  std::size_t taken = 0;
  while (taken < most && window.take(door, now)) ++taken;
  return taken;
}

TEST(ReturnWindow, HalfABacklogMayBeOnItsWayBackAndArrivalsMakeRoom) {
  ReturnWindow window({{10, 4096}, {11, 4096}});
  int reopened = 0;
  window.on_reopen([&] { ++reopened; });
  EXPECT_EQ(window.door_of(11), 1U);
  EXPECT_EQ(window.door_of(12), window.doors());

  EXPECT_EQ(take_all(window, 0, kStart), 2048U);
  // The other socket's natters are not held back by this one's.
  EXPECT_EQ(take_all(window, 1, kStart, 10), 10U);
  // Arrivals below half the window do not wake anyone; at half they do, once.
  window.arrived(0, 1000, 0, kStart + 1ms);
  EXPECT_EQ(reopened, 0);
  window.arrived(0, 100, 0, kStart + 1ms);
  EXPECT_EQ(reopened, 1);
  window.arrived(0, 100, 0, kStart + 1ms);
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(take_all(window, 0, kStart + 2ms), 1200U);
  // A door nobody counts (a connection from the main loop) never waits.
  EXPECT_TRUE(window.take(window.doors(), kStart));
  EXPECT_TRUE(window.take(SIZE_MAX, kStart));
}

TEST(ReturnWindow, WhatWaitsInTheBacklogCountsAndNattersThatNeverComeAreForgotten) {
  ReturnWindow window({{10, 100}});
  EXPECT_EQ(take_all(window, 0, kStart), 50U);
  // They were all accepted, but the backlog is still full of others.
  window.arrived(0, 50, 60, kStart + 1ms);
  EXPECT_EQ(window.on_way(0, kStart + 1ms), 60U);
  EXPECT_FALSE(window.take(0, kStart + 1ms));
  window.arrived(0, 1, 0, kStart + 2ms);
  EXPECT_EQ(take_all(window, 0, kStart + 2ms), 50U);
  // None of those comes back: after the window forgets them, more may go.
  EXPECT_FALSE(window.take(0, kStart + 2ms + ReturnWindow::kForget));
  EXPECT_EQ(take_all(window, 0, kStart + 3ms + ReturnWindow::kForget), 50U);
}

TEST(ReturnWindow, ASocketWhoseBacklogIsUnknownNeverRefuses) {
  ReturnWindow window({{10, SIZE_MAX}});
  EXPECT_EQ(take_all(window, 0, kStart, 50000), 50000U);
}

}  // namespace
}  // namespace natter::server
