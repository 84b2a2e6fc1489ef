// The connection layer against real loopback sockets.
#include "client/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/endpoint.h"
#include "support/fake_server.h"
#include "support/fd_count.h"
#include "support/ports.h"

namespace natter {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using namespace std::chrono_literals;

// A port on which nothing listens: bound, then closed.
using testing::unused_port;

// Descriptors 0 to 2 are normally the standard streams, so a fresh socket gets 3 or more. The
// bound also rules out -1, which a connection without a socket reports.
TEST(OpenConnection, ConnectsOverIpv4AndIpv6WithoutLookup) {
  for (auto family : {FakeServer::Family::kIpv4, FakeServer::Family::kIpv6}) {
    FakeServer server(family);
    ASSERT_TRUE(server.listening());
    auto connection = open_connection(server.endpoint());
    ASSERT_TRUE(connection.has_value()) << connection.error().description();
    EXPECT_GE(connection->fd(), 3);
  }
}

TEST(OpenConnection, UnbracketedIpv6HostGoesToTheResolver) {
  FakeServer server(FakeServer::Family::kIpv6);
  ASSERT_TRUE(server.listening());
  // Without brackets the text is no numeric socket address, so it is split at its last colon: the
  // host is `::1` and the rest is the port.
  auto connection = open_connection("::1:" + std::to_string(server.port()));
  EXPECT_TRUE(connection.has_value()) << connection.error().description();
}

TEST(OpenConnection, RefusedConnectionIsTheSystemError) {
  const auto connection = open_connection("127.0.0.1:" + std::to_string(unused_port(AF_INET)));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind(), Error::Kind::kSystem);
  // The wording and the number are Linux's for ECONNREFUSED.
  EXPECT_EQ(connection.error().description(), "Connection refused (errno 111)");
}

TEST(ConnectFirst, TriesTheNextAddressAndKeepsTheLastError) {
  FakeServer server(FakeServer::Family::kIpv4);
  ASSERT_TRUE(server.listening());
  const auto refusing = resolve_endpoint("[::1]:" + std::to_string(unused_port(AF_INET6)));
  const auto listening = resolve_endpoint(server.endpoint());
  ASSERT_TRUE(refusing && listening);

  // The refusing address comes first, so success proves that one failed connect does not end the
  // search.
  const std::vector<SocketAddress> second_listens = {refusing->front(), listening->front()};
  EXPECT_TRUE(connect_first(second_listens).has_value());

  const auto unreachable = resolve_endpoint("[::1]:0");  // connect to port 0 is refused
  ASSERT_TRUE(unreachable);
  const std::vector<SocketAddress> none_listens = {unreachable->front(), refusing->front()};
  const auto failed = connect_first(none_listens);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ECONNREFUSED);

  // With no address to try there is no system error to pass on, so a fixed text stands in for it.
  const auto empty = connect_first({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().description(), "could not resolve to any addresses");
}

TEST(OpenConnection, FailuresLeaveNoDescriptorOpen) {
  // Counted before anything else opens a socket, `unused_port` included, so a descriptor left
  // behind anywhere below shows up in the final comparison.
  const std::size_t before = testing::open_descriptor_count();
  const std::string refused = "127.0.0.1:" + std::to_string(unused_port(AF_INET));
  // The two endpoints fail at different stages: the refused one at connect, `nowhere` while its
  // text is parsed, as it has no colon. Twenty rounds turn one leaked descriptor per call into a
  // difference of at least 20.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(open_connection(refused).has_value());
    EXPECT_FALSE(open_connection("nowhere").has_value());
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

TEST(Connection, EmptyTransfersMakeNoSystemCall) {
  // Any system call on descriptor -1 would fail with EBADF.
  Connection nothing(-1);
  EXPECT_TRUE(send_all(nothing, std::span<const char>{}).has_value());
  EXPECT_TRUE(receive_exact(nothing, std::span<char>{}).has_value());
  char byte;
  // The counterpart to the two checks above: a buffer of one byte does reach the system call, and
  // EBADF shows that descriptor -1 would have been noticed there.
  EXPECT_EQ(receive_once(nothing, {&byte, 1}).error().code(), EBADF);
}

TEST(Connection, ClosesItsDescriptorOnceWhenReleased) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // The connection takes over `fds[0]`, while `fds[1]` stays with the test, which closes it by
    // hand. After the move `first` holds -1, so only `moved` has a descriptor to close at the end
    // of the block.
    Connection first(fds[0]);
    Connection moved = std::move(first);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the point of the test
    EXPECT_EQ(first.fd(), -1);
  }
  // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test of
  // whether the number is still open.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  char byte;
  EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);  // the peer sees the close
  ::close(fds[1]);
}

