// Behind a load balancer: a balancer that --proxy-from trusts names each
// client with a PROXY header, and every rule then counts that client. First
// with headers written by hand, then with a real HAProxy in front of two
// servers on one Redis.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/send_message.h"
#include "support/chat_server.h"
#include "support/lines.h"
#include "support/ports.h"
#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace natter {
namespace {

using testing::ChatServer;
using testing::eventually;
using testing::full_history;
using testing::RawClient;
using testing::start_chat_server;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

std::string v1(const std::string& source) {
  return "PROXY TCP4 " + source + " 127.0.0.1 40000 11234\r\n";
}

std::string v2(const std::string& source, unsigned char command = 0x21) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(command);
  header += static_cast<char>(0x11);
  header += std::string("\0\x0c", 2);
  std::string block(12, '\0');
  ::inet_pton(AF_INET, source.c_str(), block.data());
  ::inet_pton(AF_INET, "127.0.0.1", block.data() + 4);
  block[8] = static_cast<char>(0x9C);
  block[9] = static_cast<char>(0x40);
  return header + block;
}

bool shows(std::uint16_t port, const std::string& line,
           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return eventually([&] { return full_history(port).find(line) != std::string::npos; }, limit);
}

// Sends `bytes` from `source` and closes; true if the server then closed
// without a word, as it does with what it does not serve.
void send_from(std::uint16_t port, const char* source, const std::string& bytes) {
  RawClient client(port, source);
  ASSERT_TRUE(client.connected());
  client.send(bytes);
  client.close();
}

TEST(ProxyFrom, TheHeaderNamesThePeerForEveryRule) {
  // 127.0.0.2 is the balancer; 127.0.0.1 reads the history directly.
  ChatServer server = start_chat_server({"--proxy-from", "127.0.0.2", "--allow", "127.0.0.1",
                                         "--allow", "203.0.113.0/24", "--allow", "127.0.0.3",
                                         "--post-rate", "2", "--post-burst", "2"});
  ASSERT_NE(server.port, 0) << server.process->errors();
  const std::uint16_t port = server.port;

  send_from(port, "127.0.0.2", v1("203.0.113.7") + "\x01" + "by version 1");
  send_from(port, "127.0.0.2", v2("203.0.113.8") + "\x01" + "by version 2");
  EXPECT_TRUE(shows(port, "by version 1"));
  EXPECT_TRUE(shows(port, "by version 2"));
  // A history request through the balancer is answered.
  {
    RawClient reader(port, "127.0.0.2");
    reader.send(v2("203.0.113.9") + std::string("\0", 1));
    EXPECT_FALSE(reader.receive_first(3s).empty());
  }

  // --allow asks the address that the header gives, not the balancer's.
  send_from(port, "127.0.0.2", v1("198.51.100.1") + "\x01" + "from outside");
  EXPECT_TRUE(server.process->wait_for_error("198.51.100.1:40000: not allowed", 5s))
      << server.process->errors();
  // Without a header the balancer's connection is not served; nor is a
  // header from a peer that --proxy-from does not name.
  send_from(port, "127.0.0.2",
            "\x01"
            "no header");
  send_from(port, "127.0.0.3", v1("203.0.113.7") + "\x01" + "claimed");
  // A balancer's health check (LOCAL) is its own connection: not allowed here.
  send_from(port, "127.0.0.2", v2("0.0.0.0", 0x20));

  // The rate is the named client's: a flood of one does not hold back another.
  for (int i = 0; i < 12; ++i)
    send_from(port, "127.0.0.2", v2("203.0.113.20") + "\x01" + "flood " + std::to_string(i));
  send_from(port, "127.0.0.2", v2("203.0.113.21") + "\x01" + "not behind the flood");
  EXPECT_TRUE(shows(port, "not behind the flood", 2s));
  const std::string history = full_history(port);
  EXPECT_EQ(history.find("flood 11"), std::string::npos) << "the flood was not slowed";

  EXPECT_TRUE(server.process->wait_for_error("no PROXY header", 5s)) << server.process->errors();
  EXPECT_TRUE(server.process->wait_for_error("127.0.0.2:", 5s));
  for (const char* never : {"from outside", "no header", "claimed"})
    EXPECT_EQ(full_history(port).find(never), std::string::npos) << never;
}

