// A paste over the post rate is slowed, never refused: natter sees success,
// every line is stored in order at the rate, other senders are served at
// once meanwhile, a stop or a reload stores what waits, and only a sender
// past --max-waiting is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "client/send_message.h"
#include "support/lines.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// natter's input for a paste of `count` numbered lines.
std::string paste_input(const std::string& endpoint, int count) {
  std::string input = endpoint + "\n";
  for (int i = 0; i < count; ++i) input += "pasted " + std::to_string(i) + "\n";
  return input;
}

// Whether the whole history served on `port` holds `needle` within `limit`.
bool shows(std::uint16_t port, const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (testing::full_history(port).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// How many pasted lines the history holds, all in order from 0 on, or -1.
int pasted_in_order(const std::string& history) {
  int next = 0;
  for (const std::string& line : testing::lines_of(history)) {
    if (!line.starts_with("pasted ")) continue;
    int number = -1;
    std::from_chars(line.data() + 7, line.data() + line.size(), number);
    if (number != next) return -1;
    ++next;
  }
  return next;
}

TEST_F(ServerProcess, APasteOverTheRateIsStoredWholeInOrderWhileOthersAreServedAtOnce) {
  constexpr int kLines = 150;
  start({"--post-rate", "5", "--post-burst", "20"});  // the defaults
  const auto pasted =
      testing::run_program(NATTER_BINARY, {.input = paste_input(endpoint(), kLines), .limit = 30s});
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(pasted.err, "");
  // Another sender meanwhile: shown at once, not behind the paste.
  RawClient other(port_, "127.0.0.2");
  other.send(
      "\x01"
      "from another address");
  other.close();
  EXPECT_TRUE(shows(port_, "from another address", 2s)) << full_history();
  // The paste: a burst at once, then 5 a second, in order.
  const auto began = Clock::now();
  int stored = 0;
  while (stored < kLines && Clock::now() - began < 40s) {
    std::this_thread::sleep_for(500ms);
    stored = pasted_in_order(full_history());
    ASSERT_GE(stored, 0) << "out of order";
  }
  EXPECT_EQ(stored, kLines);
  EXPECT_GE(Clock::now() - began, 20s) << "stored faster than the rate";
  EXPECT_TRUE(server_->wait_for_error("127.0.0.1: posts slowed by --post-rate: "))
      << server_->errors();
  EXPECT_EQ(server_->errors().find("refused"), std::string::npos) << server_->errors();
}

TEST(ServerPaste, AStopAndAReloadStoreWhatWaitsForTheRate) {
  testing::TempDir dir;
  const std::string history = dir.file("history.txt");
  for (const int signal : {SIGTERM, SIGHUP}) {
    std::filesystem::remove(history);
    testing::BackgroundProcess server(
        NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--history-file", history, "--post-rate",
                               "1", "--post-burst", "5", "--keep-lines", "1000"});
    ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
    const std::string endpoint =
        "127.0.0.1:" + std::to_string(testing::listening_port(server.errors()));
    const auto pasted =
        testing::run_program(NATTER_BINARY, {.input = paste_input(endpoint, 100), .limit = 20s});
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    ASSERT_TRUE(server.wait_for_error("posts slowed by --post-rate")) << server.errors();
    const std::size_t from = server.errors().size();
    ::kill(server.pid(), signal);
    if (signal == SIGHUP) {
      ASSERT_GT(testing::follow_reload(server, from), 0) << server.errors();
      // The new program serves every line, read from the file.
      std::string text;
      for (int i = 0; i < 50 && pasted_in_order(text) != 100; ++i)
        text = testing::full_history(testing::listening_port(server.errors()));
      EXPECT_EQ(pasted_in_order(text), 100) << server.errors();
      EXPECT_EQ(server.stop(SIGTERM), 0);
    } else {
      EXPECT_EQ(server.wait_exit(), 0) << server.errors();
    }
    std::ifstream in(history);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pasted_in_order(text), 100) << (signal == SIGHUP ? "reload" : "stop");
  }
}

TEST_F(ServerProcess, OnlyASenderPastMaxWaitingIsRefused) {
  start({"--post-rate", "1", "--post-burst", "1", "--max-waiting", "10"});
  for (int i = 0; i < 40; ++i) {
    RawClient flood(port_, "127.0.0.2");
    flood.send(
        "\x01"
        "flood " +
        std::to_string(i));
    flood.close();
  }
  // Another sender is neither refused nor held back.
  RawClient other(port_, "127.0.0.3");
  other.send(
      "\x01"
      "other");
  other.close();
  EXPECT_TRUE(shows(port_, "other", 2s)) << full_history();
  EXPECT_TRUE(server_->wait_for_error("post refused: over --post-rate, with 10 posts"))
      << server_->errors();
  EXPECT_EQ(server_->errors().find("127.0.0.3"), std::string::npos) << server_->errors();
}

}  // namespace
}  // namespace natter
