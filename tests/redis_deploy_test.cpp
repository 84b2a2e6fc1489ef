// natter-server on Redis as it is deployed, with real redis-server processes:
// a password, a Unix socket, an IPv6 address, restarts and idle timeouts, a
// stream deleted or written by others, and a master that dies under
// sentinels.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/chat_server.h"
#include "support/lines.h"
#include "support/loopback.h"
#include "support/memory.h"
#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace natter {
namespace {

using testing::ChatServer;
using testing::eventually;
using testing::expect_posters_in_order;
using testing::full_history;
using testing::lines_of;
using testing::RedisProcess;
using testing::SentinelProcess;
using testing::start_chat_server;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs natter-server processes against real redis-server processes and checks what clients read
// back and what the servers log. The usual path is to start Redis, start one or more servers that
// are told where it is, post with send_message, and then poll the full history until the line
// shows, because a post that was sent need not be visible yet. Faults are caused from outside:
// Redis is killed, left idle, written to directly, or replaced by a replica. Lines carry numbers
// or distinct texts so that a lost or doubled post can be told from a late one.
bool shows(const ChatServer& server, const std::string& line) {
  return eventually([&] {
    const auto lines = lines_of(full_history(server.port));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The kernel separates the arguments with NUL bytes. Stream buffer iterators copy every byte, so a
// search in the result covers all the arguments and not just the first. A file that cannot be
// opened gives an empty string.
std::string command_line(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  return {std::istreambuf_iterator<char>(file), {}};
}

// Skipping in SetUp keeps the test body from running at all. The fixture holds no Redis of its
// own, since each test starts one with different options.
class RedisDeployed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  }
};

TEST_F(RedisDeployed, APasswordFileLetsInAndAWrongOneEndsTheStart) {
  const std::string password = "correct-horse-7781";
  const std::string user_password = "battery-staple-9022";
  const std::string wrong = "wrong-guess-3310";
  RedisProcess redis({"--requirepass", password});
  ASSERT_TRUE(redis.start());
  // The ACL user is added at run time, logged in with the default password. It may run any
  // command, but only on keys that start with "natter:", so a server logged in as this user fails
  // if it touches a key outside that prefix.
  ASSERT_TRUE(redis.command(
      {"ACL", "SETUSER", "natter", "on", ">" + user_password, "~natter:*", "+@all"}, password));
  TempDir dir;
  for (const auto& [name, text] :
       {std::pair{"default", password}, {"user", user_password}, {"wrong", wrong}})
    std::ofstream(dir.file(name)) << text << "\n";

  // A case that serves must get a port and carry a post there and back. One that does not must
  // exit by itself.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool serves;
  };
  const Case cases[] = {
      {"the default user", {"--redis-password-file", dir.file("default")}, true},
      {"an ACL user", {"--redis-user", "natter", "--redis-password-file", dir.file("user")}, true},
      {"a wrong password", {"--redis-password-file", dir.file("wrong")}, false},
      {"no password", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--redis", redis.endpoint()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChatServer server = start_chat_server(args);
    // Read now because the serving cases stop the process below, and /proc shows no arguments for
    // a process that has ended.
    const std::string cmdline = command_line(server.process->pid());
    if (c.serves) {
      ASSERT_NE(server.port, 0) << server.process->errors();
      const std::string line = std::string("as ") + c.what;
      ASSERT_TRUE(send_message(server.endpoint(), line, 2s));
      EXPECT_TRUE(shows(server, line));
      EXPECT_EQ(server.process->stop(SIGTERM), 0);
    } else {
      // A refused login has to end the process with status 2 instead of leaving it retrying, hence
      // the bounded wait.
      EXPECT_EQ(server.process->wait_exit(5s), 2);
      EXPECT_NE(server.process->errors().find("authentication failed"), std::string::npos)
          << server.process->errors();
    }
    // All three secrets are looked for in each case, after the process has ended, so messages
    // written while stopping are searched too.
    for (const std::string& secret : {password, user_password, wrong}) {
      EXPECT_EQ(server.process->errors().find(secret), std::string::npos) << "in the log";
      EXPECT_EQ(cmdline.find(secret), std::string::npos) << "on the command line";
    }
  }
}

TEST_F(RedisDeployed, AUnixSocketAndAnIPv6AddressReachRedis) {
  TempDir dir;
  const std::string path = dir.file("redis.sock");
  RedisProcess by_socket({"--unixsocket", path, "--unixsocketperm", "700"});
  ASSERT_TRUE(by_socket.start());
  // The server gets the path only once the socket file exists, so a slow Redis start does not look
  // like a server that cannot use sockets.
  ASSERT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
  ChatServer local = start_chat_server({"--redis", path});
  ASSERT_NE(local.port, 0) << local.process->errors();
  ASSERT_TRUE(send_message(local.endpoint(), "through the socket", 2s));
  EXPECT_TRUE(shows(local, "through the socket"));

  // Redis listens on both loopback addresses, but the server is told only the IPv6 one. The
  // brackets separate the colons of the address from the one before the port.
  RedisProcess by_ipv6({"--bind", "127.0.0.1", "::1"});
  ASSERT_TRUE(by_ipv6.start());
  ChatServer v6 = start_chat_server({"--redis", "[::1]:" + std::to_string(by_ipv6.port())});
  ASSERT_NE(v6.port, 0) << v6.process->errors();
  ASSERT_TRUE(send_message(v6.endpoint(), "over ipv6", 2s));
  EXPECT_TRUE(shows(v6, "over ipv6"));
}

// The writer learns that its connection died only when it uses it: the post
// that finds out must go again on a new one, not be refused.
TEST_F(RedisDeployed, TheFirstPostAfterARestartOrAnIdleTimeoutIsStored) {
  // Redis closes a client connection after one idle second. The 1500 ms sleeps below outlast that.
  RedisProcess redis({"--timeout", "1"});
  ASSERT_TRUE(redis.start());
  ChatServer server = start_chat_server({"--redis", redis.endpoint()});
  ASSERT_NE(server.port, 0);
  ASSERT_TRUE(send_message(server.endpoint(), "before", 2s));
  ASSERT_TRUE(shows(server, "before"));
  for (int i = 0; i < 3; ++i) {
    redis.kill_now();
    ASSERT_TRUE(redis.start());
    const std::string line = "after restart " + std::to_string(i);
    // Posted once, with no retry in the test: a server that gave up on its dead connection would
    // lose this line.
    ASSERT_TRUE(send_message(server.endpoint(), line, 2s));
    EXPECT_TRUE(shows(server, line)) << server.process->errors();
  }
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1500ms);  // Redis closes the idle writer
    const std::string line = "after idling " + std::to_string(i);
    ASSERT_TRUE(send_message(server.endpoint(), line, 2s));
    EXPECT_TRUE(shows(server, line)) << server.process->errors();
  }
  EXPECT_EQ(server.process->errors().find("post refused"), std::string::npos)
      << server.process->errors();
  // Each post is there once.
  const auto lines = lines_of(full_history(server.port));
  // One line before, three after restarts and three after idling make 7. An eighth would mean that
  // a repeated post was stored twice, and a missing one that a restart lost it.
  EXPECT_EQ(lines.size(), 7u) << full_history(server.port);
}

