// The server's log: a pipe nobody reads and a terminal held by Ctrl-S never
// stop the server, lines that wait are summed up once they can go, and each
// line carries its time unless the journal stamps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string_view>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace natter {
namespace {

using testing::BackgroundProcess;
using testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ServerLog, AFullLogPipeNeverStopsTheServer) {
  int log[2];
  ASSERT_EQ(::pipe2(log, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(log[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string filler(4096, '.');
  while (::write(log[1], filler.data(), filler.size()) > 0) {
  }
  const std::uint16_t port = testing::unused_port();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  BackgroundProcess server(NATTER_SERVER_BINARY, {"--listen", endpoint}, {.stderr_fd = log[1]});
  ::close(log[1]);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = RawClient(port).connected();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  for (int i = 0; i < 1500; ++i) RawClient(port).send("\x07");
  ASSERT_TRUE(send_message(endpoint, "alive").has_value());
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    const auto lines = read_messages(endpoint, 2s);
    served = lines && lines->joined() == "alive";
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served) << "the server stopped serving behind its log";

  // Once the pipe is read, what waited comes out, repeated causes summed up.
  std::string text;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline &&
         text.find("more like it in the last second") == std::string::npos) {
    char buffer[4096];
    const ssize_t n = ::read(log[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ::close(log[0]);
  EXPECT_NE(text.find("listening on " + endpoint), std::string::npos) << text;
  EXPECT_NE(text.find("unknown request byte 0x07"), std::string::npos);
  EXPECT_NE(text.find("more like it in the last second"), std::string::npos);
}

// By hand each line carries its time; under the journal, whose stream
// JOURNAL_STREAM names as standard error, none does, since the journal
// stamps lines itself.
TEST(ServerLog, LinesCarryTheirTimeUnlessTheJournalStampsThem) {
  // "2027-01-02T21:30:00.123Z natter-server: ", digit for digit.
  const auto stamped = [](std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ natter-server: listening on ";
    if (text.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = text[i] >= '0' && text[i] <= '9';
      if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
  };
  for (const bool journal : {false, true}) {
    int log[2];
    ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
    struct stat end {};
    ASSERT_EQ(::fstat(log[1], &end), 0);
    const std::string stream = std::to_string(end.st_dev) + ":" + std::to_string(end.st_ino);
    if (journal) ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    BackgroundProcess server(NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:0"},
                             {.stderr_fd = log[1]});
    ::unsetenv("JOURNAL_STREAM");
    ::close(log[1]);
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
      pollfd ready{log[0], POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      const ssize_t n = ::read(log[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    ::close(log[0]);
    if (journal) {
      EXPECT_TRUE(text.starts_with("natter-server: listening on ")) << text;
    } else {
      EXPECT_TRUE(stamped(text)) << text;
    }
  }
}

TEST(ServerLogTerminal, CtrlSOnTheLogTerminalStopsNothing) {
  const std::uint16_t port = testing::unused_port();
  testing::PtyProcess server(NATTER_SERVER_BINARY,
                             {"--listen", "127.0.0.1:" + std::to_string(port), "--hold", "0"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_for("listening on"));
  server.type("\x13");  // Ctrl-S: the terminal takes no more output
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 50; ++i) RawClient(port).send("\x07");  // each a log line
  int answered = 0;
  for (int i = 0; i < 13; ++i) {
    RawClient client(port);
    client.send("\0"s);
    if (client.receive_first(2s) == "0") ++answered;
  }
  EXPECT_EQ(answered, 13) << "history requests waited for the log";
  const auto stopping = Clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(5s), 0);
  EXPECT_LT(Clock::now() - stopping, 3s);
}

}  // namespace
}  // namespace natter