// A balancer that waits too long between the connect and its header, or sends
// a header that never ends, is cut at the request byte's deadline.
TEST(ProxyFrom, AHeaderThatDoesNotComeWholeIsCut) {
  ChatServer server = start_chat_server({"--proxy-from", "127.0.0.2", "--stall-timeout", "1000"});
  ASSERT_NE(server.port, 0) << server.process->errors();
  RawClient slow(server.port, "127.0.0.2");
  slow.send("PROXY TCP4 127.0.0.");
  EXPECT_TRUE(slow.closed_by_server(5s));
  EXPECT_TRUE(server.process->wait_for_error("no whole PROXY header in time", 2s))
      << server.process->errors();
}

class BehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
    if (::access(testing::kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(redis_.start());
    for (auto& server : servers_) {
      // A port of its own from the start, taken with SO_REUSEADDR, so that a
      // test can start it again there past the TIME_WAIT of what it closed.
      server = start_server(testing::unused_port());
      ASSERT_NE(server.port, 0) << server.process->errors();
    }
    const std::string config = dir_.file("haproxy.cfg");
    std::ofstream(config) << haproxy_config();
    haproxy_ = std::make_unique<testing::BackgroundProcess>(
        kHaproxy, std::vector<std::string>{"-db", "-f", config});
    ASSERT_TRUE(eventually([&] { return RawClient(v2_port_).connected(); }, 5s))
        << haproxy_->errors();
    ASSERT_TRUE(eventually([&] { return RawClient(v1_port_).connected(); }, 5s));
  }

  // The balancer connects from 127.0.0.2; 127.0.0.5 stays outside --allow.
  ChatServer start_server(std::uint16_t port = 0) const {
    return start_chat_server(
        {"--redis", redis_.endpoint(), "--proxy-from", "127.0.0.2", "--allow", "127.0.0.1",
         "--allow", "127.0.0.3", "--allow", "127.0.0.4", "--post-rate", "2", "--post-burst", "2"},
        port);
  }

  std::string haproxy_config() const {
    std::string servers_v2;
    std::string servers_v1;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      const std::string at = " 127.0.0.1:" + std::to_string(servers_[i].port);
      servers_v2 += "  server s" + std::to_string(i) + at + " send-proxy-v2 check\n";
      servers_v1 += "  server s" + std::to_string(i) + at + " send-proxy\n";
    }
    // balance source keeps each client on one server, and the health check
    // with redispatch moves it to the other while its own is stopped; the
    // version 1 frontend spreads one client's connections over both.
    return "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n"
           "  timeout server 30s\n"
           "frontend chat_v2\n  bind 127.0.0.1:" +
           std::to_string(v2_port_) +
           "\n  default_backend chat_v2\n"
           "backend chat_v2\n  balance source\n  source 127.0.0.2\n"
           "  option redispatch\n  retries 3\n  default-server inter 500ms fall 2 rise 1\n" +
           servers_v2 + "frontend chat_v1\n  bind 127.0.0.1:" + std::to_string(v1_port_) +
           "\n  default_backend chat_v1\n"
           "backend chat_v1\n  balance roundrobin\n  source 127.0.0.2\n" +
           servers_v1;
  }

  // Whether either server's log says `needle` within `limit`.
  bool logged(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    return eventually(
        [&] {
          return servers_[0].process->wait_for_error(needle, 20ms) ||
                 servers_[1].process->wait_for_error(needle, 20ms);
        },
        limit);
  }
  std::string logs() const { return servers_[0].process->errors() + servers_[1].process->errors(); }

  TempDir dir_;
  testing::RedisProcess redis_;
  std::array<ChatServer, 2> servers_;
  std::uint16_t v2_port_ = testing::unused_port();
  std::uint16_t v1_port_ = testing::unused_port();
  std::unique_ptr<testing::BackgroundProcess> haproxy_;
};

