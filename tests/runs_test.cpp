// The turn a sender's waiting posts take: one person's in the order they
// came, the machine's by runs, each in its own order, a line on its own
// after about one post of each other busy run, and no run starved.
#include "server/posts/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natter::server {
namespace {

using namespace std::chrono_literals;

RunKey key_of(std::uint8_t host, std::uint32_t login = Sender::kNoLogin) {
  RunKey key{};
  key.address[15] = host;
  key.login = login;
  return key;
}

// A post arriving: its text, its address's last byte, and when.
struct Arrival {
  std::string line;
  std::uint8_t host = 1;
  Clock::duration at{};
};

class RunsTest : public ::testing::Test {
 protected:
  void add(Runs& runs, const Arrival& arrival) {
    std::list<Pending> order;
    order.emplace_back().line = arrival.line;
    runs.add(order, order.begin(), key_of(arrival.host), start_ + arrival.at);
    EXPECT_TRUE(order.empty());
  }
  // Everything, in the turn it is stored in.
  static std::vector<std::string> take_all(Runs& runs) {
    std::vector<std::string> taken;
    while (!runs.empty()) taken.push_back(runs.take().line);
    return taken;
  }
  // A paste of `count` lines "p0".. from `host` at `at`, 0.1 ms apart.
  void paste(Runs& runs, int count, std::uint8_t host = 1, Clock::duration at = {},
             const std::string& prefix = "p") {
    for (int i = 0; i < count; ++i)
      add(runs, {prefix + std::to_string(i), host, at + i * std::chrono::microseconds(100)});
  }
  static std::ptrdiff_t place(const std::vector<std::string>& taken, const std::string& line) {
    return std::find(taken.begin(), taken.end(), line) - taken.begin();
  }
  // Whether the lines with `prefix` come in their numbered order.
  static bool in_order(const std::vector<std::string>& taken, const std::string& prefix) {
    int next = 0;
    for (const std::string& line : taken) {
      if (!line.starts_with(prefix) || line.size() == prefix.size()) continue;
      if (line != prefix + std::to_string(next)) return false;
      ++next;
    }
    return true;
  }
  Clock::time_point start_ = Clock::now();
};

TEST_F(RunsTest, OnePersonsPostsAreStoredAsTheyCameFromAnyAddressAtAnyPace) {
  Runs runs(false);
  paste(runs, 5);
  add(runs, {"p5", 2, 10s});
  add(runs, {"p6", 1, 20s});
  EXPECT_EQ(runs.runs(), 1u);
  EXPECT_EQ(runs.size(), 7u);
  const auto taken = take_all(runs);
  EXPECT_TRUE(in_order(taken, "p"));
  EXPECT_EQ(taken.size(), 7u);
}

TEST_F(RunsTest, ALineOnItsOwnWaitsAboutOnePostOfEachOtherBusyRun) {
  struct Case {
    const char* name;
    std::vector<int> pastes;  // lines of each paste, all at 0, one address each
    std::uint8_t lone_host;   // the line on its own, 1 s later
    std::ptrdiff_t at_most;   // its place in the turn, counted from 0
  };
  const Case cases[] = {
      {"after one long paste, from its address", {1000}, 1, 1},
      {"after one long paste, from another address", {1000}, 9, 1},
      {"after three pastes from three addresses", {100, 100, 100}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs(true);
    for (std::size_t i = 0; i < c.pastes.size(); ++i)
      paste(runs, c.pastes[i], static_cast<std::uint8_t>(i + 1), {}, "p" + std::to_string(i) + "-");
    // Some of the pastes are stored before the line comes.
    std::vector<std::string> taken;
    taken.reserve(5);
    for (int i = 0; i < 5; ++i) taken.push_back(runs.take().line);
    add(runs, {"lone", c.lone_host, 1s});
    const auto rest = take_all(runs);
    EXPECT_LE(place(rest, "lone"), c.at_most);
    taken.insert(taken.end(), rest.begin(), rest.end());
    for (std::size_t i = 0; i < c.pastes.size(); ++i)
      EXPECT_TRUE(in_order(taken, "p" + std::to_string(i) + "-")) << i;
  }
}

TEST_F(RunsTest, PostsBackToBackFromOneAddressAreOneRunHoweverLong) {
  Runs runs(true);
  // 250 ms apart at most: still one run, so two pastes at once from one
  // address come in the order they arrived.
  for (int i = 0; i < 40; ++i) add(runs, {"p" + std::to_string(i), 1, i * Runs::kRunGap});
  EXPECT_EQ(runs.runs(), 1u);
  EXPECT_TRUE(in_order(take_all(runs), "p"));
  // A pause past the gap starts another run, unless the run's posts were
  // being refused: a flood whose connections its kernel sends again.
  paste(runs, 3, 1, {}, "f");
  add(runs, {"again", 1, 1s});
  EXPECT_EQ(runs.runs(), 2u);
  (void)take_all(runs);
  paste(runs, 3, 1, {}, "f");
  runs.refused(key_of(1), start_ + 10ms);
  add(runs, {"f3", 1, 2s});
  EXPECT_EQ(runs.runs(), 1u);
  EXPECT_TRUE(in_order(take_all(runs), "f"));
  // Two addresses at once are two runs, stored in turn.
  paste(runs, 3, 1, {}, "a");
  paste(runs, 3, 2, {}, "b");
  EXPECT_EQ(runs.runs(), 2u);
  EXPECT_EQ(take_all(runs), (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST_F(RunsTest, AFloodThatPausedGoesOnInItsOrder) {
  Runs runs(true);
  // A flood slowed by the rate pauses for a second (its machine loaded, its
  // backlog full) and goes on: its second post after the pause joins it back.
  paste(runs, 5, 1, {}, "f");
  add(runs, {"f5", 1, 1s});
  EXPECT_EQ(runs.runs(), 2u) << "a line on its own, so far";
  add(runs, {"f6", 1, 1s + std::chrono::milliseconds(1)});
  add(runs, {"f7", 1, 1s + std::chrono::milliseconds(2)});
  EXPECT_EQ(runs.runs(), 1u);
  EXPECT_TRUE(in_order(take_all(runs), "f"));
  // A line on its own after the pause still goes next.
  paste(runs, 5, 1, {}, "p");
  add(runs, {"alone", 1, 1s});
  EXPECT_EQ(runs.take().line, "p0");
  EXPECT_EQ(runs.take().line, "alone");
}

TEST_F(RunsTest, LinesOnTheirOwnGoNextWithoutStarvingAPaste) {
  Runs runs(true);
  paste(runs, 100, 1, {}, "p");
  int paste_stored = 0;
  // A line on its own from another address before every second token: each
  // is stored within two, and the paste still gets half of them.
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) add(runs, {"x" + std::to_string(i), 2, std::chrono::seconds(1 + i)});
    const std::string line = runs.take().line;
    paste_stored += line.starts_with("p");
    if (line.starts_with("x")) {
      EXPECT_LE(i - std::stoi(line.substr(1)), 1) << line;
    }
  }
  EXPECT_GE(paste_stored, 49);
  // Runs that start faster than the tokens come share them with it, a post
  // of the paste at least every time each run waiting has had one.
  Runs busy(true);
  paste(busy, 100, 1, {}, "p");
  std::size_t since_paste = 0;
  for (int i = 0; i < 200; ++i) {
    add(busy, {"x", static_cast<std::uint8_t>(2 + i % 250), std::chrono::seconds(1 + i)});
    const std::size_t waiting_runs = busy.runs();
    if (busy.take().line.starts_with("p")) {
      since_paste = 0;
    } else {
      ASSERT_LE(++since_paste, waiting_runs) << i;
    }
  }
}

TEST_F(RunsTest, TheLargestRunIsTheOneAPostJoiningItWouldBeRefusedFrom) {
  Runs runs(true);
  paste(runs, 10, 1);
  paste(runs, 3, 2);
  const auto soon = start_ + 20ms;
  EXPECT_TRUE(runs.joins_largest(key_of(1), soon));
  EXPECT_FALSE(runs.joins_largest(key_of(2), soon));
  EXPECT_FALSE(runs.joins_largest(key_of(3), soon));  // a run of its own
  EXPECT_TRUE(runs.starts_run(key_of(1), start_ + 2s));
  EXPECT_FALSE(runs.starts_run(key_of(2), soon));
  Runs one(false);
  EXPECT_TRUE(one.starts_run(key_of(1), start_));
  paste(one, 2, 1);
  EXPECT_TRUE(one.joins_largest(key_of(7), start_ + 1h));
}

}  // namespace
}  // namespace natter::server
