// Moderation at run time with real processes: natter-admin against a serving
// natter-server (the history file, memory or Redis), natters watching on
// pseudo-terminals, posts from several loopback addresses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/chat_server.h"
#include "support/http_get.h"
#include "support/lines.h"
#include "support/ports.h"
#include "support/raw_client.h"
#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace natter {
namespace {

using testing::eventually;
using testing::RawClient;
using namespace std::chrono_literals;

testing::RunResult admin(const std::string& socket, std::vector<std::string> words) {
  // The option goes in front of the command, so an empty list of words still makes a valid call
  // that names no command.
  words.insert(words.begin(), {"--socket", socket});
  return testing::run_program(NATTER_ADMIN_BINARY, {.args = words, .limit = 40s});
}

using testing::read_file;
constexpr auto post_from = testing::post_and_close;

// Compares whole lines: "spam 1" is not found in a history that holds only "spam 10".
bool holds(const std::string& text, const std::string& line) {
  for (const std::string& kept : testing::lines_of(text))
    if (kept == line) return true;
  return false;
}

// Runs natter-admin against the fixture's server. The socket and the history file lie in one
// temporary directory that lasts as long as the test, so a second start after a stop finds the
// earlier history and bans.
class Moderation : public testing::ServerProcess {
 protected:
  // The path is fixed before a server runs, since the server and natter-admin must be given the
  // same one.
  void SetUp() override { socket_ = dir_.file("admin.sock"); }
  void start_moderated(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--admin", socket_, "--history-file", dir_.file("history.txt")});
    start(extra);
  }
  testing::RunResult run(std::vector<std::string> words) {
    return admin(socket_, std::move(words));
  }
  // Whether the served history holds `line` within a few seconds.
  bool served_soon(const std::string& line) {
    // Polls, because a post sent from another address is not yet in the history when the sending
    // call returns.
    return eventually([&] { return holds(full_history(), line); }, 5s);
  }

  testing::TempDir dir_;
  std::string socket_;
};

TEST_F(Moderation, ABanClosesOneAddressAtOnceWhileOthersPostAndViewsGoOn) {
  // Declared in both builds but read only in the one with metrics, hence the attribute.
  [[maybe_unused]] const std::uint16_t metrics = testing::unused_port();
#ifdef NATTER_METRICS
  start_moderated({"--metrics", "127.0.0.1:" + std::to_string(metrics)});
#else
  start_moderated();
#endif
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  natters.reserve(3);
  // The watchers connect before the ban, so that their open views are what it must leave alone.
  for (int i = 0; i < 3; ++i) natters.push_back(testing::watcher(endpoint()));
  post_from(port_, "127.0.0.2", "hello from two");
  for (auto& natter : natters) ASSERT_TRUE(natter->wait_for("hello from two")) << natter->screen();

  const auto banned = run({"ban", "127.0.0.2", "--for", "1h", "--reason", "spam wave"});
  ASSERT_EQ(banned.status, 0) << banned.err;
  // An address without a prefix length is taken as a /32, and is shown as such from here on.
  EXPECT_EQ(banned.out, "banned 127.0.0.2/32 for 1h\n");
  // At once: the next connection from there is closed before it is read.
  RawClient refused(port_, "127.0.0.2");
  refused.send("\x01spam after the ban");
  EXPECT_TRUE(refused.closed_by_server(2s));
  post_from(port_, "127.0.0.3", "three goes on");
  for (auto& natter : natters) {
    EXPECT_TRUE(natter->wait_for("three goes on")) << natter->screen();
    // A natter that lost its server would say so on the screen; the ban may not disturb views from
    // other addresses.
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos);
  }
  // Looked at only after the later post has reached the screens, so the refused one has had its
  // time to appear.
  EXPECT_FALSE(holds(full_history(), "spam after the ban"));
  EXPECT_TRUE(server_->wait_for_error("127.0.0.2/32: spam wave"));

