// A paste over the post rate is slowed, never refused: natter sees success,
// every line is stored in order at the rate, other senders are served at
// once meanwhile, a stop or a reload stores what waits, and only a sender
// past --max-waiting is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "client/send_message.h"
#include "support/chat_server.h"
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

// A child that takes the user id `uid` and posts each text from its source
// address as a careful client does: it ends its post and waits for the
// server's close. Its exit status: 0 once every post was closed by the server.
pid_t post_carefully_as(uid_t uid, std::uint16_t port,
                        const std::vector<std::pair<std::string, std::string>>& posts) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid != 0 && ::setuid(uid) != 0) ::_exit(1);
  for (const auto& [source, text] : posts) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      ::_exit(2);
    const std::string bytes = "\x01" + text;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      ::_exit(3);
    ::shutdown(fd, SHUT_WR);
    pollfd closed{fd, POLLIN, 0};
    char byte;
    if (::poll(&closed, 1, 5000) != 1 || ::recv(fd, &byte, 1, 0) != 0) ::_exit(4);
    ::close(fd);
  }
  ::_exit(0);
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int count_of(const std::string& history, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : testing::lines_of(history)) count += line.starts_with(prefix);
  return count;
}

// On loopback a login is one sender, whatever address it takes: its flood is
// slowed at one sender's rate and named in the log, and another login's
// natter on the same address is served at once.
TEST_F(ServerProcess, OnLoopbackEachLoginIsASenderOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other user ids";
  start({"--post-rate", "2", "--post-burst", "2"});
  std::vector<std::pair<std::string, std::string>> flood;
  flood.reserve(30);
  for (int i = 0; i < 30; ++i) flood.emplace_back("127.0.0.1", "flood " + std::to_string(i));
  const auto began = Clock::now();
  ASSERT_EQ(exit_status(post_carefully_as(1001, port_, flood)), 0);

  // natter run by another login, on the same address.
  const auto natter = testing::run_program(
      "/usr/bin/setpriv",
      {.args = {"--reuid=1002", "--regid=1002", "--clear-groups", NATTER_BINARY},
       .input = endpoint() + "\nfrom the other login\n",
       .limit = 10s});
  if (natter.status == 126 || natter.status == 127) GTEST_SKIP() << natter.err;
  ASSERT_EQ(natter.status, 0) << natter.err;
  EXPECT_TRUE(shows(port_, "from the other login", 2s)) << full_history();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_LE(count_of(full_history(), "flood "), 2 + static_cast<int>(2 * seconds) + 1)
      << "the flood was not slowed";
  EXPECT_TRUE(server_->wait_for_error("127.0.0.1 (uid 1001): posts slowed by --post-rate"))
      << server_->errors();

  // One login from many loopback addresses: one sender's rate. The superuser
  // counts by address, so the same posts of root's are stored at once.
  struct Case {
    uid_t uid;
    const char* prefix;
    bool slowed;
  };
  for (const Case c : {Case{1003, "many ", true}, Case{0, "root ", false}}) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::pair<std::string, std::string>> spread;
    spread.reserve(20);
    for (int i = 0; i < 20; ++i)
      spread.emplace_back("127.0.1." + std::to_string(10 + i), c.prefix + std::to_string(i));
    const auto sent = Clock::now();
    ASSERT_EQ(exit_status(post_carefully_as(c.uid, port_, spread)), 0);
    if (c.slowed) {
      const double took = std::chrono::duration<double>(Clock::now() - sent).count();
      EXPECT_LE(count_of(full_history(), c.prefix), 2 + static_cast<int>(2 * took) + 1);
    } else {
      EXPECT_TRUE(
          testing::eventually([&] { return count_of(full_history(), c.prefix) == 20; }, 2s));
    }
  }
  EXPECT_TRUE(server_->wait_for_error("(uid 1003): posts slowed")) << server_->errors();
}

}  // namespace
}  // namespace natter
