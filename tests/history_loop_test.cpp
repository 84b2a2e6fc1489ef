// A history loop driven in-process over socketpairs, with its clock moved by
// hand: every stage a request can be in, met by a peer that resets or closes
// before or during its answer, must leave the loop serving with nothing
// leaked.
#include "server/history/history_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fd_count.h"

namespace natter::server {
namespace {

using namespace std::chrono_literals;

enum class Stage { kHoldZero, kBatched, kHeld, kReleased, kExpired, kMidText };
enum class Peer { kResetBefore, kCloseBefore, kResetDuring, kCloseDuring };

struct Case {
  const char* name;
  Stage stage;
  Peer peer;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class HistoryLoopTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Longer than the short hold, so that both holds are theirs.
    options_.hold = GetParam().stage == Stage::kHoldZero ? 0ms : 2 * HoldRule::Times{}.short_hold;
    // A history larger than a socketpair's buffer, so a reply can be cut
    // while its text is on its way.
    const std::string line(1000, 'x');
    for (int i = 0; i < 1000; ++i) tail_.append(line);
    const bool quiet_now = GetParam().stage == Stage::kBatched;
    // The loop's clock starts at the system's; a change long ago is past
    // every quiet period.
    published_.publish(tail_.snapshot(), quiet_now ? Clock::now() : Clock::now() - 1h);
    auto loop = HistoryLoop::create(options_, log_, published_, rule_);
    ASSERT_TRUE(loop.has_value());
    loop_ = std::move(*loop);
  }

  // A connection whose request byte the main loop has read; the test's end.
  int pass_in() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    sockaddr_storage address{};
    address.ss_family = AF_INET;
    loop_->pass_in(ClientSocket(ends[0], budget_), address);
    return ends[1];
  }
  // Turns of the loop, as epoll reports them, until nothing is left to do.
  void turns(int count = 20) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(loop_->loop().turn(loop_->turns(), 0ms));
  }
  // Runs the hooks of one turn without asking epoll first, so that the
  // answer meets a peer that has gone before the loop could see it go.
  void wake_only() {
    loop_->turns().on_wake();
    loop_->turns().end_turn();
  }
  void time_passes(Clock::duration by) {
    loop_->loop().advance_clock(by);
    loop_->turns().on_time(loop_->loop().now());
    loop_->turns().end_turn();
  }
  // Brings a taken request to the point where it is answered.
  void trigger(Stage stage) {
    switch (stage) {
      case Stage::kHoldZero:
        return wake_only();  // answered as it is taken
      case Stage::kBatched:
        return time_passes(5ms);
      case Stage::kHeld:
      case Stage::kExpired:
        return time_passes(options_.hold + 1ms);
      case Stage::kReleased:
      case Stage::kMidText:
        loop_->release();
        return wake_only();
    }
  }
  static std::string read_some(int fd) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  static void end(int fd, bool reset) {
    // Unread bytes make a close a reset of the other side.
    if (reset) {
      ASSERT_EQ(::send(fd, "\x01", 1, MSG_NOSIGNAL), 1);
      char junk[4096];
      while (::recv(fd, junk, sizeof junk, 0) > 0) {
      }
    }
    ::close(fd);
  }
  // A whole exchange on the same loop: it still serves.
  void serves() {
    const int fd = pass_in();
    turns(2);
    loop_->release();
    turns(2);
    std::string field;
    for (int i = 0; i < 50 && field.empty(); ++i) {
      field = read_some(fd);
      turns(1);
    }
    ASSERT_EQ(field, std::to_string(tail_.snapshot().text.size()));
    ASSERT_EQ(::send(fd, "\x01", 1, MSG_NOSIGNAL), 1);
    std::size_t got = 0;
    for (int i = 0; i < 2000 && got < tail_.snapshot().text.size(); ++i) {
      got += read_some(fd).size();
      turns(1);
    }
    EXPECT_EQ(got, tail_.snapshot().text.size());
    ::close(fd);
    turns();
    EXPECT_EQ(loop_->connections(), 0U);
  }

  Options options_;
  HistoryTail tail_{10'000, 64ULL << 20};
  PublishedHistory published_;
  HoldRule rule_;
  FdBudget budget_;
  Log log_{open_null()};
  std::unique_ptr<HistoryLoop> loop_;

 private:
  static int open_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }
};

