// natter-server as a separate process: its replies byte for byte, its limits,
// and natter clients chatting through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <future>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using testing::BackgroundProcess;
using testing::RunOptions;
using namespace std::chrono_literals;
using namespace std::string_literals;

using ServerProcess = testing::ServerProcess;
using testing::listening_port;
using testing::RawClient;

TEST_F(ServerProcess, AnswersHistoryRequestsByteForByte) {
  start();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send("\0"s);
    EXPECT_EQ(client.receive(), "0") << "nothing may follow the size field before the go-ahead";
    client.send("\x01");
    EXPECT_TRUE(client.closed_by_server());
  }
  post("hello");
  post("wo\nrld");
  post("");
  ASSERT_TRUE(history_becomes("hello\nwo rld\n"));
  RawClient client(port_);
  client.send("\0"s);
  EXPECT_EQ(client.receive(), "13");
  client.send("\x01");
  EXPECT_EQ(client.receive(), "hello\nwo rld\n");
  EXPECT_EQ(server_->stop(SIGTERM), 0);
}

TEST_F(ServerProcess, SendsCatchUpBytesForAHistoryThatBeginsWithNuls) {
  start();
  post("\0\0x"s);
  ASSERT_TRUE(history_becomes("\0\0x\0\0"s));
  RawClient client(port_);
  client.send("\0"s);
  EXPECT_EQ(client.receive(), "3");
  client.send("\x01");
  EXPECT_EQ(client.receive(), "\0\0x\0\0"s);
  client.close();
  // natter's own reader gets every byte it waits for, and no more.
  const auto lines = read_messages(endpoint(), 2s);
  ASSERT_TRUE(lines.has_value()) << lines.error().description();
  EXPECT_EQ(lines->joined(), "\0\0x\0\0"s);
}

TEST_F(ServerProcess, StalledClientsBlockNobodyAndAreDropped) {
  start({"--stall-timeout", "400"});
  RawClient silent(port_);
  RawClient half_post(port_);
  half_post.send("\x01partial"s);
  RawClient no_go_ahead(port_);
  no_go_ahead.send("\0"s);
  ASSERT_TRUE(silent.connected() && half_post.connected() && no_go_ahead.connected());

  // Served well before the stalled ones reach their limit.
  post("from a live client");
  EXPECT_TRUE(history_becomes("from a live client", 300ms));

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half_post.closed_by_server());
  ASSERT_TRUE(server_->wait_for_error("no progress for 400 ms"));
  half_post.close();
  EXPECT_TRUE(history_becomes("from a live client")) << "a post that never ended was stored";
  EXPECT_EQ(server_->errors().find("partial"), std::string::npos) << "message text in the log";
}

// A post whose connection came first is stored first, though its bytes come
// after a later connection of the same address has sent its whole post: the
// later one waits while the earlier is young. The server takes a connection
// on one loop and its post on another, so it must not let the later one
// overtake. Three addresses in turn, since a stall of the machine past that
// moment rightly lets the later one go first; a server that loses the order
// loses it every time.
TEST_F(ServerProcess, PostsOfOneAddressKeepTheOrderOfTheirConnections) {
  start();
  for (const char* source : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    RawClient first(port_, source);
    ASSERT_TRUE(first.connected());
    std::this_thread::sleep_for(10ms);  // accepted, with nothing to read yet
    RawClient second(port_, source);
    second.send("\x01second "s + source);
    second.close();
    std::this_thread::sleep_for(5ms);
    first.send(
        "\x01"
        "first "s +
        source);
    first.close();
  }
  std::string history;
  for (int i = 0; i < 100 && std::count(history.begin(), history.end(), '\n') < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    history = full_history();
  }
  int in_order = 0;
  for (const char* source : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    const auto first = history.find("first "s + source);
    const auto second = history.find("second "s + source);
    ASSERT_NE(first, std::string::npos) << history;
    ASSERT_NE(second, std::string::npos) << history;
    in_order += first < second ? 1 : 0;
  }
  EXPECT_GE(in_order, 1) << history;
}

TEST_F(ServerProcess, KeepsTheNewestBytesAndRefusesLongPosts) {
  start({"--max-history", "12", "--max-post", "8"});
  post("12345");
  post("123456");
  ASSERT_TRUE(history_becomes("12345\n123456"));
  post("1234");  // 17 bytes in all: the oldest line goes
  ASSERT_TRUE(history_becomes("123456\n1234"));
  post("123456789");
  ASSERT_TRUE(server_->wait_for_error("post refused: longer than 8 bytes"));
  post("ok");
  EXPECT_TRUE(history_becomes("1234\nok"));
  EXPECT_EQ(server_->stop(SIGINT), 0);
}

TEST_F(ServerProcess, TwoNattersChatThroughIt) {
  start();
  const auto chat = [&](const std::string& says, const std::string& hears) {
    return std::async(std::launch::async, [=, this] {
      return testing::run_program(
          NATTER_BINARY,
          {.input = endpoint() + "\n" + says + "\n", .hold_stdin_until = hears, .limit = 15s});
    });
  };
  auto alice = chat("hello from alice", "hello from bob");
  auto bob = chat("hello from bob", "hello from alice");
  const auto a = alice.get();
  const auto b = bob.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_FALSE(a.timed_out || b.timed_out);
  EXPECT_NE(a.out.find("hello from bob"), std::string::npos) << a.out;
  EXPECT_NE(b.out.find("hello from alice"), std::string::npos) << b.out;
}

}  // namespace
}  // namespace natter
