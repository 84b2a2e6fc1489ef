// Several natter-server processes on one Redis stream, with a real
// redis-server: one order everywhere, a server killed and restarted, and Redis
// stopped, killed and restarted under load, and a reload while Redis cannot
// answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/chat_server.h"
#include "support/http_get.h"
#include "support/lines.h"
#include "support/ports.h"
#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/watcher.h"

namespace natter {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

using testing::ChatServer;
using testing::eventually;
using testing::expect_posters_in_order;
using testing::full_history;
using testing::lines_of;
using Redis = testing::RedisProcess;

// The large --keep-lines keeps whole histories comparable, since no test here posts near that many
// lines. Callers check the returned port against 0 before they use the server.
ChatServer start_chat_server(const Redis& redis, std::uint16_t port = 0,
                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--redis", redis.endpoint(), "--keep-lines", "100000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testing::start_chat_server(args, port);
}

// gtest builds a new fixture for each test, so each has a Redis of its own and may stop or kill it
// without disturbing the others.
class RedisChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can count
    // on a started Redis.
    if (::access(testing::kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(redis_.start());
  }
  Redis redis_;
};

TEST_F(RedisChat, ThreeServersShowEveryLineInOneOrder) {
  std::vector<ChatServer> servers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(start_chat_server(redis_));
    ASSERT_NE(servers.back().port, 0);
  }
  std::vector<std::future<testing::RunResult>> watchers;
  watchers.reserve(servers.size());
  for (const auto& server : servers) {
    // The endpoint is copied into the task, which runs on its own thread while the loop goes on.
    watchers.push_back(std::async(std::launch::async, [endpoint = server.endpoint()] {
      return testing::run_program(
          NATTER_BINARY,
          {.input = endpoint + "\n", .hold_stdin_until = "all done\n> ", .limit = 60s});
    }));
  }
  // Each poster talks to a different server, so the order of the 120 lines is settled between
  // three processes, not inside one.
  std::vector<std::future<testing::RunResult>> posters;
  posters.reserve(servers.size());
  for (std::size_t p = 0; p < servers.size(); ++p) {
    std::string input = servers[p].endpoint() + "\n";
    for (int i = 0; i < 40; ++i) input += "p" + std::to_string(p) + " " + std::to_string(i) + "\n";
    posters.push_back(std::async(std::launch::async, [input] {
      return testing::run_program(NATTER_BINARY, {.input = input, .limit = 60s});
    }));
  }
  for (auto& poster : posters) EXPECT_EQ(poster.get().status, 0);
  // All 3 x 40 posts must be in before "all done" goes out. The watchers wait for that line as the
  // last on their screen, and a late post would land behind it.
  ASSERT_TRUE(eventually([&] { return lines_of(full_history(servers[0].port)).size() == 120; }));
  ASSERT_TRUE(send_message(servers[1].endpoint(), "all done").has_value());

  std::string last_view;
  for (auto& watcher : watchers) {
    const auto result = watcher.get();
    EXPECT_EQ(result.status, 0) << result.err;
    // The last redraw: what follows the previous prompt.
    const std::string& out = result.out;
    // With output "> a\n> a\nb\n> ", end is 9, the newline before the last prompt, and start is 4,
    // the prompt before that. The view is then the three characters from 6, "a\nb".
    const auto end = out.rfind("\n> ");
    const auto start = out.rfind("> ", end - 1);
    const std::string view = out.substr(start + 2, end - start - 2);
    if (last_view.empty()) last_view = view;
    EXPECT_EQ(view, last_view) << "two watchers ended with different screens";
  }
  std::vector<std::string> histories;
  histories.reserve(servers.size());
  // No polling is needed: each watcher has already seen "all done" from its own server, so every
  // server has the complete history.
  for (const auto& server : servers) histories.push_back(full_history(server.port));
  EXPECT_EQ(histories[0], histories[1]);
  EXPECT_EQ(histories[0], histories[2]);
  auto lines = lines_of(histories[0]);
  ASSERT_EQ(lines.size(), 121U);
  EXPECT_EQ(lines.back(), "all done");
  // The closing line is not a numbered post, so it goes before the order check.
  lines.pop_back();
  expect_posters_in_order(lines);
}