class ScriptedPeer : public ::testing::Test {
 protected:
  // Installs the script before connecting, so that it is in place when the request byte arrives.
  // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a Connection. The final move leaves the local object with -1, so
  // its destructor does not close the socket handed to the caller.
  Connection connect_with(FakeServer::HistoryScript script) {
    server_.script_history(std::move(script));
    // The short timeout bounds each test against a peer that never answers; SilentPeerTimesOut
    // depends on it.
    auto connection = open_connection(server_.endpoint(), 500ms);
    EXPECT_TRUE(connection.has_value());
    static constexpr char kHistory[] = {0};
    EXPECT_TRUE(send_all(*connection, kHistory).has_value());
    return std::move(*connection);
  }
  FakeServer server_;
};

TEST_F(ScriptedPeer, ReceiveOnceGivesZeroWhenThePeerCloses) {
  // An empty script sends nothing. An orderly close counts as a successful read of 0 bytes here,
  // while `receive_exact` turns the same event into an error when bytes are still owed.
  auto connection = connect_with([](FakePeer&, std::size_t) {});
  char buffer[10];
  auto received = receive_once(connection, buffer);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, 0u);
}

TEST_F(ScriptedPeer, ReceiveExactFailsWhenThePeerClosesEarly) {
  auto connection = connect_with([](FakePeer& peer, std::size_t) { peer.send("abc"); });
  char buffer[5];
  auto received = receive_exact(connection, buffer);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().description(), "failed to fill whole buffer");
}

TEST_F(ScriptedPeer, ReceiveExactCollectsManySegments) {
  auto connection = connect_with([](FakePeer& peer, std::size_t) {
    // The pauses make it likely that each byte arrives on its own, so one read is not enough and
    // `receive_exact` has to continue. Six pauses of 2 ms stay far below the 500 ms timeout.
    for (char c : std::string("abcdef")) {
      peer.send(std::string(1, c));
      std::this_thread::sleep_for(2ms);
    }
  });
  char buffer[6];
  ASSERT_TRUE(receive_exact(connection, buffer).has_value());
  EXPECT_EQ(std::string_view(buffer, 6), "abcdef");
}

TEST_F(ScriptedPeer, SilentPeerTimesOut) {
  // The client has sent a single byte, so waiting for two keeps the peer silent with its socket
  // open. The read then ends by timeout, not by a close.
  auto connection = connect_with([](FakePeer& peer, std::size_t) { peer.receive(2); });
  char buffer[4];
  const auto received = receive_exact(connection, buffer);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().description(), "Connection timed out (errno 110)");
}

TEST_F(ScriptedPeer, SendToAResetPeerIsAnErrorAndNoSignal) {
  // SIGPIPE keeps its default action in this process: a signal would kill it.
  auto connection = connect_with([](FakePeer& peer, std::size_t) {
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end of
    // stream.
    linger hard{1, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  char byte;
  (void)receive_once(connection, {&byte, 1});  // wait for the reset
  const std::string block(1 << 16, 'x');
  Result<void> sent;
  // Stops at the first failure; the limit of 50 blocks of 64 KiB keeps the test finite if sending
  // never fails. The code depends on whether an earlier call already took the pending reset:
  // ECONNRESET if not, EPIPE afterwards.
  for (int i = 0; i < 50 && sent.has_value(); ++i) sent = send_all(connection, block);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().code() == EPIPE || sent.error().code() == ECONNRESET)
      << sent.error().description();
}

}  // namespace
}  // namespace natter
