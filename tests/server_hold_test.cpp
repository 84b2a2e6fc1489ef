// Held history requests with real processes: answered by a post or by the
// hold, first views at once, natters behind one address, a wrong hold
// repaired, the cost of idle natters, the kept tail, and a stop with requests
// held.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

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

// A child that takes `uid` and runs `work`; what `work` returns comes back
// through a pipe.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<int()>& work) {
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(result[0]);
      const int value = ::setuid(uid) == 0 ? work() : -1;
      (void)!::write(result[1], &value, sizeof value);
      ::_exit(0);
    }
    ::close(result[1]);
    fd_ = result[0];
  }
  ~AsUser() {
    if (fd_ >= 0) ::close(fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  int result() {
    int value = -1;
    if (::read(fd_, &value, sizeof value) != sizeof value) value = -1;
    return value;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Requests closed as soon as they are sent, beside idle natters held on the
// same loopback address: another login's cannot make the server answer the
// natters' held requests, and the natters' own login's only once per repair
// interval, not once a request. (A repair answers those held lately; once
// answered, a natter is back and held lately again at once, so a request
// that repaired every time would keep them all turning.)
TEST_F(ServerProcess, CheapRequestsCannotMakeTheServerAnswerHeldNattersAtWill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other user ids";
  constexpr int kNatters = 8;
  constexpr auto kSettle = 1500ms;
  constexpr auto kAttack = 2s;
  struct Case {
    const char* what;
    uid_t attacker;
    int most;  // answers the idle natters may get during the attack
  };
  const Case cases[] = {
      {"another login", 1002, 2 * kNatters},
      // 2 s at one repair per 150 ms at most, and what the hold's edges give.
      {"the natters' own login", 1001, kNatters * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start({"--hold", "7000"});
    const std::uint16_t port = port_;
    AsUser natters(1001, [&] {
      std::atomic<int> answered{0};
      const auto began = Clock::now();
      std::vector<std::thread> threads;
      threads.reserve(kNatters);
      for (int i = 0; i < kNatters; ++i) {
        threads.emplace_back([&] {
          while (Clock::now() - began < kSettle + kAttack) {
            if (!fetch(port, "127.0.0.1", 8s)) return;
            const auto at = Clock::now() - began;
            if (at > kSettle && at < kSettle + kAttack) ++answered;
          }
        });
      }
      for (auto& thread : threads) thread.detach();
      std::this_thread::sleep_for(kSettle + kAttack);
      return answered.load();
    });
    std::this_thread::sleep_for(kSettle);
    // A post answers every natter, and each is held again at once: the held
    // requests are all fresh, as a repair finds them.
    post("everyone answered");
    AsUser attacker(c.attacker, [&] {
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; i < 10; ++i) {
        held.push_back(std::make_unique<RawClient>(port, "127.0.0.1"));
        held.back()->send("\0"s);
      }
      const auto began = Clock::now();
      int sent = 0;
      while (Clock::now() - began < kAttack - 100ms) {
        RawClient cheap(port, "127.0.0.1");
        cheap.send("\0"s);
        cheap.close();
        ++sent;
        std::this_thread::sleep_for(20ms);
      }
      return sent;
    });
    EXPECT_GT(attacker.result(), 50);
    const int answered = natters.result();
    EXPECT_GE(answered, 0);
    EXPECT_LE(answered, c.most);
    server_.reset();
  }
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
