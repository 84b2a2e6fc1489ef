// Who a connection is: the login that owns a loopback peer's socket, asked of
// the kernel, or its address. Real sockets, and children that take another
// user id (the tests run as root; no account is needed for an id).
#include "server/net/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/fd.h"

namespace natter::server {
namespace {

// Peer reads uid 0 as "stay root", so this has to be another id; kAlice + 1 serves as the second
// login. The expected text "(uid 1001)" below repeats the number and has to change with it.
constexpr uid_t kAlice = 1001;

struct Listener {
  UniqueFd fd;
  sockaddr_storage address{};
};

// The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname then writes
// the real port back, and Peer can connect to `address` as it stands.
Listener listen_on(const char* host) {
  Listener listener;
  const bool v6 = std::strchr(host, ':') != nullptr;
  listener.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(listener.address);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host, &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(listener.address);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &in.sin_addr);
  }
  socklen_t length = sizeof listener.address;
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.address), length), 0);
  EXPECT_EQ(::listen(listener.fd.get(), 8), 0);
  EXPECT_EQ(
      ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&listener.address), &length), 0);
  return listener;
}

// A child that connects as `uid` from `source` (nullptr: any), then keeps
// its socket open, or closes it at once, until it is killed.
class Peer {
 public:
  // Returns once the child has connected, which needs no accept: the kernel completes the
  // connection into the listen queue. So a test can build a Peer first and call accept_one
  // afterwards on the same thread.
  Peer(const Listener& listener, uid_t uid, const char* source, bool stay) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Comes before socket(), because the kernel records a socket's owner when it is created; a
      // later setuid would leave it root's.
      if (uid != 0 && ::setuid(uid) != 0) ::_exit(1);
      const int family = listener.address.ss_family;
      const int fd = ::socket(family, SOCK_STREAM, 0);
      // A source is IPv4 only, so a peer of an IPv6 listener passes nullptr. The port is left 0
      // for the kernel to choose.
      if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ::_exit(2);
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address),
                    family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0)
        ::_exit(3);
      // Closed before the byte is written, so a test that asked for a closed socket never sees it
      // still open. The connection stays queued and can still be accepted.
      if (!stay) ::close(fd);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // With the parent's write end closed, a child that exits early makes this read return 0, so
    // the expectation fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  // The child sleeps in pause(), so it is killed and then reaped. Its socket goes with it: a Peer
  // has to outlive the identify calls that expect its login.
  ~Peer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  pid_t pid_ = -1;
};

struct Accepted {
  UniqueFd fd;
  sockaddr_storage peer{};
};

// Takes the oldest waiting connection and blocks if there is none, so each Peer is accepted before
// the next one is made.
Accepted accept_one(const Listener& listener) {
  Accepted accepted;
  socklen_t length = sizeof accepted.peer;
  accepted.fd.reset(
      ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&accepted.peer), &length, 0));
  EXPECT_TRUE(accepted.fd);
  return accepted;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other user ids";
    owners_ = PeerOwners::open();
    ASSERT_NE(owners_, nullptr) << "no socket diagnostics";
  }
  // The 64 is the prefix length; expectations pass the same number to sender_of_address.
  Sender identify(const Accepted& accepted, bool proxied = false) {
    return owners_->identify(accepted.fd.get(), accepted.peer, 64, proxied);
  }
  std::unique_ptr<PeerOwners> owners_;
};

TEST_F(SenderTest, ALoopbackPeerIsItsLoginFromAnyLoopbackAddress) {
  const Listener listener = listen_on("127.0.0.1");
  const Peer from_five(listener, kAlice, "127.0.0.5", true);
  const Accepted five = accept_one(listener);
  const Peer from_six(listener, kAlice, "127.0.0.6", true);
  const Accepted six = accept_one(listener);
  EXPECT_EQ(identify(five), sender_of_login(kAlice));
  EXPECT_EQ(identify(six), identify(five));
  EXPECT_EQ(describe(identify(five), five.peer), "127.0.0.5 (uid 1001)");
  EXPECT_EQ(owners_->login_of(five.fd.get(), five.peer), std::optional<uid_t>(kAlice));
  // Another login on the same address is someone else.
  const Peer bob(listener, kAlice + 1, "127.0.0.5", true);
  EXPECT_EQ(identify(accept_one(listener)), sender_of_login(kAlice + 1));
}