  const auto listed = run({"bans"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(testing::lines_of(listed.out).size(), 1u) << listed.out;
  // The list names who set the ban, and the text expected here is that of a run as root.
  EXPECT_NE(listed.out.find("127.0.0.2/32 set by root at "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" left): spam wave\n"), std::string::npos) << listed.out;

  const auto senders = run({"senders"});
  ASSERT_EQ(senders.status, 0) << senders.err;
  EXPECT_NE(senders.out.find("stored"), std::string::npos) << senders.out;

  ASSERT_EQ(run({"unban", "127.0.0.2"}).status, 0);
  post_from(port_, "127.0.0.2", "two is back");
  for (auto& natter : natters) EXPECT_TRUE(natter->wait_for("two is back")) << natter->screen();
  const auto none = run({"bans"});
  EXPECT_EQ(none.out, "no bans\n");
  // Lifting a ban that does not exist is an error with status 2, not a silent success.
  EXPECT_EQ(run({"unban", "127.0.0.2"}).status, 2) << "nothing to lift";

#ifdef NATTER_METRICS
  const auto scraped = testing::http_get(metrics, "/metrics");
  EXPECT_NE(scraped.body.find("natter_connections_refused_total{cause=\"ban\"} 1"),
            std::string::npos)
      << scraped.body;
#endif
}

TEST_F(Moderation, BehindABalancerTheHeadersAddressIsTheOneBanned) {
  // 127.0.0.2 is the balancer.
  start_moderated(
      {"--proxy-from", "127.0.0.2", "--allow", "127.0.0.1", "--allow", "203.0.113.0/24"});
  // The ban names the address in the header, not the one the connections come from.
  ASSERT_EQ(run({"ban", "203.0.113.7"}).status, 0);
  const auto through = [&](const std::string& source, const std::string& text) {
    RawClient client(port_, "127.0.0.2");
    client.send("PROXY TCP4 " + source + " 127.0.0.1 40000 11234\r\n\x01" + text);
  };
  through("203.0.113.7", "from the banned one");
  through("203.0.113.8", "from its neighbour");
  EXPECT_TRUE(served_soon("from its neighbour"));
  // The neighbour's post was sent second and is served by now, so the absence of the first is a
  // result and not just a delay.
  EXPECT_FALSE(holds(full_history(), "from the banned one"));
  // The log, too, gives the header's address and its port, 40000.
  EXPECT_TRUE(server_->wait_for_error("203.0.113.7:40000: banned")) << server_->errors();
}

TEST_F(Moderation, ABanDropsTheBannedAddressesPostsThatWaitForTheRate) {
  // Two posts pass at once and the other 38 have to wait, which at 2 a second would take about 19
  // seconds. The ban therefore finds most of them still in the queue.
  start_moderated({"--post-rate", "2", "--post-burst", "2"});
  for (int i = 0; i < 40; ++i) post_from(port_, "127.0.0.2", "spam " + std::to_string(i));
  // The second post is served, so the burst is used up and those after it are waiting.
  ASSERT_TRUE(served_soon("spam 1"));
  ASSERT_EQ(run({"ban", "127.0.0.2"}).status, 0);
  // Comes from an address that is not banned and must be served within the 5 seconds of
  // served_soon().
  post_from(port_, "127.0.0.3", "after the ban");
  EXPECT_TRUE(served_soon("after the ban"));
  const auto spam = [&] {
    std::size_t count = 0;
    for (const std::string& line : testing::lines_of(full_history()))
      count += line.starts_with("spam ");
    return count;
  };
  // Counted after the later post was served. From here on the number may not grow, although the
  // rate would let more through.
  const std::size_t shown = spam();
  std::this_thread::sleep_for(1500ms);  // three tokens' time
  EXPECT_EQ(spam(), shown);
  // Some posts may pass while the ban is being set, so the bound leaves room for them but stays
  // far below the 40 sent.
  EXPECT_LT(shown, 10u);
  EXPECT_TRUE(server_->wait_for_error("post dropped: 127.0.0.2/32 is banned")) << server_->errors();
}

TEST_F(Moderation, ARemovalLeavesEveryScreenTheFileAndARestartWhilePostsGoOn) {
  start_moderated();
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  natters.reserve(3);
  for (int i = 0; i < 3; ++i) natters.push_back(testing::watcher(endpoint()));
  // The line to remove stands between two that stay, so a redrawn screen can be told by these two
  // becoming neighbours.
  post_from(port_, "127.0.0.2", "before");
  post_from(port_, "127.0.0.2", "BUY CHEAP PILLS at spam.example");
  post_from(port_, "127.0.0.2", "after");
  for (auto& natter : natters) ASSERT_TRUE(natter->wait_for("after")) << natter->screen();

  // Another address posts 50 lines meanwhile, one every 20 ms.
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      post_from(port_, "127.0.0.3", "flow " + std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
    posting = false;
  });
  // Lets some of the flow in first, so that the removal falls in the middle of it, with posts
  // before and after.
  std::this_thread::sleep_for(300ms);
  const auto began = std::chrono::steady_clock::now();
  // The words are only a part of the line: the removal goes by what a line contains.
  const auto removed = run({"remove", "CHEAP PILLS"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The served history and the store are counted apart, and both must have held the line.
  EXPECT_EQ(removed.out, "removed 1 line from the served history, 1 line from the store\n");
  // Every screen redrawn without it: "before" and "after" now follow each
  // other (the terminal ends each line with a carriage return too).
  for (auto& natter : natters) {
    // This sequence cannot come from the first drawing, where the removed line stood between the
    // two.
    EXPECT_TRUE(natter->wait_for("before\r\nafter\r\n", 2s)) << natter->screen();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos);
  }
  // The time runs from before the command, so it covers the removal and the redrawing of all three
  // screens.
  EXPECT_LE(std::chrono::steady_clock::now() - began, 3s);
  poster.join();
  ASSERT_TRUE(served_soon("flow 49"));
  // Keeps the order of the lines. Comparing the result with the full list thus finds a line that
  // is lost, doubled or out of place.
  const auto numbered = [](const std::string& text) {
    std::vector<std::string> flow;
    for (const std::string& line : testing::lines_of(text))
      if (line.starts_with("flow ")) flow.push_back(line);
    return flow;
  };
  std::vector<std::string> want;
  want.reserve(50);
  for (int i = 0; i < 50; ++i) want.push_back("flow " + std::to_string(i));
  // The file is read directly as well, since the server could hide a line that is still stored.
  const std::string file = read_file(dir_.file("history.txt"));
  EXPECT_EQ(file.find("PILLS"), std::string::npos) << file;
  EXPECT_EQ(numbered(file), want) << file;
  EXPECT_EQ(numbered(full_history()), want);

  // A restart does not bring it back.
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "a stop removes its socket";
  // The same socket path and history file as before, so the history now comes from the file.
  start_moderated();
  const std::string served = full_history();
  EXPECT_EQ(served.find("PILLS"), std::string::npos) << served;
  EXPECT_EQ(numbered(served), want);
  EXPECT_TRUE(holds(served, "before") && holds(served, "after")) << served;

  const auto last = run({"remove", "--last", "2"});
  ASSERT_EQ(last.status, 0) << last.err;
  // The newest two lines are flow 48 and flow 49, which leaves 48 of the 50.
  EXPECT_EQ(numbered(full_history()).size(), 48u);
}

TEST_F(Moderation, ABanOutlivesARestartAndAReloadAndOneOfTwoSecondsEnds) {
  start_moderated();
  ASSERT_EQ(run({"ban", "127.0.0.2", "--reason", "for good"}).status, 0);
  ASSERT_EQ(run({"ban", "127.0.0.4/31", "--for", "2s"}).status, 0);
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  start_moderated();
  const auto began = std::chrono::steady_clock::now();
  // Both bans must have been read back from disk, the short one before its two seconds are over.
  EXPECT_TRUE(server_->wait_for_error("2 bans in force")) << server_->errors();
  for (const char* source : {"127.0.0.2", "127.0.0.5"}) {
    RawClient refused(port_, source);
    refused.send("\x01kept out");
    EXPECT_TRUE(refused.closed_by_server(2s)) << source;
  }
  // A reload hands the admin socket on, and the bans with the history file.
  ::kill(server_->pid(), SIGHUP);
  // The serving process changes with a reload; the helper returns the new one's pid, or nothing
  // above 0 if the reload did not succeed.
  const pid_t now_serving = testing::follow_reload(*server_, server_->errors().size());
  ASSERT_GT(now_serving, 0) << server_->errors();
  const auto listed = run({"bans"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("127.0.0.2/32 set by root"), std::string::npos) << listed.out;
  // `began` was taken after the short ban was set, so 2.5 seconds later its 2 seconds have surely
  // passed.
  std::this_thread::sleep_until(began + 2500ms);
  post_from(port_, "127.0.0.5", "the short ban has ended");
  EXPECT_TRUE(served_soon("the short ban has ended"));
  // The ban without a time must still hold after the restart, the reload and the end of the other
  // one.
  RawClient still(port_, "127.0.0.2");
  still.send("\x01still kept out");
  EXPECT_TRUE(still.closed_by_server(2s));
  EXPECT_FALSE(holds(full_history(), "still kept out"));
  const auto after = run({"bans"});
  // A ban that has run out also leaves the list.
  EXPECT_EQ(after.out.find("127.0.0.4"), std::string::npos) << after.out;
}

TEST_F(Moderation, WithTheHistoryInMemoryABanOutlivesAReload) {
  // Started without a history file, so the bans are not on disk and must pass from the old process
  // to the new one.
  start({"--admin", socket_});
  ASSERT_EQ(run({"ban", "127.0.0.2", "--reason", "kept over"}).status, 0);
  ::kill(server_->pid(), SIGHUP);
  ASSERT_GT(testing::follow_reload(*server_, server_->errors().size()), 0) << server_->errors();
  EXPECT_NE(run({"bans"}).out.find("127.0.0.2/32 set by root"), std::string::npos);
  RawClient refused(port_, "127.0.0.2");
  refused.send("\x01kept out");
  EXPECT_TRUE(refused.closed_by_server(2s));
  post_from(port_, "127.0.0.3", "let in");
  EXPECT_TRUE(served_soon("let in"));
  // Checked after a later post was served, so the refused one is not merely late.
  EXPECT_FALSE(holds(full_history(), "kept out"));
}

TEST_F(Moderation, MalformedCommandsAreRefusedAndChangeNothing) {
  start_moderated();
  post_from(port_, "127.0.0.2", "a line that stays");
  ASSERT_TRUE(served_soon("a line that stays"));
  // Among them: an address with bits set beyond its prefix, a unit that is not known, an option
  // without its value, a count of zero, a number of minutes out of range, an unknown command and
  // no command at all.
  const std::vector<std::vector<std::string>> bad = {
      {"ban", "10.0.0.1/8"},
      {"ban", "999.0.0.1"},
      {"ban", "127.0.0.2", "--for", "3y"},
      {"ban", "127.0.0.2", "--for"},
      {"unban"},
      {"remove"},
      {"remove", "--last", "0"},
      {"senders", "--minutes", "99"},
      {"shutdown"},
      {},
  };
  for (const auto& words : bad) {
    const auto result = run(words);
    // A refused command gives status 2, nothing on standard output and exactly one line of
    // explanation.
    EXPECT_EQ(result.status, 2) << (words.empty() ? "" : words[0]) << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(testing::lines_of(result.err).size(), 1u) << result.err;
  }
  // The server reads what another program sends it the same way.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Written by hand to get past natter-admin, whose own checks could otherwise hide a server that
  // accepts anything.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (void)std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Each word ends in a zero byte: 4 + 11 = 15 bytes. The length is given because of those zeros,
  // and the literal is split because "\0" followed by "10" would be read as one octal escape.
  const std::string raw(
      "ban\0"
      "10.0.0.1/8\0",
      15);
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  ::shutdown(fd, SHUT_WR);
  char answer[256] = {};
  std::size_t got = 0;
  // An answer may come in pieces, so it is gathered until the server closes or the buffer is full.
  // One byte is kept free, so the text stays terminated for the message below.
  for (ssize_t n; (n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(fd);
  // The answer's first line is the status, the same 2 that natter-admin exits with for such a
  // command.
  EXPECT_EQ(std::string(answer, std::min<std::size_t>(got, 2)), "2\n") << answer;

  EXPECT_EQ(run({"bans"}).out, "no bans\n");
  EXPECT_TRUE(holds(full_history(), "a line that stays"));
  post_from(port_, "127.0.0.2", "still let in");
  EXPECT_TRUE(served_soon("still let in")) << full_history() << server_->errors();

  const auto unreachable = admin(dir_.file("nobody.sock"), {"bans"});
  // Status 1 means that the server could not be reached, in contrast to 2 for a command that is
  // refused.
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find(dir_.file("nobody.sock")), std::string::npos) << unreachable.err;
}

TEST_F(Moderation, TheSocketIsRefusedToAnotherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run natter-admin as another login";
  start_moderated();
  struct stat made {};
  ASSERT_EQ(::stat(socket_.c_str(), &made), 0);
  // Only the owner may open the socket.
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  const auto as_other = [&] {
    return testing::run_program(
        "/usr/bin/setpriv", {.args = {"--reuid=2001", "--regid=2001", "--clear-groups",
                                      NATTER_ADMIN_BINARY, "--socket", socket_, "ban", "127.0.0.2"},
                             .limit = 20s});
  };
  ::chmod(dir_.path().c_str(), 0755);
  // The directory was just opened to other users, so what stops this one is the mode of the socket
  // itself.
  const auto denied = as_other();
  // These are the usual statuses for a program that could not be run, which would say nothing
  // about the socket.
  if (denied.status == 126 || denied.status == 127) GTEST_SKIP() << "setpriv cannot switch here";
  EXPECT_EQ(denied.status, 1) << denied.err;
  // Even with the file's mode opened up, the server asks who connects.
  ::chmod(socket_.c_str(), 0666);
  // The connection now succeeds, and the server has to turn it away by the uid of the peer.
  const auto asked = as_other();
  EXPECT_EQ(asked.status, 1) << asked.err;
  EXPECT_TRUE(server_->wait_for_error("admin socket: uid 2001 is not this server's user"))
      << server_->errors();
  // Neither attempt may have left a ban behind.
  EXPECT_EQ(run({"bans"}).out, "no bans\n");
}

TEST(RedisModeration, ThreeServersShareARemovalAndABanWithinTwoSecondsAndAfterARestart) {
  testing::RedisProcess redis;
  ASSERT_TRUE(redis.start());
  testing::TempDir dir;
  std::vector<testing::ChatServer> servers;
  servers.reserve(3);
  // Takes the index so that a server can be started again later with the same socket path and the
  // same Redis.
  const auto start = [&](int i) {
    return testing::start_chat_server(
        {"--redis", redis.endpoint(), "--admin", dir.file("admin" + std::to_string(i) + ".sock")});
  };
  for (int i = 0; i < 3; ++i) {
    servers.push_back(start(i));
    ASSERT_NE(servers.back().port, 0) << servers.back().process->errors();
  }
  const auto serves = [&](const testing::ChatServer& server, const std::string& line) {
    return holds(testing::full_history(server.port), line);
  };
  // One post to each server, so the checks below hold only if the three share their history
  // through Redis.
  post_from(servers[0].port, "127.0.0.2", "ordinary line");
  post_from(servers[1].port, "127.0.0.2", "SPAM SPAM SPAM");
  post_from(servers[2].port, "127.0.0.2", "another line");
  for (const auto& server : servers)
    ASSERT_TRUE(eventually([&] { return serves(server, "another line"); }, 5s));

  auto began = std::chrono::steady_clock::now();
  // Asked of server 1 alone; the other two must learn of the removal through Redis.
  const auto removed = admin(dir.file("admin1.sock"), {"remove", "SPAM"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("1 line from the store"), std::string::npos) << removed.out;
  for (const auto& server : servers)
    EXPECT_TRUE(eventually([&] { return !serves(server, "SPAM SPAM SPAM"); }, 2s))
        << server.process->errors();
  // One limit for all three together, stricter than the three waits of up to 2 seconds each would
  // add up to.
  EXPECT_LE(std::chrono::steady_clock::now() - began, 2500ms);
  for (const auto& server : servers) EXPECT_TRUE(serves(server, "ordinary line"));

  began = std::chrono::steady_clock::now();
  // Set through server 0, on an address that has posted nothing, so it does not touch the lines
  // checked above.
  ASSERT_EQ(admin(dir.file("admin0.sock"), {"ban", "127.0.0.9", "--reason", "shared"}).status, 0);
  for (auto& server : servers) {
    EXPECT_TRUE(eventually(
        [&] {
          // Asks for the history, which a server that lets the address in would send; an empty
          // result means that no answer came.
          RawClient probe(server.port, "127.0.0.9");
          probe.send(std::string_view("\0", 1));
          return probe.receive_first(500ms).empty();  // closed unanswered
        },
        2s))
        << server.process->errors();
  }
  EXPECT_LE(std::chrono::steady_clock::now() - began, 2500ms);
  // Server 2 lists a ban that was set through server 0.
  const auto listed = admin(dir.file("admin2.sock"), {"bans"});
  EXPECT_NE(listed.out.find("127.0.0.9/32 set by root"), std::string::npos) << listed.out;

  // A restarted server has both from the start.
  ASSERT_EQ(servers[2].process->stop(SIGTERM), 0);
  servers[2] = start(2);
  ASSERT_NE(servers[2].port, 0) << servers[2].process->errors();
  // Asked once, without waiting: the restarted server may not serve the removed line even at
  // first.
  EXPECT_FALSE(serves(servers[2], "SPAM SPAM SPAM"));
  EXPECT_TRUE(serves(servers[2], "ordinary line"));
  EXPECT_TRUE(eventually(
      [&] {
        RawClient probe(servers[2].port, "127.0.0.9");
        probe.send(std::string_view("\0", 1));
        return probe.receive_first(500ms).empty();
      },
      2s));
}

}  // namespace
}  // namespace natter
