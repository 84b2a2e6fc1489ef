// natter-server's shared resources against peers that try to hold them for
// everyone, with real natters watching or posting: the budget of posts still
// arriving held by trickles (and a reload meanwhile), an honest natter's long
// posts among a flood of long posts, and seated trickles that hold the
// descriptors. They run alone: each fills the
// kernel's socket buffers or the server's descriptors on purpose.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/send_message.h"
#include "support/drained_watcher.h"
#include "support/fd_count.h"
#include "support/loopback.h"
#include "support/memory.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/watcher.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections that each send the request byte and `first` bytes at once,
// then `step` bytes every `every`: just over --min-rate, so that the rate
// rule alone never drops them. Each source address gets its share of `count`.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int count, std::size_t first,
            const std::vector<std::string>& sources, std::size_t step = 100,
            std::chrono::milliseconds every = 300ms)
      : thread_([=, this] { run(port, count, first, sources, step, every); }) {}
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  bool ready() const { return ready_; }

 private:
  void run(std::uint16_t port, int count, std::size_t first,
           const std::vector<std::string>& sources, std::size_t step,
           std::chrono::milliseconds every) {
    std::vector<std::unique_ptr<RawClient>> clients;
    const std::string burst = "\x01" + std::string(first, 'a');
    const auto open = [&](int i) {
      auto client = std::make_unique<RawClient>(port, sources[i % sources.size()].c_str());
      if (client->connected()) client->send(burst);
      return client;
    };
    for (int i = 0; i < count && !stop_; ++i) clients.push_back(open(i));
    ready_ = true;
    const std::string trickle(step, 'b');
    while (!stop_) {
      const auto next = Clock::now() + every;
      // One that the server dropped is replaced, as a determined attacker would.
      for (std::size_t i = 0; i < clients.size() && !stop_; ++i) {
        if (clients[i]->closed_by_server(0ms)) {
          clients[i] = open(static_cast<int>(i));
        } else {
          clients[i]->send(trickle);
        }
      }
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

TEST_F(ServerProcess, TricklesThatHoldTheWholeBudgetDelayAnotherLineOnlyBriefly) {
  // The defaults: 132 posts of 520 KiB from three addresses fill the 64 MiB
  // of --max-pending, and then trickle.
  start({"--hold", "7000"});
  auto watching = testing::watcher(endpoint());
  ASSERT_TRUE(watching->wait_for("> "));
  Tricklers attack(port_, 132, std::size_t{520} * 1024, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  for (int i = 0; i < 100 && !attack.ready(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(attack.ready());
  std::this_thread::sleep_for(1s);  // the budget is spent and trickled on

  const auto posted = Clock::now();
  ASSERT_TRUE(send_message(endpoint(), "a line among trickles").has_value());
  EXPECT_TRUE(watching->wait_for("a line among trickles", 3s)) << server_->errors();
  EXPECT_LT(Clock::now() - posted, 3s);

  // Again across a reload: the post comes while the old server drains.
  const std::size_t from = server_->errors().size();
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(send_message(endpoint(), "a line across the reload").has_value());
  ASSERT_GT(testing::follow_reload(*server_, from), 0) << server_->errors();
  EXPECT_TRUE(watching->wait_for("a line across the reload", 3s)) << server_->errors();
  EXPECT_EQ(watching->screen().find("Connection closed"), std::string::npos);
  EXPECT_TRUE(server_->wait_for_error("without ending while other posts waited"));
}

TEST_F(ServerProcess, SeatedTricklesThatHoldEveryDescriptorEndNoView) {
  // 2,100 posts from 42 addresses, 50 each (a seat for every one), trickle
  // at a 2,048-descriptor limit, so that none waits and every seat is taken.
  start({"--hold", "7000"}, {.max_files = 2048});
  std::vector<std::unique_ptr<testing::PtyProcess>> watching;
  for (int i = 0; i < 3; ++i) {
    watching.push_back(testing::watcher(endpoint()));
    ASSERT_TRUE(watching.back()->wait_for("> "));
  }
  std::vector<std::string> sources;
  sources.reserve(42);
  for (int i = 0; i < 42; ++i) sources.push_back("127.0.3." + std::to_string(10 + i));
  Tricklers attack(port_, 2100, 100, sources);
  for (int i = 0; i < 200 && !attack.ready(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(attack.ready());
  // Past natter's 10 s limit on a receive, so that a view held out would end.
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(send_message(endpoint(), "a line past the tricklers").has_value());
  for (auto& natter : watching) {
    EXPECT_TRUE(natter->wait_for("a line past the tricklers", 10s)) << server_->errors();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos);
  }
  EXPECT_TRUE(server_->wait_for_error("post closed: out of descriptors"));
}

// Threads that post `size` bytes flat out from each of `sources`, until
// destroyed. A send that the server holds back gives up after a second, so
// that the threads always end.
class Flood {
 public:
  Flood(std::uint16_t port, const std::vector<std::string>& sources, int per_source,
        std::size_t size) {
    const std::string post = "\x01" + std::string(size, 'f');
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; ++i) {
        threads_.emplace_back([this, port, source, post] {
          while (!stop_) {
            const int fd = testing::connect_loopback(port, {.source = source.c_str()});
            if (fd < 0) continue;
            const timeval limit{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            (void)::send(fd, post.data(), post.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++sent_;
          }
        });
      }
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

TEST_F(ServerProcess, AnHonestNattersLongPostsAreStoredWholeDuringAFloodOfLongPosts) {
  // A sanitized server reads the flood several times slower than it comes,
  // so that the test measures the sanitizer, not the rule.
  if (testing::kSanitized) GTEST_SKIP() << "needs the plain build's speed";
  // Four clients flood posts one byte over --max-post (1 MiB), which the
  // server reads whole and refuses, so that the history holds only the
  // honest natter's lines.
  start({"--post-rate", "5"});
  Flood flood(port_, {"127.0.4.1", "127.0.4.2", "127.0.4.3", "127.0.4.4"}, 4,
              (std::size_t{1} << 20) + 1);
  std::this_thread::sleep_for(500ms);
  std::string input = endpoint() + "\n";
  for (int i = 0; i < 20; ++i)
    input += "honest " + std::to_string(i) + " " + std::string(200'000, 'h') + "\n";
  const auto posted = testing::run_program(NATTER_BINARY, {.input = input, .limit = 60s});
  EXPECT_EQ(posted.status, 0) << posted.err;
  int stored = 0;
  for (const auto until = Clock::now() + 5s; stored < 20 && Clock::now() < until;) {
    const std::string text = full_history();
    stored = 0;
    for (int i = 0; i < 20; ++i) {
      if (text.find("honest " + std::to_string(i) + " " + std::string(200'000, 'h')) !=
          std::string::npos)
        ++stored;
    }
    if (stored < 20) std::this_thread::sleep_for(100ms);
  }
  (void)server_->wait_for_error("never said", 500ms);
  EXPECT_EQ(stored, 20) << full_history().size() << " " << server_->errors();
  EXPECT_GT(flood.sent(), 20) << "the flood was too small to show anything";
}

// A flood of posts over the rate, each read whole a read before its end: the
// posts that only their end keeps from ending are ended whatever the budget,
// so the budget drains and the flood's connections are all gone a while
// after it stops: each of its thousands of posts is read to its end, then
// stored or refused by the rate (some seconds). Held instead, they drained
// at the rate, a few a second: for many minutes.
TEST_F(ServerProcess, PostsReadWholeNeverHoldASpentBudgetAfterAFlood) {
  if (testing::kSanitized) GTEST_SKIP() << "needs the plain build's speed";
  start({"--post-rate", "5", "--max-pending", std::to_string(16 << 20), "--max-post",
         std::to_string(256 << 10)});
  const auto descriptors = [&] { return testing::open_descriptor_count(server_->pid()); };
  const std::size_t before = descriptors();
  std::vector<std::string> sources;
  sources.reserve(32);
  for (int i = 0; i < 32; ++i) sources.push_back("127.0.5." + std::to_string(10 + i));
  {
    // 200 KiB and the request byte: four reads of 64 KiB take all but the end.
    Flood flood(port_, sources, 1, std::size_t{200} * 1024);
    std::this_thread::sleep_for(1s);
    EXPECT_GT(flood.sent(), 200) << "the flood was too small to show anything";
  }
  std::size_t now = descriptors();
  for (const auto until = Clock::now() + 60s; now > before + 8 && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    now = descriptors();
  }
  EXPECT_LE(now, before + 8) << "the flood's posts still held 60 s after it stopped";
}
// Lines of 1 MiB at the rate (ten a second in all, from 50 addresses) for
// 40 s, while three natters watch: the history moves to new blocks of twice
// what it keeps again and again, and that growth by itself drops no reply,
// so no view ends; the server stays within its memory bound. The history's
// bound is an eighth of the default, so that each redraw is 8 MiB, not 64,
// and three natters keep up on two cores.
TEST_F(ServerProcess, LongLinesAtTheRateEndNoViewAndStayWithinTheMemoryBound) {
  if (testing::kSanitized) GTEST_SKIP() << "needs the plain build's speed";
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kHistory = 8 * kMiB;
  start({"--post-rate", "5", "--max-history", std::to_string(kHistory)});
  std::vector<std::unique_ptr<testing::DrainedWatcher>> natters;
  for (int i = 0; i < 3; ++i) {
    natters.push_back(std::make_unique<testing::DrainedWatcher>(NATTER_BINARY, endpoint()));
    ASSERT_TRUE(natters.back()->started());
  }
  const std::uint64_t before = testing::resident_bytes(server_->pid());
  std::uint64_t peak = before;
  int sent = 0;
  std::vector<std::uint64_t> drawn(natters.size(), 0);
  const auto start = Clock::now();
  for (auto next = start; next < start + 40s; next += 100ms) {
    std::this_thread::sleep_until(next);
    const std::string source = "127.0.6." + std::to_string(10 + sent % 50);
    const int fd = testing::connect_loopback(port_, {.source = source.c_str()});
    if (fd >= 0) {
      const timeval limit{2, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string post = "\x01" + std::to_string(sent) + " ";
      post.resize(kMiB, 'l');
      if (::send(fd, post.data(), post.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(post.size()))
        ++sent;
      ::close(fd);
    }
    peak = std::max(peak, testing::resident_bytes(server_->pid()));
    // Half way, what each has drawn so far: it must draw more by the end.
    if (next - start < 20s && next + 100ms - start >= 20s) {
      for (std::size_t i = 0; i < natters.size(); ++i) drawn[i] = natters[i]->bytes();
    }
  }
  EXPECT_GT(sent, 300) << "too few long lines to show anything";
  for (std::size_t i = 0; i < natters.size(); ++i) {
    EXPECT_FALSE(natters[i]->connection_closed()) << "natter " << i << ": " << natters[i]->tail();
    EXPECT_GT(natters[i]->bytes(), drawn[i] + 8 * kMiB) << "natter " << i << " stopped drawing";
  }
  // --max-pending + --max-post + 4 x (--max-history + --max-post) +
  // --max-reply-memory (twice --max-history) + 10 MiB.
  const std::uint64_t bound = 64 * kMiB + kMiB + 4 * (kHistory + kMiB) + 2 * kHistory + 10 * kMiB;
  EXPECT_LE(peak - before, bound) << "peak " << peak / kMiB << " MiB, from " << before / kMiB;
  EXPECT_EQ(server_->errors().find("dropped"), std::string::npos) << server_->errors();
}

}  // namespace
}  // namespace natter