TEST_F(SenderTest, TheSuperuserAndAProxiedPeerCountByAddressAClosedSocketAsTheMachine) {
  const Listener listener = listen_on("127.0.0.1");
  {
    const Peer root(listener, 0, "127.0.0.7", true);
    const Accepted accepted = accept_one(listener);
    EXPECT_EQ(identify(accepted), sender_of_address(accepted.peer, 64));
    EXPECT_EQ(describe(identify(accepted), accepted.peer), "127.0.0.7");
  }
  {
    // natter's post: closed before the server asks. Whoever it was, from
    // whichever loopback address, it is the machine, named by its address.
    const Peer gone(listener, kAlice, "127.0.0.8", false);
    const Accepted accepted = accept_one(listener);
    EXPECT_EQ(identify(accepted), sender_of_machine());
    EXPECT_EQ(describe(identify(accepted), accepted.peer), "127.0.0.8");
    EXPECT_FALSE(owners_->login_of(accepted.fd.get(), accepted.peer).has_value());
    EXPECT_EQ(sender_without_owner(accepted.peer, 64, false), sender_of_machine());
    EXPECT_EQ(sender_without_owner(accepted.peer, 64, true), sender_of_address(accepted.peer, 64));
  }
  {
    // A PROXY header's address is no socket here, whatever it names.
    const Peer alice(listener, kAlice, "127.0.0.9", true);
    const Accepted accepted = accept_one(listener);
    EXPECT_EQ(identify(accepted, true), sender_of_address(accepted.peer, 64));
  }
}

