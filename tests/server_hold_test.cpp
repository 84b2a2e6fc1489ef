// Held history requests: answered by a post or by the hold, the quiet-period
// rule for fast and slow clients, the kept tail, and a stop with requests held.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/server_process.h"

namespace natter {
namespace {

using ServerProcess = testing::ServerProcess;
using testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The server answers every request for a quiet period after a change (its
// start counts as one); tests of holding begin once that has passed.
void let_quiet_pass(std::chrono::milliseconds quiet) { std::this_thread::sleep_for(quiet + 50ms); }

TEST_F(ServerProcess, AHeldRequestIsAnsweredByAPostAndByItsHold) {
  start({"--hold", "1500", "--quiet", "50"});
  let_quiet_pass(50ms);
  RawClient held(port_);
  held.send("\0"s);
  EXPECT_EQ(held.receive_first(400ms), "") << "an unchanged history was answered at once";
  post("hello");
  EXPECT_EQ(held.receive_first(2s), "5") << "the post did not release the held request";
  held.send("\x01");
  EXPECT_EQ(held.receive(), "hello");

  let_quiet_pass(50ms);
  RawClient idle(port_);
  const auto asked = Clock::now();
  idle.send("\0"s);
  EXPECT_EQ(idle.receive_first(5s), "5");
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, 1400ms) << "answered before the hold ended";
  EXPECT_LT(waited, 4s);
}

TEST_F(ServerProcess, AFastClientSeesEveryChangeAtOnceAndASlowOneWithinAHold) {
  start({"--hold", "2000", "--quiet", "300"});
  let_quiet_pass(300ms);
  post("one");
  ASSERT_TRUE(history_becomes("one"));
  const auto shown_one = Clock::now();  // both clients were last shown "one"

  post("two");
  ASSERT_TRUE(history_becomes("one\ntwo", 250ms));
  // The fast client asks again well within the quiet period of its last reply.
  RawClient fast(port_);
  fast.send("\0"s);
  EXPECT_EQ(fast.receive_first(250ms), "7") << "a fast client waited for a change it had not seen";

  // The slow client's cycle is longer than the quiet period: its request may
  // be held, but no longer than one hold, and the answer has the change.
  std::this_thread::sleep_until(shown_one + 600ms);
  RawClient slow(port_);
  const auto asked = Clock::now();
  slow.send("\0"s);
  EXPECT_EQ(slow.receive_first(5s), "7");
  EXPECT_LT(Clock::now() - asked, 2s + 1s);
  slow.send("\x01");
  EXPECT_EQ(slow.receive(), "one\ntwo");
}

TEST_F(ServerProcess, ServesExactlyTheNewestKeptLines) {
  start({"--keep-lines", "100"});
  std::string all;
  for (int i = 0; i < 150; ++i) post("line " + std::to_string(i));
  std::string kept;
  for (int i = 50; i < 150; ++i) kept += (i == 50 ? "" : "\n") + ("line " + std::to_string(i));
  ASSERT_TRUE(history_becomes(kept));
  // natter shows the same last 100 lines as it would with everything kept.
  const auto natter = testing::run_program(
      NATTER_BINARY,
      {.input = endpoint() + "\n", .hold_stdin_until = "line 149\n> ", .limit = 15s});
  EXPECT_EQ(natter.status, 0) << natter.err;
  EXPECT_TRUE(natter.out.ends_with(kept + "\n> ")) << natter.out;
}

TEST_F(ServerProcess, StopsWithRequestsHeldAndAnswersThem) {
  start({"--hold", "5000"});
  post("before the stop");
  ASSERT_TRUE(history_becomes("before the stop"));
  let_quiet_pass(20ms);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    clients.back()->send("\0"s);
  }
  for (auto& client : clients) EXPECT_EQ(client->receive_first(200ms), "");
  ::kill(server_->pid(), SIGTERM);
  // Each fetch ends well, with the history as it is.
  for (auto& client : clients) {
    EXPECT_EQ(client->receive_first(2s), "15");
    client->send("\x01");
    EXPECT_EQ(client->receive(), "before the stop");
  }
  EXPECT_EQ(server_->wait_exit(5s), 0);
  EXPECT_TRUE(server_->wait_for_error("stopping: 3 held answered")) << server_->errors();
}

}  // namespace
}  // namespace natter
