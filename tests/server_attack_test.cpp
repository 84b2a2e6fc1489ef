// natter-server against peers that try to stop it, slow it for others or make
// it grow: a trickle attack on the budget of
// posts still arriving, slow readers of a large history while it moves on, a
// slow but steady reader, and history requests reset at every stage while
// posts pour in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "client/send_message.h"
#include "support/loopback.h"
#include "support/memory.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

using testing::kSanitized;
using testing::resident_bytes;

// A raw history reader with a small receive buffer, so that what it has not
// read yet stays on the server's side.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, int buffer)
      : fd_(testing::connect_loopback(port, {.receive_buffer = buffer})) {
    if (fd_ < 0) return;
    (void)::send(fd_, "\0", 1, MSG_NOSIGNAL);
    char field[10] = {};
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1 || ::recv(fd_, field, sizeof field, 0) <= 0) return;
    std::from_chars(field, field + sizeof field, size_);
    (void)::send(fd_, "\x01", 1, MSG_NOSIGNAL);
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  std::uint64_t size() const { return size_; }
  std::uint64_t got() const { return got_; }
  bool ended() const { return ended_; }
  // Reads at most `bytes` of what has come; false once the server has closed.
  bool read(std::size_t bytes) {
    std::string buffer(bytes, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), bytes, MSG_DONTWAIT);
    if (n > 0) got_ += static_cast<std::uint64_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
    return !ended_;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t got_ = 0;
  bool ended_ = false;
};

TEST_F(ServerProcess, TricklersCannotHoldTheBudgetOfPostsStillArriving) {
  // Posts of almost --max-post, sent at once from two addresses, more than
  // fill --max-pending; then each trickles a byte every 5 s.
  start({"--max-post", "65536", "--max-pending", "1048576"});
  std::vector<std::unique_ptr<RawClient>> tricklers;
  const std::string burst = "\x01" + std::string(65000, 'a');
  for (int i = 0; i < 24; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(port_, i < 20 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(tricklers.back()->connected());
    tricklers.back()->send(burst);
  }
  std::this_thread::sleep_for(200ms);
  const auto posted = Clock::now();
  ASSERT_TRUE(send_message(endpoint(), "from elsewhere").has_value());
  bool shown = false;
  auto next_trickle = Clock::now() + 5s;
  while (!shown && Clock::now() - posted < 12s) {
    if (Clock::now() >= next_trickle) {
      for (auto& trickler : tricklers) trickler->send("b");
      next_trickle += 5s;
    }
    shown = full_history().find("from elsewhere") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown) << "the tricklers held the budget\n" << server_->errors();
  // Within the stall limit, and the rate rule said why.
  EXPECT_LT(Clock::now() - posted, 10s + 1s);
  EXPECT_TRUE(server_->wait_for_error("too slow"));
}

TEST_F(ServerProcess, SlowReadersOfALargeHistoryCannotPinOldBlocks) {
  // A history of 4 MiB kept in blocks of twice that; old blocks that replies
  // still read may take 8 MiB more.
  start({"--max-history", "4194304", "--keep-lines", "100000", "--stall-timeout", "60000"});
  const std::string line(std::size_t{256} * 1024, 'x');
  const auto fill = [&] {
    for (int i = 0; i < 16; ++i) post(line);
  };
  fill();
  ASSERT_TRUE(history_becomes(line, 10s) || full_history().size() > (3U << 20));
  const std::uint64_t before = resident_bytes(server_->pid());
  // Each reader starts on a block that the next fill retires.
  std::vector<std::unique_ptr<SlowReader>> readers;
  std::uint64_t peak = before;
  for (int round = 0; round < 6; ++round) {
    readers.push_back(std::make_unique<SlowReader>(port_, 4096));
    ASSERT_GT(readers.back()->size(), 0U);
    fill();
    for (int i = 0; i < 20; ++i) {
      for (auto& reader : readers) reader->read(4096);
      peak = std::max(peak, resident_bytes(server_->pid()));
      std::this_thread::sleep_for(20ms);
    }
  }
  // The kept lines' block (up to 2 x (4 + 1) MiB with the post in flight),
  // 8 MiB of old blocks, the posts' buffers and what the server had. A
  // sanitizer's allocator keeps freed memory for a while, so only the plain
  // build can show it.
  if (!kSanitized) {
    EXPECT_LT(peak, before + (36ULL << 20)) << "before " << before << ", peak " << peak;
  }
  EXPECT_TRUE(server_->wait_for_error("reply dropped"));
}

TEST_F(ServerProcess, ASlowButSteadyReaderIsServedToTheEnd) {
  start({"--stall-timeout", "2000"});
  const std::string line(1000, 'y');
  for (int i = 0; i < 10; ++i) post(line);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += (i == 0 ? "" : "\n") + line;
  ASSERT_TRUE(history_becomes(expected));
  // 1 KiB a second: the whole reply fits in the kernel's buffers at once, so
  // only what the reader acknowledges shows its progress.
  SlowReader reader(port_, 2048);
  ASSERT_EQ(reader.size(), expected.size());
  const auto began = Clock::now();
  while (reader.got() < reader.size() && Clock::now() - began < 30s) {
    if (!reader.read(256)) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(reader.got(), reader.size()) << server_->errors();
  EXPECT_GT(Clock::now() - began, 5s) << "the reader was not slow";
}

// Resets at every stage of a history request, from several threads, while
// one client posts; with and without holds.
class ResetStress : public ServerProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResetStress, HistoryRequestsResetAtEveryStageWhilePostsPourIn) {
  start({"--hold", GetParam()});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      while (!done) {
        RawClient client(port_, "127.0.0.2");
        client.send("\0"s);
        switch (random() % 4) {
          case 0:
            break;  // at once
          case 1:
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            break;
          case 2:
            (void)client.receive_first(300ms);  // the size field
            break;
          default:
            (void)client.receive_first(300ms);
            client.send("\x01");  // the text under way
            break;
        }
        client.abort();
      }
    });
  }
  int posts = 0;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    post("post " + std::to_string(posts++));
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  for (auto& thread : threads) thread.join();
  const std::string last = "post " + std::to_string(posts - 1);
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    stored = history().ends_with(last);
    if (!stored) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stored) << server_->errors();
  EXPECT_EQ(server_->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, ResetStress, ::testing::Values("0", "240"));

}  // namespace
}  // namespace natter