TEST_F(RedisDeployed, ADeletedStreamAndForeignEntriesLeaveEveryServerShowingTheSame) {
  RedisProcess redis;
  ASSERT_TRUE(redis.start());
  const std::vector<std::string> args = {"--redis", redis.endpoint(), "--max-post", "65536"};
  ChatServer a = start_chat_server(args);
  ChatServer b = start_chat_server(args);
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  for (const char* line : {"one", "two", "three"})
    ASSERT_TRUE(send_message(a.endpoint(), line, 2s));
  ASSERT_TRUE(shows(b, "three"));

  // The stream is removed behind the servers' backs while both still hold "one", "two" and
  // "three".
  ASSERT_TRUE(redis.command({"DEL", "natter:history"}));
  ASSERT_TRUE(send_message(b.endpoint(), "after the delete", 2s));
  ASSERT_TRUE(send_message(a.endpoint(), "and another", 2s));
  for (const ChatServer* server : {&a, &b}) {
    // The two posts went through different servers, so either order is accepted here. The
    // comparison after the loop then requires both servers to have the same one.
    EXPECT_TRUE(eventually([&] {
      return full_history(server->port) == "after the delete\nand another" ||
             full_history(server->port) == "and another\nafter the delete";
    })) << full_history(server->port);
  }
  EXPECT_TRUE(a.process->wait_for_error("was deleted or replaced"));
  EXPECT_EQ(full_history(a.port), full_history(b.port));

  const std::string before = full_history(a.port);
  const std::uint64_t memory = testing::resident_bytes(a.process->pid());
  // 32 MiB, 512 times the --max-post of 65536 bytes.
  const std::string huge(32 << 20, 'x');
  ASSERT_TRUE(redis.command({"XADD", "natter:history", "*", "text", "no line field"}));
  ASSERT_TRUE(redis.command({"XADD", "natter:history", "*", "line", huge}));
  // Added last on purpose: once this entry shows, as "two lines", the two before it have already
  // been passed over, so the exact comparison below needs no further wait.
  ASSERT_TRUE(redis.command({"XADD", "natter:history", "*", "line", "two\nlines"}));
  for (const ChatServer* server : {&a, &b}) {
    EXPECT_TRUE(shows(*server, "two lines"));
    EXPECT_EQ(full_history(server->port), before + "\ntwo lines");
  }
  // Sanitizers change how much memory stays resident, so the bound holds only without them. The 8
  // MiB allowed is a quarter of the huge entry, so keeping that entry would exceed it.
  if (!testing::kSanitized) {
    EXPECT_LT(testing::resident_bytes(a.process->pid()), memory + (8 << 20))
        << "the oversized entry stayed in memory";
  }
  // A server started now sees what the running ones show.
  ChatServer fresh = start_chat_server(args);
  ASSERT_NE(fresh.port, 0);
  EXPECT_EQ(full_history(fresh.port), full_history(a.port));
}