TEST_F(BehindHaproxy, EachClientIsItsOwnAddressThroughTheBalancer) {
  // natter's own post and fetch, through each frontend.
  for (const std::uint16_t port : {v2_port_, v1_port_}) {
    const std::string line = "through haproxy " + std::to_string(port);
    ASSERT_TRUE(send_message("127.0.0.1:" + std::to_string(port), line, 2s));
    EXPECT_TRUE(shows(port, line)) << logs();
  }
  // --allow by the client's own address.
  send_from(v2_port_, "127.0.0.3",
            "\x01"
            "allowed client");
  send_from(v2_port_, "127.0.0.5",
            "\x01"
            "client outside --allow");
  EXPECT_TRUE(shows(v2_port_, "allowed client"));
  EXPECT_TRUE(logged("127.0.0.5:")) << logs();

  // One client's flood, spread over both servers, holds back no other's post.
  for (int i = 0; i < 20; ++i)
    send_from(v1_port_, "127.0.0.4",
              "\x01"
              "flood " +
                  std::to_string(i));
  send_from(v1_port_, "127.0.0.3",
            "\x01"
            "beside the flood");
  EXPECT_TRUE(shows(v2_port_, "beside the flood", 2s)) << logs();
  EXPECT_EQ(full_history(v2_port_).find("flood 19"), std::string::npos) << "not slowed";

  // Straight to a server: from the balancer's address without a header, and
  // from an allowed client with a header of its own, nothing is served.
  send_from(servers_[0].port, "127.0.0.2",
            "\x01"
            "balancer without a header");
  send_from(servers_[0].port, "127.0.0.3", v1("127.0.0.4") + "\x01" + "claimed by a client");
  EXPECT_TRUE(logged("127.0.0.2:")) << logs();
  EXPECT_TRUE(logged("no PROXY header")) << logs();
  const std::string history = full_history(v2_port_);
  for (const char* never :
       {"client outside --allow", "balancer without a header", "claimed by a client"})
    EXPECT_EQ(history.find(never), std::string::npos) << never;
}

// A backend stopped and started again, then the other, while natters watch
// through the balancer: the health check and redispatch take every request
// to the server that runs, so no view ends and each post reaches them all.
TEST_F(BehindHaproxy, ABackendStoppedAndStartedEndsNoView) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(v2_port_);
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  natters.reserve(2);
  for (int i = 0; i < 2; ++i) natters.push_back(testing::watcher(endpoint));
  ASSERT_TRUE(send_message(endpoint, "before", 2s));
  for (auto& natter : natters) ASSERT_TRUE(natter->wait_for("before\r\n> ")) << natter->screen();
  for (std::size_t stopped = 0; stopped < servers_.size(); ++stopped) {
    const std::uint16_t port = servers_[stopped].port;
    EXPECT_EQ(servers_[stopped].process->stop(SIGTERM), 0);
    const std::string line = "with s" + std::to_string(stopped) + " stopped";
    ASSERT_TRUE(send_message(endpoint, line, 2s));
    for (auto& natter : natters)
      EXPECT_TRUE(natter->wait_for(line + "\r\n> ")) << natter->screen() << logs();
    servers_[stopped] = start_server(port);
    ASSERT_NE(servers_[stopped].port, 0) << servers_[stopped].process->errors();
    // Up again at the balancer: its check passes once.
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_TRUE(send_message(endpoint, "both back", 2s));
  for (auto& natter : natters) {
    EXPECT_TRUE(natter->wait_for("both back\r\n> ")) << natter->screen();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos) << natter->screen();
  }
}

}  // namespace
}  // namespace natter