TEST_P(HistoryLoopTest, APeerThatGoesAtAnyStageLeavesTheLoopServing) {
  const Case& row = GetParam();
  const std::size_t descriptors = natter::testing::open_descriptor_count();
  const int fd = pass_in();
  const bool before = row.peer == Peer::kResetBefore || row.peer == Peer::kCloseBefore;
  const bool reset = row.peer == Peer::kResetBefore || row.peer == Peer::kResetDuring;
  if (row.stage != Stage::kHoldZero) turns(2);  // taken: batched or held
  if (before) {
    end(fd, reset);
    trigger(row.stage);
  } else {
    trigger(row.stage);
    turns(2);
    EXPECT_FALSE(read_some(fd).empty()) << "no size field";
    if (row.stage == Stage::kMidText) {
      ASSERT_EQ(::send(fd, "\x01", 1, MSG_NOSIGNAL), 1);
      turns(2);
      EXPECT_FALSE(read_some(fd).empty()) << "no text";
    }
    end(fd, reset);
  }
  turns();
  EXPECT_EQ(loop_->connections(), 0U);
  EXPECT_EQ(budget_.open(), 0U);
  serves();
  EXPECT_EQ(budget_.open(), 0U);
  EXPECT_EQ(natter::testing::open_descriptor_count(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStage, HistoryLoopTest,
    ::testing::Values(Case{"HoldZeroResetBefore", Stage::kHoldZero, Peer::kResetBefore},
                      Case{"HoldZeroCloseBefore", Stage::kHoldZero, Peer::kCloseBefore},
                      Case{"HoldZeroResetDuring", Stage::kHoldZero, Peer::kResetDuring},
                      Case{"HoldZeroCloseDuring", Stage::kHoldZero, Peer::kCloseDuring},
                      Case{"BatchedResetBefore", Stage::kBatched, Peer::kResetBefore},
                      Case{"BatchedCloseBefore", Stage::kBatched, Peer::kCloseBefore},
                      Case{"BatchedResetDuring", Stage::kBatched, Peer::kResetDuring},
                      Case{"BatchedCloseDuring", Stage::kBatched, Peer::kCloseDuring},
                      Case{"HeldResetBefore", Stage::kHeld, Peer::kResetBefore},
                      Case{"HeldCloseBefore", Stage::kHeld, Peer::kCloseBefore},
                      Case{"ReleasedResetBefore", Stage::kReleased, Peer::kResetBefore},
                      Case{"ReleasedCloseBefore", Stage::kReleased, Peer::kCloseBefore},
                      Case{"ReleasedResetDuring", Stage::kReleased, Peer::kResetDuring},
                      Case{"ReleasedCloseDuring", Stage::kReleased, Peer::kCloseDuring},
                      Case{"ExpiredResetBefore", Stage::kExpired, Peer::kResetBefore},
                      Case{"ExpiredCloseBefore", Stage::kExpired, Peer::kCloseBefore},
                      Case{"ExpiredResetDuring", Stage::kExpired, Peer::kResetDuring},
                      Case{"ExpiredCloseDuring", Stage::kExpired, Peer::kCloseDuring},
                      Case{"MidTextResetDuring", Stage::kMidText, Peer::kResetDuring},
                      Case{"MidTextCloseDuring", Stage::kMidText, Peer::kCloseDuring}),
    case_name);

// Released requests of one listening socket go while its return window has
// room, more as their natters are accepted again, and the rest once the
// window forgets those that never came: none is left unanswered.
TEST(HistoryLoopWindow, ReleasedRequestsWaitForRoomAndNoneIsLeftUnanswered) {
  struct NoMainLoop final : Acceptance {
    void pass_in(std::vector<PassedToMain> /*arrivals*/) override {}
    void out_of_descriptors() override {}
    void stopped_accepting() override {}
  } main_loop;
  Options options;
  options.hold = 5s;
  HistoryTail tail{100, 1ULL << 20};
  tail.append("a line");
  PublishedHistory published;
  published.publish(tail.snapshot(), Clock::now() - 1h);
  HoldRule rule;
  FdBudget budget;
  MainCounters counters;
  Log log{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  ReturnWindow window({{-1, 4}});  // room for two on their way back
  auto created = HistoryLoop::create(options, log, published, rule);
  ASSERT_TRUE(created.has_value());
  HistoryLoop& loop = **created;
  ASSERT_TRUE(loop.accept_on({}, budget, counters, main_loop, nullptr, &window).has_value());
  const auto turn = [&] { ASSERT_TRUE(loop.loop().turn(loop.turns(), 0ms)); };

  std::vector<int> peers;
  std::vector<PassedToHistory> held;
  for (int i = 0; i < 5; ++i) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    sockaddr_storage address{};
    address.ss_family = AF_INET;
    held.push_back({ClientSocket(ends[0], budget), address, Sender{},
                    HoldRule::Verdict{HoldRule::Decision::kHoldLong, 0}, 0});
    peers.push_back(ends[1]);
  }
  loop.pass_in(std::move(held));
  for (int i = 0; i < 3; ++i) turn();
  const auto answered = [&] {
    int count = 0;
    for (const int peer : peers) {
      char byte;
      count += ::recv(peer, &byte, 1, MSG_PEEK) == 1 ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(answered(), 0);

  loop.release();
  turn();
  EXPECT_EQ(answered(), 2);
  // Two were accepted again: room for two more.
  window.arrived(0, 2, 0, loop.loop().now());
  loop.reopen();
  turn();
  EXPECT_EQ(answered(), 4);
  // The last waits until the window forgets the two that never came.
  loop.loop().advance_clock(ReturnWindow::kForget / 2);
  loop.turns().on_time(loop.loop().now());
  EXPECT_EQ(answered(), 4);
  loop.loop().advance_clock(ReturnWindow::kForget);
  loop.turns().on_time(loop.loop().now());
  loop.turns().end_turn();
  EXPECT_EQ(answered(), 5);
  for (const int peer : peers) ::close(peer);
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(loop.connections(), 0U);
}

}  // namespace
}  // namespace natter::server
