// Many people behind one address: every natter on this machine posts as the
// same sender (its posts' owners are gone by their end), so a paste by one
// login must not hold back another's line, and no local program may buy
// more rate by posting from other loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "support/chat_server.h"
#include "support/lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace natter {
namespace {

using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// natter run by the login `uid`, posting each of `lines`; its exit status,
// or -1 when setpriv cannot take the user id here.
int natter_as(uid_t uid, const std::string& endpoint, const std::vector<std::string>& lines) {
  std::string input = endpoint + "\n";
  for (const std::string& line : lines) input += line + "\n";
  const std::string id = std::to_string(uid);
  const auto run = testing::run_program(
      "/usr/bin/setpriv",
      {.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", NATTER_BINARY},
       .input = input,
       .limit = 20s});
  return run.status == 126 || run.status == 127 ? -1 : run.status;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

// How many lines with `prefix` the text holds, all in order from 0 on, or -1.
int in_order(const std::string& text, const std::string& prefix) {
  int next = 0;
  for (const std::string& line : testing::lines_of(text)) {
    if (!line.starts_with(prefix)) continue;
    int number = -1;
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), number);
    if (number != next) return -1;
    ++next;
  }
  return next;
}

int count_of(const std::string& text, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : testing::lines_of(text)) count += line.starts_with(prefix);
  return count;
}

class SharedAddress : public ServerProcess {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root and setpriv to run natter as other logins";
  }
  // How long after `since` the history first shows `line`; past `limit`, limit.
  Clock::duration shown_after(const std::string& line, Clock::time_point since,
                              Clock::duration limit = 5s) {
    while (Clock::now() - since < limit) {
      if (full_history().find(line + "\n") != std::string::npos) return Clock::now() - since;
      std::this_thread::sleep_for(10ms);
    }
    return limit;
  }
};

TEST_F(SharedAddress, ALineByAnotherLoginIsShownAtOnceWhileAPasteIsStoredWholeInOrder) {
  start({"--post-rate", "5", "--post-burst", "20"});  // the defaults
  const auto began = Clock::now();
  const int pasted = natter_as(2001, endpoint(), numbered("paste ", 60));
  if (pasted == -1) GTEST_SKIP() << "setpriv cannot take another user id here";
  ASSERT_EQ(pasted, 0);
  std::this_thread::sleep_until(began + 1s);
  const auto typed = Clock::now();
  ASSERT_EQ(natter_as(2002, endpoint(), {"a line of its own"}), 0);
  EXPECT_LE(shown_after("a line of its own", typed), 2s) << full_history();
  // The paste: whole, in order, at the rate (a burst, then 5 a second).
  EXPECT_LT(in_order(full_history(), "paste "), 60) << "stored faster than the rate";
  EXPECT_TRUE(testing::eventually([&] { return in_order(full_history(), "paste ") == 60; }, 15s))
      << full_history();
  EXPECT_TRUE(server_->wait_for_error("127.0.0.1: posts slowed by --post-rate: "))
      << server_->errors();
  EXPECT_TRUE(server_->wait_for_error("127.0.0.1: posts no longer slowed: ", 15s))
      << server_->errors();
  EXPECT_EQ(server_->errors().find("refused"), std::string::npos) << server_->errors();
}

TEST_F(SharedAddress, ALoginTypingALineASecondIsNotHeldBackByThreePastes) {
  testing::TempDir dir;
  const std::string file = dir.file("history.txt");
  start({"--post-rate", "5", "--post-burst", "20", "--history-file", file, "--keep-lines", "1000"});
  std::vector<std::future<int>> pastes;
  for (const uid_t uid : {2001u, 2002u, 2003u}) {
    pastes.push_back(std::async(std::launch::async, [&, uid] {
      return natter_as(uid, endpoint(), numbered("paste " + std::to_string(uid) + " ", 100));
    }));
  }
  for (auto& paste : pastes) {
    const int status = paste.get();
    if (status == -1) GTEST_SKIP() << "setpriv cannot take another user id here";
    ASSERT_EQ(status, 0);
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    const std::string line = "typed " + std::to_string(i);
    const auto typed = Clock::now();
    ASSERT_EQ(natter_as(2004, endpoint(), {line}), 0);
    EXPECT_LE(shown_after(line, typed), 2s) << line;
  }
  // The pastes wait on; a stop stores them, each whole and in order.
  EXPECT_LT(count_of(full_history(), "paste "), 300) << "stored faster than the rate";
  EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* uid : {"2001", "2002", "2003"})
    EXPECT_EQ(in_order(text, std::string("paste ") + uid + " "), 100) << uid;
  EXPECT_EQ(in_order(text, "typed "), 5);
}

// A child that takes the user id `uid` and posts `count` lines from each of
// `sources` loopback addresses, closing each post at once as natter does.
pid_t post_at_once_as(uid_t uid, std::uint16_t port, int sources, int count) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setuid(uid) != 0) ::_exit(1);
  for (int i = 0; i < count; ++i) {
    for (int s = 0; s < sources; ++s) {
      const std::string source = "127.0.3." + std::to_string(1 + s);
      testing::RawClient post(port, source.c_str());
      if (!post.connected()) ::_exit(2);
      post.send("\x01spread " + std::to_string(i * sources + s));
    }
  }
  ::_exit(0);
}

TEST_F(SharedAddress, OneLoginFrom100LoopbackAddressesIsStoredAtOneSendersRate) {
  start({"--post-rate", "5", "--post-burst", "20"});
  const auto began = Clock::now();
  int status = 0;
  ::waitpid(post_at_once_as(1003, port_, 100, 3), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const int stored = count_of(full_history(), "spread ");
  EXPECT_GE(stored, 20);
  EXPECT_LE(stored, 20 + static_cast<int>(5 * seconds) + 2) << "more than one sender's rate";
  EXPECT_TRUE(server_->wait_for_error("posts slowed by --post-rate")) << server_->errors();
}

}  // namespace
}  // namespace natter
