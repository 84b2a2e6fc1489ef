// The server's memory under a flood of long posts from many addresses. It
// runs alone: the flood leaves over a gigabyte in the kernel's socket buffers,
// which puts the machine's TCP memory under pressure and delays other tests'
// segments by a retransmission.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/memory.h"
#include "support/server_process.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Many addresses flooding long posts: the server's memory stays within what
// its limits say, --max-pending and --max-post for posts, twice --max-history
// for the history's block, --max-reply-memory for old blocks, and a little
// for the rest, at a quarter of the defaults.
TEST_F(ServerProcess, AFloodOfLongPostsFromManyAddressesStaysWithinTheMemoryBound) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kPending = 16 * kMiB;
  constexpr std::uint64_t kPost = std::uint64_t{256} * 1024;
  constexpr std::uint64_t kHistory = 2 * kMiB;
  constexpr std::uint64_t kReplies = 4 * kMiB;
  start({"--post-rate", "5", "--post-burst", "20", "--max-pending", std::to_string(kPending),
         "--max-post", std::to_string(kPost), "--max-history", std::to_string(kHistory),
         "--max-reply-memory", std::to_string(kReplies)});
  const std::uint64_t before = testing::resident_bytes(server_->pid());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  flood.reserve(32);
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&, i] {
      const std::string source = "127.0.2." + std::to_string(10 + i);
      const std::string post = "\x01" + std::string(std::size_t{200} * 1024, 'x');
      while (!stop) {
        RawClient client(port_, source.c_str());
        if (!client.connected()) continue;
        client.send(post);
        ++sent;
      }
    });
  }
  std::uint64_t peak = 0;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    peak = std::max(peak, testing::resident_bytes(server_->pid()));
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& thread : flood) thread.join();
  for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
    peak = std::max(peak, testing::resident_bytes(server_->pid()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(static_cast<std::uint64_t>(sent.load()) * 200 * 1024, 4 * kPending)
      << "the flood was too small to show anything";
  const std::uint64_t bound = kPending + kPost + 2 * kHistory + kReplies + 10 * kMiB;
  EXPECT_LE(peak - before, bound) << "peak " << peak / kMiB << " MiB, from " << before / kMiB;
}

}  // namespace
}  // namespace natter