// A master answers ROLE with three elements, the third being the list of its connected replicas. A
// failed or shorter reply counts as none, which lets a caller keep polling.
int replicas_connected(const RedisProcess& master) {
  auto role = master.command({"ROLE"});
  if (!role || (*role)->elements < 3) return 0;
  return static_cast<int>((*role)->element[2]->elements);
}

// A master, two replicas and three sentinels; two servers found through the
// sentinels, posting and watched the while; the master killed.
TEST_F(RedisDeployed, AFailoverUnderLoadLosesNothingThatWasShown) {
  RedisProcess master;
  ASSERT_TRUE(master.start());
  const std::string master_port = std::to_string(master.port());
  RedisProcess replica_a({"--replicaof", "127.0.0.1", master_port});
  RedisProcess replica_b({"--replicaof", "127.0.0.1", master_port});
  ASSERT_TRUE(replica_a.start());
  ASSERT_TRUE(replica_b.start());
  // Sentinels learn of replicas from the master, so both are attached before the first sentinel
  // starts.
  ASSERT_TRUE(eventually([&] { return replicas_connected(master) == 2; }));
  std::vector<std::unique_ptr<SentinelProcess>> sentinels;
  // The line limit is far above what the test posts, so a line that goes missing cannot have been
  // trimmed.
  std::vector<std::string> args = {"--redis-master", "chat",  "--redis-replicas", "1",
                                   "--keep-lines",   "100000"};
  for (int i = 0; i < 3; ++i) {
    sentinels.push_back(std::make_unique<SentinelProcess>("chat", master.port(), 2));
    ASSERT_TRUE(sentinels.back()->ready());
    args.insert(args.end(), {"--redis-sentinel", sentinels.back()->endpoint()});
  }
  ChatServer one = start_chat_server(args);
  ChatServer two = start_chat_server(args);
  ASSERT_NE(one.port, 0) << one.process->errors();
  ASSERT_NE(two.port, 0) << two.process->errors();

  std::atomic<bool> stop{false};
  std::mutex views_mutex;
  std::vector<std::vector<std::string>> views;
  std::vector<std::thread> threads;
  for (const ChatServer* server : {&one, &two}) {
    const std::string name = server == &one ? "p1 " : "p2 ";
    // The server and name are copied because they end with each turn of the loop. The rest is
    // shared by reference, so the threads must be joined before those locals go.
    threads.emplace_back([&, server, name] {
      // Posts may fail during the failover and the number moves on regardless. The test promises
      // nothing about lines that were sent but never shown.
      for (int i = 0; !stop; ++i) {
        (void)send_message(server->endpoint(), name + std::to_string(i), 2s);
        std::this_thread::sleep_for(20ms);
      }
    });
    threads.emplace_back([&, server] {
      while (!stop) {
        const auto lines = read_messages(server->endpoint(), 3s);
        if (!lines) continue;
        auto view = lines_of(std::string(lines->joined()));
        const std::lock_guard lock(views_mutex);
        views.push_back(std::move(view));
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  master.kill_now();
  const auto killed = Clock::now();
  // Posting resumes: a line posted through one server after the kill shows
  // on the other.
  int probe = 0;
  // Each try posts a new probe and gives it 300 ms to show on the other server. Waiting for a
  // single probe would hang on one that was lost in the failover.
  const bool resumed = eventually(
      [&] {
        const std::string line = "probe " + std::to_string(probe++);
        (void)send_message(one.endpoint(), line, 2s);
        return eventually(
            [&] {
              const auto lines = lines_of(full_history(two.port));
              return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            300ms);
      },
      30s);
  const auto resumed_after = Clock::now() - killed;
  std::this_thread::sleep_for(1000ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  // Checked only after the joins: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the program.
  ASSERT_TRUE(resumed) << one.process->errors();
  EXPECT_LT(resumed_after, 15s);
  std::cerr << "posting resumed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumed_after).count()
            << " ms after the kill\n";

  EXPECT_EQ(::kill(one.process->pid(), 0), 0) << "a server died";
  EXPECT_EQ(::kill(two.process->pid(), 0), 0) << "a server died";
  ASSERT_TRUE(eventually([&] { return full_history(one.port) == full_history(two.port); }));
  const auto stored = lines_of(full_history(one.port));
  expect_posters_in_order(stored);
  const std::set<std::string> kept(stored.begin(), stored.end());
  std::size_t checked = 0;
  for (const auto& view : views) {
    for (const std::string& line : view) {
      // Every post here has a prefix, so an empty line stands for no post and is not looked up.
      if (line.empty()) continue;
      ++checked;
      ASSERT_TRUE(kept.contains(line)) << "shown, then lost in the failover: " << line;
    }
  }
  // Without this the test would pass if no watcher had seen a single line.
  EXPECT_GT(checked, 0u);
  EXPECT_TRUE(one.process->wait_for_error("reconnected"));
}

}  // namespace
}  // namespace natter
