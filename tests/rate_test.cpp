// The post rate's turn and bounds, without sockets: the machine's runs share
// its tokens, and past its bound it refuses the posts that would join its
// largest run while keeping those that start a run of their own.
#include "server/posts/rate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "common/fd.h"

namespace natter::server {
namespace {

using namespace std::chrono_literals;

class RateTest : public ::testing::Test, public Rate::Store {
 protected:
  RateTest() {
    options_.post_rate = 1;
    options_.post_burst = 1;
    options_.max_waiting = 4;
  }
  void store(Pending& post) override { stored_.push_back(post.line); }

  AddressKey address(std::uint8_t host) {
    AddressKey key{};
    key[15] = host;
    return key;
  }
  // A post of the machine from `host`, its owner seen young as `seen`,
  // arriving `at` after the start: whether it was taken in; if so, it is
  // handed on as its order would.
  bool post(Rate& rate, const std::string& line, std::uint8_t host, Clock::duration at,
            std::uint32_t seen = Sender::kNoLogin) {
    std::list<Pending> order;
    Pending& pending = order.emplace_back();
    pending.line = line;
    pending.sender = sender_of_machine();
    pending.counted = true;
    pending.seen = seen;
    pending.arrived = start_ + at;
    std::size_t waiting = 0;
    if (!rate.take_in(pending, address(host), line.size(), start_ + at, waiting)) return false;
    rate.admit(order, order.begin(), peer_, start_ + at);
    return true;
  }
  // Lets the tokens come for `seconds`, one second at a time.
  void wait(Rate& rate, Clock::duration from, int seconds) {
    for (int i = 1; i <= seconds; ++i) rate.on_time(start_ + from + std::chrono::seconds(i));
  }

  Options options_;
  UniqueFd null_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Log log_{null_.get()};
  MainCounters counters_;
  SenderTally tally_;
  std::vector<std::string> stored_;
  sockaddr_storage peer_{};
  Clock::time_point start_ = Clock::now();
};

TEST_F(RateTest, PastItsBoundTheMachineRefusesItsLargestRunAndKeepsALineOfItsOwn) {
  Rate rate(options_, log_, counters_, *this, tally_);
  // A flood from one address: one at once (the burst), four wait, then refused.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(post(rate, "flood " + std::to_string(i), 1, i * 1ms)) << i;
  EXPECT_FALSE(post(rate, "flood 5", 1, 5ms));
  EXPECT_EQ(rate.waiting(), 4u);
  // From another address, a line on its own is kept, and so is one from the
  // flood's address whose owner was seen young as a login.
  EXPECT_TRUE(post(rate, "another address", 2, 6ms));
  EXPECT_TRUE(post(rate, "seen young", 1, 7ms, 2002));
  // One whose owner was gone is the flood's, and refused.
  EXPECT_FALSE(post(rate, "flood 6", 1, 8ms, Sender::kMachine));
  // Each kept line is stored after at most one more post of the flood.
  wait(rate, 8ms, 4);
  ASSERT_GE(stored_.size(), 5u);
  const std::vector<std::string> first(stored_.begin(), stored_.begin() + 5);
  EXPECT_NE(std::find(first.begin(), first.end(), "another address"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "seen young"), first.end());
  wait(rate, 4s, 4);
  EXPECT_EQ(stored_.size(), 7u);
  EXPECT_EQ(rate.waiting(), 0u);
}

TEST_F(RateTest, OnePersonPastTheBoundIsRefusedWhateverItsRuns) {
  Rate rate(options_, log_, counters_, *this, tally_);
  const Sender someone = sender_of_login(1001);
  std::size_t refused = 0;
  for (int i = 0; i < 8; ++i) {
    std::list<Pending> order;
    Pending& pending = order.emplace_back();
    pending.line = "line " + std::to_string(i);
    pending.sender = someone;
    pending.counted = true;
    pending.seen = 1001;
    pending.arrived = start_ + i * 1s;  // each a run of its own, were it the machine
    std::size_t waiting = 0;
    if (!rate.take_in(pending, address(static_cast<std::uint8_t>(i)), 6, start_ + i * 1ms,
                      waiting)) {
      ++refused;
      continue;
    }
    rate.admit(order, order.begin(), peer_, start_ + i * 1ms);
  }
  EXPECT_EQ(refused, 3u);  // one stored at once, four wait
  wait(rate, 10ms, 5);
  EXPECT_EQ(stored_, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
}

}  // namespace
}  // namespace natter::server
