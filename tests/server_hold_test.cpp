// Held history requests with real processes: answered by a post or by the
// hold, first views at once, natters behind one address, a wrong hold
// repaired, the cost of idle natters, the kept tail, and a stop with requests
// held.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "support/server_process.h"

namespace natter {
namespace {

using ServerProcess = testing::ServerProcess;
using testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// One whole exchange from `source`, as natter has it: the request, the size
// field, the go-ahead, the text, the close. The text, or nothing if the size
// field did not come within `limit`.
std::optional<std::string> fetch(std::uint16_t port, const char* source,
                                 std::chrono::milliseconds limit = 6s) {
  RawClient client(port, source);
  client.send("\0"s);
  const std::string field = client.receive_first(limit);
  if (field.empty()) return std::nullopt;
  client.send("\x01");
  return client.receive(100ms);
}

// A request from `source` that the server holds for the long hold: its
// address's natter has been idle through a short hold already.
std::unique_ptr<RawClient> idle_request(std::uint16_t port, const char* source) {
  EXPECT_TRUE(fetch(port, source));  // a new natter: at once
  EXPECT_TRUE(fetch(port, source));  // held briefly, answered idle
  auto client = std::make_unique<RawClient>(port, source);
  client->send("\0"s);
  return client;
}

TEST_F(ServerProcess, AHeldRequestIsAnsweredByAPostAndByItsHold) {
  start({"--hold", "1500"});
  auto held = idle_request(port_, "127.0.0.5");
  EXPECT_EQ(held->receive_first(600ms), "") << "an idle natter's request was answered at once";
  post("hello");
  EXPECT_EQ(held->receive_first(2s), "5") << "the post did not release the held request";
  held->send("\x01");
  EXPECT_EQ(held->receive(), "hello");
  held->close();

  (void)fetch(port_, "127.0.0.5");  // the short hold after a change
  RawClient idle(port_, "127.0.0.5");
  const auto asked = Clock::now();
  idle.send("\0"s);
  EXPECT_EQ(idle.receive_first(5s), "5");
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, 1400ms) << "answered before the hold ended";
  EXPECT_LT(waited, 4s);
}

// A first view never waits for a hold: from a new address, beside an idle
// natter of the same machine, and half a second after another client of the
// machine fetched and left.
TEST_F(ServerProcess, AFirstViewComesAtOnceWithTheLongHold) {
  start({"--hold", "5000"});
  post("hello");
  ASSERT_TRUE(history_becomes("hello"));
  struct Case {
    const char* what;
    const char* source;
    std::function<void()> before;
  };
  std::unique_ptr<RawClient> idle;
  const Case cases[] = {
      {"a new address", "127.0.0.10", [] {}},
      {"beside an idle natter", "127.0.0.11",
       [&] {
         idle = idle_request(port_, "127.0.0.11");
         EXPECT_EQ(idle->receive_first(300ms), "") << "the idle natter is not held";
       }},
      {"half a second after a fetch", "127.0.0.12",
       [&] {
         EXPECT_TRUE(fetch(port_, "127.0.0.12"));
         std::this_thread::sleep_for(500ms);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto asked = Clock::now();
    const auto text = fetch(port_, c.source, 2s);
    EXPECT_EQ(text, "hello");
    EXPECT_LT(Clock::now() - asked, 100ms);
  }
}

// Two natters behind one address: the slow one misses a post while it is
// away; the quick one is shown it and comes back first. The slow one is
// answered at once, with the post.
TEST_F(ServerProcess, TheSlowNatterBehindAnAddressIsShownWhatItMissedAtOnce) {
  start({"--hold", "5000"});
  post("one");
  ASSERT_TRUE(history_becomes("one"));
  const char* shared = "127.0.0.20";
  std::atomic<bool> stop{false};
  std::atomic<bool> quick_saw_two{false};
  EXPECT_EQ(fetch(port_, shared), "one");  // the slow one, now away with "one"
  const auto slow_left = Clock::now();
  std::thread quick([&] {
    while (!stop) {
      if (fetch(port_, shared, 1s) == "one\ntwo") quick_saw_two = true;
    }
  });
  std::this_thread::sleep_for(30ms);
  post("two");
  EXPECT_TRUE(history_becomes("one\ntwo"));
  // The slow one comes back after the quick one has been shown the post
  // and come back for more.
  std::this_thread::sleep_until(slow_left + 200ms);
  EXPECT_TRUE(quick_saw_two);
  const auto asked = Clock::now();
  EXPECT_EQ(fetch(port_, shared, 2s), "one\ntwo") << "the slow one";
  EXPECT_LT(Clock::now() - asked, 100ms);
  stop = true;
  post("three");  // releases the quick one, if it is held
  quick.join();
}

// A client that takes the token of a natter coming back is held; the natter's
// own request then releases it, long before its hold would.
TEST_F(ServerProcess, AWrongHoldCostsARoundTripNotAHold) {
  start({"--hold", "5000"});
  const char* shared = "127.0.0.30";
  EXPECT_TRUE(fetch(port_, shared));
  EXPECT_TRUE(fetch(port_, shared));  // answered idle: the next is held long
  RawClient newcomer(port_, shared);
  newcomer.send("\0"s);
  EXPECT_EQ(newcomer.receive_first(200ms), "") << "not held: nothing to repair";
  RawClient owner(port_, shared);
  const auto asked = Clock::now();
  owner.send("\0"s);
  EXPECT_EQ(owner.receive_first(1s), "0");
  EXPECT_EQ(newcomer.receive_first(1s), "0");
  EXPECT_LT(Clock::now() - asked, 200ms);
}

// Idle natters cost a connection a hold, not four a second.
TEST_F(ServerProcess, IdleNattersCostAboutAConnectionAHold) {
  start({"--hold", "1000"});
  std::atomic<bool> stop{false};
  std::atomic<int> fetches{0};
  std::vector<std::thread> natters;
  const char* sources[] = {"127.0.0.40", "127.0.0.41", "127.0.0.41", "127.0.0.42"};
  for (const char* source : sources) {
    natters.emplace_back([&, source] {
      while (!stop && fetch(port_, source, 3s)) ++fetches;
    });
  }
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& natter : natters) natter.join();
  // 3 s of 1 s holds: about 3 each, and a few at the start.
  EXPECT_LE(fetches.load(), 4 * 6) << "idle natters were answered more often than the hold";
  EXPECT_GE(fetches.load(), 4 * 2);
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
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* source : {"127.0.0.50", "127.0.0.51", "127.0.0.52"})
    clients.push_back(idle_request(port_, source));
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
