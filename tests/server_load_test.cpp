// natter-server under load and attack: many natter clients at once, stalled
// and trickling connections from one address, too few descriptors, peers
// from networks that are not allowed, and aborted posts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <future>
#include <iostream>
#include <map>
#include <string_view>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/lines.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace natter {
namespace {

using ServerProcess = testing::ServerProcess;
using testing::BackgroundProcess;
using testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

using testing::lines_of;

TEST_F(ServerProcess, StalledAndTricklingConnectionsFromOneAddressShutNobodyOut) {
  start({"--max-per-address", "16"});
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < 40; ++i) {
    attackers.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
    ASSERT_TRUE(attackers.back()->connected());
    if (i % 2 == 0) attackers.back()->send("\x01");
  }
  post("still served");
  EXPECT_TRUE(history_becomes("still served", 2s));

  // One byte every 300 ms is progress, but not the minimum rate.
  RawClient trickle(port_, "127.0.0.3");
  const auto began = Clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    trickle.send(i == 0 ? "\x01" : "x");
    closed = trickle.closed_by_server(300ms);
  }
  EXPECT_TRUE(closed) << "a trickle held its connection";
  EXPECT_LT(Clock::now() - began, 5s);
  ASSERT_TRUE(server_->wait_for_error("too slow"));

  // Every stalled connection is served in its turn, and closed for its stall.
  for (auto& attacker : attackers) EXPECT_TRUE(attacker->closed_by_server(10s));
  EXPECT_EQ(history(), "still served");
}

TEST_F(ServerProcess, OneHostCannotUseUpTheDescriptors) {
  // Four loops, so that what the server holds itself, and so the budget
  // that 64 descriptors leave, is the same on every machine.
  start({"--max-per-address", "8", "--history-loops", "4"}, {.max_files = 64});
  std::vector<std::unique_ptr<RawClient>> flood;
  flood.reserve(200);
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
  post("through");
  EXPECT_TRUE(history_becomes("through", 5s));
  EXPECT_TRUE(server_->wait_for_error("closed unserved"));
}

TEST_F(ServerProcess, TooFewDescriptorsSlowPostsDownAndLoseNone) {
  // Two history loops and 40 descriptors leave room for about 20 clients.
  start({"--history-loops", "2"}, {.max_files = 40});
  constexpr std::size_t kThreads = 48;
  constexpr std::size_t kEach = 5;
  std::vector<std::future<bool>> senders;
  senders.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    senders.push_back(std::async(std::launch::async, [this, t] {
      bool ok = true;
      for (std::size_t i = 0; i < kEach; ++i)
        ok =
            send_message(endpoint(), std::to_string(t) + "." + std::to_string(i)).has_value() && ok;
      return ok;
    }));
  }
  for (auto& sender : senders) EXPECT_TRUE(sender.get());
  const auto deadline = Clock::now() + 10s;
  std::size_t lines = 0;
  while (Clock::now() < deadline && (lines = lines_of(full_history()).size()) < kThreads * kEach)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST_F(ServerProcess, LetsInOnlyTheAllowedNetworks) {
  // An IPv4-mapped form names the IPv4 peer; the log says who may connect.
  start({"--allow", "::ffff:127.0.0.2"});
  EXPECT_NE(server_->errors().find("allowing 127.0.0.2/32; loopback is not among them"),
            std::string::npos)
      << server_->errors();
  RawClient intruder(port_, "127.0.0.3");
  intruder.send("\x01intruder");
  EXPECT_TRUE(intruder.closed_by_server(2s));
  {
    RawClient guest(port_, "127.0.0.2");
    guest.send("\x01welcome");
  }
  RawClient reader(port_, "127.0.0.3");
  reader.send("\0"s);
  EXPECT_EQ(reader.receive(), "") << "a peer outside the allowed networks was answered";
  ASSERT_TRUE(server_->wait_for_error("127.0.0.3:"));
  EXPECT_NE(server_->errors().find("not allowed"), std::string::npos);

  std::string text;
  for (int i = 0; i < 100 && text != "7welcome"; ++i) {
    RawClient guest(port_, "127.0.0.2");
    guest.send("\0"s);
    text = guest.receive_first(2s);
    guest.send("\x01");
    text += guest.receive();
  }
  EXPECT_EQ(text, "7welcome");
}

// natter's post stalls against a stopped server and fails after its limit; the
// server, once it goes on, must not take the part it got for a whole message.
TEST_F(ServerProcess, APostThatNatterReportsFailedLeavesNothingInTheHistory) {
  start({"--max-post", "16000000", "--max-pending", "16000000"});
  ::kill(server_->pid(), SIGSTOP);
  const auto result = testing::run_program(
      NATTER_BINARY, {.input = endpoint() + "\n" + std::string(8 << 20, 'x') + "\n", .limit = 30s});
  ::kill(server_->pid(), SIGCONT);
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(result.err.starts_with("Error sending message: ")) << result.err;
  // The post stalls until natter's limit, and what the server got of it, it
  // must drop. Either way the history must hold nothing of it. (A loaded
  // two-core machine once saw a reset before the limit instead; its log is
  // shown for a look.)
  if (result.err == "Error sending message: Connection timed out (errno 110)\n") {
    EXPECT_TRUE(server_->wait_for_error("post dropped"));
  } else {
    (void)server_->wait_for_error("post dropped", 1s);
    std::cerr << "natter: " << result.err << "natter-server: " << server_->errors();
  }
  post("after");
  EXPECT_TRUE(history_becomes("after")) << "part of a failed post is in the history";
}

TEST_F(ServerProcess, APostEndedByAResetStoresNothing) {
  start();
  RawClient sender(port_);
  sender.send("\x01half a post");
  std::this_thread::sleep_for(50ms);  // let the server read what came
  sender.abort();
  post("whole");
  EXPECT_TRUE(history_becomes("whole"));
}

}  // namespace
}  // namespace natter
