// No address can drown the chat: a flood from one address is stored at the
// post rate, in its order, while every other address is served as if no flood
// were happening; IPv6 peers count by their prefix.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "client/send_message.h"
#include "support/lines.h"
#include "support/server_process.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Raw posts from `source` on a few threads, as fast as they go, until `done`;
// each thread numbers its own.
class Flood {
 public:
  Flood(std::uint16_t port, const char* source) {
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, port, source, t] {
        for (int i = 0; !done_; ++i) {
          RawClient post(port, source);
          if (!post.connected()) continue;
          post.send(
              "\x01"
              "flood " +
              std::to_string(t) + " " + std::to_string(i));
          ++sent_;
        }
      });
    }
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void stop() {
    done_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int sent() const { return sent_; }

 private:
  static constexpr int kThreads = 4;
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// The flooder's posts in the history, and whether each thread's are in order.
struct Stored {
  int count = 0;
  bool in_order = true;
};
Stored flood_lines(const std::string& history) {
  Stored stored;
  std::map<int, int> last;
  for (const std::string& line : testing::lines_of(history)) {
    if (!line.starts_with("flood ")) continue;
    int thread = 0;
    int number = 0;
    const auto space = line.find(' ', 6);
    std::from_chars(line.data() + 6, line.data() + space, thread);
    std::from_chars(line.data() + space + 1, line.data() + line.size(), number);
    if (last.contains(thread) && number <= last[thread]) stored.in_order = false;
    last[thread] = number;
    ++stored.count;
  }
  return stored;
}

// A post by a client that waits for the server's close: the kernel names its
// owner, so it is a sender of its own (the superuser by its address), not the
// machine that every loopback post whose owner is gone counts as.
void post_and_wait(std::uint16_t port, const char* source, const std::string& text) {
  RawClient post(port, source);
  post.send("\x01" + text);
  post.end_sending();
  EXPECT_TRUE(post.closed_by_server()) << text;
}

TEST_F(ServerProcess, OneAddressCannotDrownTheChat) {
  start({"--post-rate", "5", "--post-burst", "20"});
  ASSERT_TRUE(send_message(endpoint(), "said just before").has_value());
  ASSERT_TRUE(history_becomes("said just before"));
  Flood flood(port_, "127.0.0.2");
  std::this_thread::sleep_for(1s);
  // Others are served as if nothing happened: a post at once, a paste whole.
  post_and_wait(port_, "127.0.0.4", "during the flood");
  const auto posted = Clock::now();
  bool shown = false;
  while (!shown && Clock::now() - posted < 2s)
    shown = full_history().find("during the flood") != std::string::npos;
  EXPECT_TRUE(shown) << "another address waited behind the flood";
  for (int i = 0; i < 20; ++i) post_and_wait(port_, "127.0.0.5", "paste " + std::to_string(i));
  std::this_thread::sleep_for(2s);
  flood.stop();
  const std::string text = full_history();
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(text.find("paste " + std::to_string(i) + "\n"), std::string::npos) << i;
  // 3 s of flooding store about a burst and 5 a second of it, in its order,
  // so the line said just before is still among the newest 100.
  const Stored stored = flood_lines(text);
  EXPECT_GT(flood.sent(), 500);
  EXPECT_LE(stored.count, 20 + 5 * 4 + 5);
  EXPECT_TRUE(stored.in_order);
  const auto lines = testing::lines_of(text);
  const auto before = std::find(lines.begin(), lines.end(), "said just before");
  ASSERT_NE(before, lines.end());
  EXPECT_LE(lines.end() - before, 100) << "the flood pushed it out of view";
  EXPECT_TRUE(server_->wait_for_error("127.0.0.2:")) << server_->errors();
  EXPECT_NE(server_->errors().find("over --post-rate"), std::string::npos);
}

TEST_F(ServerProcess, WithoutAPostRateAFloodIsStoredAtFullSpeed) {
  start({"--post-rate", "0"});
  Flood flood(port_, "127.0.0.2");
  std::this_thread::sleep_for(1s);
  flood.stop();
  const int sent = flood.sent();
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(flood_lines(full_history()).count, std::min(sent, 900) - 100);
}

// A TCP connection from `source` to [fd00::1]:port, or -1.
int connect6(std::uint16_t port, const char* source, const char* target) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source, &local.sin6_addr);
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(port);
  ::inet_pton(AF_INET6, target, &remote.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole history, fetched from ::1.
std::string history6(std::uint16_t port) {
  const int fd = connect6(port, "::1", "::1");
  if (fd < 0) return {};
  (void)::send(fd, "", 1, MSG_NOSIGNAL);
  char field[11] = {};
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 3000) != 1 || ::recv(fd, field, 10, 0) <= 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, "\x01", 1, MSG_NOSIGNAL);
  const std::size_t size = std::strtoull(field, nullptr, 10);
  std::string text;
  char buffer[4096];
  while (text.size() < size && ::poll(&ready, 1, 3000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether a post from fd00::3 is stored while fd00::2 holds the one turn of
// --max-per-address 1; the server counts IPv6 peers by --ipv6-prefix.
bool served_beside_a_neighbour(const char* prefix) {
  testing::BackgroundProcess server(
      NATTER_SERVER_BINARY,
      {"--listen", "[::]:0", "--allow", "fd00::/64", "--allow", "::1", "--max-per-address", "1",
       "--ipv6-prefix", prefix, "--post-rate", "0", "--stall-timeout", "3000"});
  if (!server.wait_for_error("listening on [::]:") || !server.wait_for_error("\n")) return false;
  const std::string& errors = server.errors();
  const auto port = static_cast<std::uint16_t>(
      std::strtoul(errors.c_str() + errors.find("[::]:") + 5, nullptr, 10));
  const int holder = connect6(port, "fd00::2", "fd00::1");  // silent: it holds its turn
  const int poster = connect6(port, "fd00::3", "fd00::1");
  EXPECT_GE(holder, 0);
  EXPECT_GE(poster, 0);
  (void)::send(poster,
               "\x01"
               "from a neighbour",
               17, MSG_NOSIGNAL);
  ::close(poster);
  std::this_thread::sleep_for(300ms);
  const bool stored = history6(port) == "from a neighbour";
  ::close(holder);
  return stored;
}

// In a network namespace of its own, with several addresses of one /64 on lo:
// the test runs itself again inside one.
TEST(ServerFlood, AnIPv6PeerCountsAsItsSlash64) {
  if (std::getenv("NATTER_IN_NETNS") == nullptr) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
        ::access("/usr/sbin/ip", X_OK) != 0)
      GTEST_SKIP() << "needs root, unshare and ip for a network namespace of its own";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const auto run = testing::run_program(
        "/usr/bin/unshare", {.args = {"-n", "/usr/bin/env", "NATTER_IN_NETNS=1", self,
                                      "--gtest_filter=ServerFlood.AnIPv6PeerCountsAsItsSlash64"},
                             .limit = 60s});
    if (run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.out;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return;
  }
  const std::vector<std::vector<std::string>> set_up = {
      {"link", "set", "lo", "up"},
      {"-6", "addr", "add", "fd00::1/64", "dev", "lo", "nodad"},
      {"-6", "addr", "add", "fd00::2/64", "dev", "lo", "nodad"},
      {"-6", "addr", "add", "fd00::3/64", "dev", "lo", "nodad"},
  };
  for (const auto& args : set_up) {
    if (testing::run_program("/usr/sbin/ip", {.args = args, .limit = 10s}).status != 0)
      GTEST_SKIP() << "cannot add addresses in the namespace";
  }
  EXPECT_TRUE(served_beside_a_neighbour("128")) << "one address held up another /128";
  EXPECT_FALSE(served_beside_a_neighbour("64")) << "a neighbour in the /64 got a turn of its own";
}

}  // namespace
}  // namespace natter