TEST_F(RedisChat, AKilledServerComesBackWithTheSameHistory) {
  ChatServer a = start_chat_server(redis_);
  // The port is chosen up front so that the restarted b can be given the same one.
  const std::uint16_t b_port = testing::unused_port();
  ChatServer b = start_chat_server(redis_, b_port);
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_message(b.endpoint(), "p0 " + std::to_string(i)));
  ::kill(b.process->pid(), SIGKILL);
  // The old process must be gone before its port is bound again below.
  b.process->wait_exit(5s);
  for (int i = 20; i < 40; ++i) ASSERT_TRUE(send_message(a.endpoint(), "p0 " + std::to_string(i)));
  // What b had not passed on when it was killed is lost; a goes on all the same.
  ASSERT_TRUE(eventually([&] { return full_history(a.port).ends_with("p0 39"); }));
  b = start_chat_server(redis_, b_port);
  ASSERT_NE(b.port, 0);
  EXPECT_EQ(full_history(b.port), full_history(a.port));
  expect_posters_in_order(lines_of(full_history(b.port)));
}

TEST_F(RedisChat, HealthTurnsUnavailableWhileRedisIsDownAndBackAfter) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  ChatServer server =
      start_chat_server(redis_, 0, {"--metrics", "127.0.0.1:" + std::to_string(metrics)});
  ASSERT_NE(server.port, 0);
  // Polls up to 150 times, 100 ms apart, so a change of health has at least 15 seconds to show.
  const auto health_becomes = [&](int status) {
    for (int i = 0; i < 150; ++i) {
      if (testing::http_get(metrics, "/healthz").status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(health_becomes(200));
  redis_.kill_now();
  EXPECT_TRUE(health_becomes(503)) << "healthy while Redis is gone";
  EXPECT_NE(testing::http_get(metrics, "/healthz").body.find("store"), std::string::npos);
  // The server was told of Redis once, at its own start, so it has to find the restarted one by
  // itself.
  ASSERT_TRUE(redis_.start());
  EXPECT_TRUE(health_becomes(200)) << "unhealthy once Redis is back";
}

TEST_F(RedisChat, RedisStoppedThenKilledAndRestartedUnderLoad) {
  ChatServer a = start_chat_server(redis_);
  ChatServer b = start_chat_server(redis_);
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; !stop; ++i) {
      // Only posts that send_message reports as sent are counted, while i moves on after a failure
      // too. The numbers in the history can therefore have gaps but no repeats.
      if (send_message(a.endpoint(), "p0 " + std::to_string(i), 2s)) ++posted;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::mutex views_mutex;
  std::vector<std::vector<std::string>> views;
  std::atomic<int> answered{0};
  std::thread watcher([&] {
    while (!stop) {
      const auto lines = read_messages(b.endpoint(), 3s);
      // A failed read is no view; recording it would look like a lost history.
      if (!lines) continue;
      ++answered;
      std::lock_guard lock(views_mutex);
      views.push_back(lines_of(std::string(lines->joined())));
    }
  });
  std::this_thread::sleep_for(500ms);

  ::kill(redis_.pid(), SIGSTOP);
  // At least four reads must finish during the 2.5 seconds in which Redis is frozen. That is
  // possible only if b answers history from its own memory.
  const int before = answered;
  std::this_thread::sleep_for(2500ms);
  EXPECT_GT(answered - before, 3) << "history requests waited for a stalled Redis";
  ::kill(redis_.pid(), SIGCONT);
  std::this_thread::sleep_for(500ms);

  redis_.kill_now();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(redis_.start());
  // Posting works again within a few seconds.
  const int at_restart = posted;
  ASSERT_TRUE(eventually([&] {
    const auto lines = lines_of(full_history(b.port));
    // substr(3) drops "p0 ", so "p0 412" gives 412. The line is read from b though it was posted
    // to a, so it has passed through Redis.
    return !lines.empty() && std::stoi(lines.back().substr(3)) > at_restart;
  }));
  // Both loops run until this is set. Joining them also means that views can be read below without
  // the lock.
  stop = true;
  poster.join();
  watcher.join();

  // Signal 0 delivers nothing; the call only tells whether the process still exists.
  EXPECT_EQ(::kill(a.process->pid(), 0), 0) << "a server died";
  EXPECT_EQ(::kill(b.process->pid(), 0), 0) << "a server died";
  ASSERT_TRUE(eventually([&] { return full_history(a.port) == full_history(b.port); }));
  // Everything ever shown is still there, once, in the order shown.
  ChatServer fresh = start_chat_server(redis_);
  // A server started now has served nobody and has only the stream to read, so its history is what
  // Redis really kept.
  ASSERT_NE(fresh.port, 0);
  const auto stored = lines_of(full_history(fresh.port));
  expect_posters_in_order(stored);
  // Every post has its own number, so a line's text is enough to find its one place in the stored
  // history.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < stored.size(); ++i) position[stored[i]] = i;
  for (const auto& view : views) {
    if (view.empty() || view.front().empty()) continue;
    const auto first = position.find(view.front());
    ASSERT_NE(first, position.end()) << "shown, then lost: " << view.front();
    // A view must be an unbroken stretch of the stored lines. If its first line is stored at 6,
    // its second has to be at 7, so a line lost, doubled or moved in between shows up as a
    // mismatch.
    for (std::size_t j = 0; j < view.size(); ++j) {
      ASSERT_LT(first->second + j, stored.size());
      ASSERT_EQ(stored[first->second + j], view[j]) << "shown, then lost or reordered";
    }
  }
  EXPECT_TRUE(b.process->wait_for_error("reconnected"));
}

// A stop while Redis is stalled: the posts it has not confirmed are neither
// counted as stored nor passed over in silence.
TEST_F(RedisChat, AStopWithRedisStalledSaysWhatTheStoreDidNotConfirm) {
  ChatServer server = start_chat_server(redis_);
  ASSERT_NE(server.port, 0);
  ASSERT_TRUE(send_message(server.endpoint(), "before"));
  // The first post must be stored before Redis freezes, or it would be counted among the
  // unconfirmed ones.
  ASSERT_TRUE(eventually([&] { return full_history(server.port) == "before"; }));
  ::kill(redis_.pid(), SIGSTOP);
  // These still succeed: the sender is not made to wait for Redis.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_message(server.endpoint(), "stalled"));
  std::this_thread::sleep_for(200ms);  // read, and handed to the store
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  EXPECT_TRUE(server.process->wait_for_error(" cut")) << server.process->errors();
  EXPECT_EQ(server.process->wait_exit(), 0);
  // The stop must not wait for Redis, which stays frozen until after this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ::kill(redis_.pid(), SIGCONT);
  // Read after the exit, when the server can add nothing more.
  const std::string& log = server.process->errors();
  std::size_t refused = 0;
  for (auto at = log.find("post refused"); at != std::string::npos;
       at = log.find("post refused", at + 1))
    ++refused;
  const auto said = log.find(" not confirmed by the store");
  std::size_t unconfirmed = 0;
  if (said != std::string::npos) {
    // For ", 2 not confirmed by the store", the search goes back from the phrase to the comma and
    // skips two characters, leaving "2". Without the phrase the count stays 0.
    const auto number = log.rfind(", ", said) + 2;
    unconfirmed = std::stoul(log.substr(number, said - number));
  }
  // Each stalled post is reported exactly once, either refused or unconfirmed, for example 1 + 2.
  // A smaller sum means one vanished in silence, a larger one that a post was counted twice.
  EXPECT_EQ(refused + unconfirmed, 3U) << log;
}

// A reload while Redis cannot answer: the new program shows the tail the old
// one served until it can read the stream, so no watching natter is ever
// shown an empty chat, and the stream's own lines follow once Redis is back.
enum class Unreachable : std::uint8_t { kStalled, kDown };

// SetUp and redis_ come from RedisChat; the parameter says how Redis is made unreachable.
class RedisReload : public RedisChat, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(RedisReload, KeepsEveryWatchersScreen) {
  ChatServer server = start_chat_server(redis_);
  ASSERT_NE(server.port, 0);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(send_message(server.endpoint(), "line " + std::to_string(i)));
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  std::vector<std::size_t> marks;
  for (int i = 0; i < 3; ++i) {
    natters.push_back(testing::watcher(server.endpoint()));
    // The terminal turns each newline into "\r\n". Waiting for the prompt as well means the whole
    // first screen is drawn before its size is marked.
    ASSERT_TRUE(natters.back()->wait_for("line 19\r\n> ")) << natters.back()->screen();
    marks.push_back(natters.back()->screen().size());
  }

  if (GetParam() == Unreachable::kStalled) {
    ::kill(redis_.pid(), SIGSTOP);
  } else {
    redis_.kill_now();
  }
  // Taken before the signal, so that what the server logs about this reload can be told from
  // earlier output.
  const std::size_t from = server.process->errors().size();
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  const pid_t old = server.process->pid();
  const pid_t now = testing::follow_reload(*server.process, from);
  ASSERT_GT(now, 0) << server.process->errors();
  EXPECT_NE(now, old) << server.process->errors();
  // Redis still cannot answer here, so these 20 lines can only have come over from the old
  // program.
  EXPECT_EQ(lines_of(full_history(server.port)).size(), 20U) << server.process->errors();

  if (GetParam() == Unreachable::kStalled) {
    ::kill(redis_.pid(), SIGCONT);
  } else {
    ASSERT_TRUE(redis_.start());
  }
  // Posting works again once the new program reaches Redis.
  ASSERT_TRUE(eventually(
      [&] {
        (void)send_message(server.endpoint(), "after", 2s);
        // Every try posts again, since one post may not get through before Redis is reached. The
        // history may thus end in several "after" lines, which the checks below allow.
        return full_history(server.port).ends_with("after");
      },
      15s))
      << server.process->errors();
  for (std::size_t i = 0; i < natters.size(); ++i) {
    testing::PtyProcess& natter = *natters[i];
    ASSERT_TRUE(natter.wait_for("after\r\n> ")) << natter.screen();
    // Every redraw since the reload, the text between two prompts, still
    // shows the history.
    const std::string since = natter.screen().substr(marks[i]);
    // The mark was set just behind a prompt, so the first piece starts with a redraw. Each later
    // piece starts two characters on, past its "> ", and what follows the last prompt is not
    // examined.
    std::size_t start = 0;
    for (std::size_t prompt = since.find("> "); prompt != std::string::npos;
         start = prompt + 2, prompt = since.find("> ", start)) {
      EXPECT_NE(since.substr(start, prompt - start).find("line 0\r\n"), std::string::npos)
          << "a redraw without the history: " << since;
    }
    // The whole screen is searched, as the watchers' connections must outlive the change of
    // process without a visible break.
    EXPECT_EQ(natter.screen().find("Connection closed"), std::string::npos) << natter.screen();
  }
  // The first line must still lead once Redis answers. In the Down case this also needs the stream
  // to survive the kill.
  EXPECT_EQ(lines_of(full_history(server.port)).front(), "line 0");
}

// The last argument names the two runs Stalled and Down in the test list, where gtest would
// otherwise number them.
INSTANTIATE_TEST_SUITE_P(WithRedis, RedisReload,
                         ::testing::Values(Unreachable::kStalled, Unreachable::kDown),
                         [](const auto& info) {
                           return info.param == Unreachable::kStalled ? "Stalled" : "Down";
                         });

}  // namespace
}  // namespace natter