// A flood reconnects from the same address and port as soon as the kernel
// lets it: once a closed post's own socket is in TIME_WAIT, a new connect
// may take its four addresses and ports while the server still holds the
// post's end. That connect, owned by whoever made it and never let in (the
// server's end of the old one answers its SYN), is not the post's sender.
TEST_F(SenderTest, ANewConnectOnAClosedPostsAddressesIsNotItsSender) {
  const Listener listener = listen_on("127.0.0.1");
  const int one = 1;
  UniqueFd post(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::setsockopt(post.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(::bind(post.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t length = sizeof from;
  ASSERT_EQ(::getsockname(post.get(), reinterpret_cast<sockaddr*>(&from), &length), 0);
  ASSERT_EQ(::connect(post.get(), reinterpret_cast<const sockaddr*>(&listener.address),
                      sizeof(sockaddr_in)),
            0);
  const Accepted accepted = accept_one(listener);
  post.reset();  // the post is over; the server has not closed its end
  // The kernel lets a TIME_WAIT socket's addresses be taken again a second
  // or so after its last segment; a few tries, then the new connect hangs
  // in SYN_SENT.
  UniqueFd again;
  for (int attempt = 0; attempt < 30 && !again; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UniqueFd next(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::setsockopt(next.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    if (::bind(next.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) continue;
    if (::connect(next.get(), reinterpret_cast<const sockaddr*>(&listener.address),
                  sizeof(sockaddr_in)) != 0 &&
        errno == EINPROGRESS)
      again = std::move(next);
  }
  if (!again) GTEST_SKIP() << "this kernel does not reuse a TIME_WAIT socket's ports";
  EXPECT_EQ(identify(accepted), sender_of_machine());
}

// Many connections asked at once, more than one exchange's worth, with the
// listener's own address given or asked: each gets the answer it gets alone.
TEST_F(SenderTest, ManyAskedAtOnceGetWhatEachGetsAlone) {
  const Listener listener = listen_on("127.0.0.1");
  struct Kind {
    uid_t uid;
    bool stay;
  };
  const Kind kinds[] = {{kAlice, true}, {0, true}, {kAlice + 1, true}, {kAlice, false}};
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Accepted> accepted;
  for (int i = 0; i < 70; ++i) {
    const Kind& kind = kinds[i % 4];
    const std::string source = "127.0.0." + std::to_string(10 + i % 4);
    peers.push_back(std::make_unique<Peer>(listener, kind.uid, source.c_str(), kind.stay));
    accepted.push_back(accept_one(listener));
  }
  for (const sockaddr_storage* local :
       {&listener.address, static_cast<const sockaddr_storage*>(nullptr)}) {
    std::vector<PeerOwners::Ask> asks;
    asks.reserve(accepted.size());
    for (const Accepted& one : accepted)
      asks.push_back({one.fd.get(), &one.peer, local, false, Sender{}});
    owners_->identify_all(asks, 64);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const Sender expected = i % 4 == 1   ? sender_of_address(accepted[i].peer, 64)
                              : i % 4 == 3 ? sender_of_machine()
                                           : sender_of_login(kinds[i % 4].uid);
      EXPECT_EQ(asks[i].sender, expected) << i;
      EXPECT_EQ(asks[i].sender, identify(accepted[i])) << i;
    }
  }
}

TEST_F(SenderTest, IPv6LoopbackIsALoginTooAndMappedPeersAreFound) {
  const Listener v6 = listen_on("::1");
  const Peer alice(v6, kAlice, nullptr, true);
  EXPECT_EQ(identify(accept_one(v6)), sender_of_login(kAlice));

  // An IPv4 peer of a socket that listens on both: the server sees it mapped.
  UniqueFd dual(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int off = 0;
  // Has to precede bind; with the option off, the IPv6 socket also takes IPv4 connections.
  ASSERT_EQ(::setsockopt(dual.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(dual.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(dual.get(), 8), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(dual.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
  // Pairs the dual socket with an IPv4 address, so that Peer, which goes by the address family,
  // connects over IPv4 to 127.0.0.1.
  Listener as_v4;
  auto& in = reinterpret_cast<sockaddr_in&>(as_v4.address);
  in.sin_family = AF_INET;
  // Both fields are in network byte order, so no htons.
  in.sin_port = any.sin6_port;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  as_v4.fd = std::move(dual);
  const Peer mapped(as_v4, kAlice, "127.0.0.4", true);
  const Accepted accepted = accept_one(as_v4);
  ASSERT_EQ(accepted.peer.ss_family, AF_INET6);
  EXPECT_EQ(identify(accepted), sender_of_login(kAlice));
}

// Outside the fixture, so it runs without root; `owners` may then be null, and only that check is
// left out.
TEST(Sender, APeerOffLoopbackIsItsAddressByItsPrefix) {
  auto owners = PeerOwners::open();
  sockaddr_storage peer{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  sockaddr_storage neighbour = peer;
  ::inet_pton(AF_INET6, "2001:db8::ffff", &reinterpret_cast<sockaddr_in6&>(neighbour).sin6_addr);
  if (owners) {
    // With -1 for the socket, the answer can come only from the address.
    EXPECT_EQ(owners->identify(-1, peer, 64, false), sender_of_address(peer, 64));
  }
  // The two addresses differ only in their last 16 bits (1 against ffff): equal over 64 bits,
  // different over 128.
  EXPECT_EQ(sender_of_address(peer, 64), sender_of_address(neighbour, 64));
  EXPECT_NE(sender_of_address(peer, 128), sender_of_address(neighbour, 128));
  EXPECT_NE(sender_of_address(peer, 64), sender_of_login(0));
}

}  // namespace
}  // namespace natter::server
