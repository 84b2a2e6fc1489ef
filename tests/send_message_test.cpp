// Post requests as the server sees them.
#include "client/send_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_server.h"
#include "support/fd_count.h"
#include "support/ports.h"

namespace natter {
namespace {

using testing::FakeServer;

TEST(SendMessage, PostsTheRequestByteAndTheMessageBytesUnchanged) {
  FakeServer server;
  ASSERT_TRUE(server.listening());
  const std::vector<std::string> messages = {
      "hello",
      "",
      std::string("nul\0inside", 10),
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      std::string(4 << 20, 'm'),  // more than one send() takes
  };
  for (const auto& message : messages) {
    auto sent = send_message(server.endpoint(), message);
    ASSERT_TRUE(sent.has_value()) << sent.error().description();
  }
  ASSERT_TRUE(server.wait_for_posts(messages.size()));
  // Each post has a connection of its own and is recorded in order.
  EXPECT_EQ(server.posts(), messages);
}

TEST(SendMessage, FailsBeforeConnectingOnABadEndpoint) {
  const auto sent = send_message("no-colon-here", "x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().description(), "invalid socket address");
}

TEST(SendMessage, RefusedPostLeavesNoDescriptor) {
  const std::size_t before = testing::open_descriptor_count();
  const auto sent = send_message(testing::refused_endpoint(), "x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ECONNREFUSED);
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

// A server that takes the connection (the kernel does, from its backlog) and
// never reads: the first buffers fill, then nothing moves.
TEST(SendMessage, AStalledPostEndsAfterItsLimitNotAMultipleOfIt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  using namespace std::chrono_literals;
  const std::string message(64 << 20, 'm');
  const auto started = std::chrono::steady_clock::now();
  const auto sent = send_message(endpoint, message, 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ETIMEDOUT);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 950ms) << "the limit restarted while nothing moved";
}

}  // namespace
}  // namespace natter
