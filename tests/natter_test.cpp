// The natter executable end to end: pipes, a pseudo-terminal and a scripted
// server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "support/fake_server.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using testing::RunOptions;
using testing::RunResult;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kPrompt = "Host (default: localhost:11234) > ";

RunResult run_natter(const RunOptions& options) {
  return testing::run_program(NATTER_BINARY, options);
}

using testing::refused_endpoint;

TEST(Natter, PostsEachLineByteForByteAndExitsZeroAtEndOfInput) {
  FakeServer server;
  server.serve_history("hello");
  const auto result = run_natter({.input = " \t\xC2\xA0" + server.endpoint() + " \r\n" +
                                           " ab \r\n"
                                           "\r\r\n"
                                           "\n"
                                           "caf\xC3\xA9\n"
                                           "last\r"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with(kPrompt)) << result.out;
  ASSERT_TRUE(server.wait_for_posts(5));
  EXPECT_EQ(server.posts(), (std::vector<std::string>{" ab ", "\r", "", "caf\xC3\xA9", "last\r"}));
}

TEST(Natter, FailedPostEndsWithTheDiagnosticAndStatus101) {
  FakeServer unused;
  const std::pair<std::string, std::string> cases[] = {
      {refused_endpoint(), "Error sending message: Connection refused (errno 111)\n"},
      {"no-colon", "Error sending message: invalid socket address\n"},
      {"[::1]", "Error sending message: invalid port value\n"},
  };
  for (const auto& [endpoint, diagnostic] : cases) {
    const auto result = run_natter({.input = endpoint + "\nfirst\nsecond\n"});
    EXPECT_EQ(result.status, 101) << endpoint;
    EXPECT_EQ(result.err, diagnostic);
  }
}

TEST(Natter, InputThatCannotBeReadIsReportedWithStatus101) {
  FakeServer server;
  const auto result =
      run_natter({.input = server.endpoint() + "\none\ntwo\nbad \xFF\xFE line\nnever\n"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Error reading input: line is not valid UTF-8\n");
  ASSERT_TRUE(server.wait_for_posts(2));
  EXPECT_FALSE(server.wait_for_posts(3, 200ms)) << "a line after the bad one was posted";
  EXPECT_EQ(server.posts(), (std::vector<std::string>{"one", "two"}));
}

TEST(Natter, ReadErrorOnStandardInputIsReported) {
  const auto result = run_natter({.stdin_path = "/"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Error reading input: Is a directory (errno 21)\n");
  EXPECT_TRUE(result.out.starts_with(kPrompt));
}

TEST(Natter, EmptyOrClosedStandardInputShowsThePromptAndExitsZero) {
  for (const bool closed : {false, true}) {
    const auto result = run_natter({.close_stdin = closed});
    EXPECT_EQ(result.status, 0) << "closed: " << closed << ' ' << result.err;
    EXPECT_TRUE(result.out.starts_with(kPrompt)) << result.out;
  }
}

TEST(Natter, InvalidEndpointLineSelectsTheDefaultAndIsNotPosted) {
  FakeServer server;
  // The default endpoint is refused (or served) somewhere else; this server
  // must see nothing at all.
  const auto result = run_natter({.input = "\xFF" + server.endpoint() + "\n", .limit = 5s});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(server.posts().empty());
}

TEST(Natter, ReceiverEndingDoesNotStopPosting) {
  FakeServer server;
  server.script_history([](FakePeer&, std::size_t) {});  // every fetch fails
  const auto result = run_natter(
      {.input = server.endpoint() + "\nafter\n", .hold_stdin_until = "Connection closed\n"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kPrompt + "Connection closed\n");
  ASSERT_TRUE(server.wait_for_posts(1));
  EXPECT_EQ(server.posts(), std::vector<std::string>{"after"});
}

TEST(Natter, DrawsTheHistoryOnAPipeUnchanged) {
  FakeServer server;
  server.serve_history("one\n\x1B[31mtwo\r");
  const auto result = run_natter({.input = server.endpoint() + "\n", .hold_stdin_until = "\n> "});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with(kPrompt + "one\n\x1B[31mtwo\r\n> ")) << result.out;
}

TEST(Natter, EndsCleanlyWhileTheReceiverIsMidRequestOrMidRedraw) {
  // A history big enough that every fetch and every redraw takes a while: end
  // of input then falls in the middle of one or the other.
  FakeServer server;
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "line " + std::to_string(i) + " of a long history\n";
  server.serve_history(text);
  for (int run = 0; run < 10; ++run) {
    const auto result = run_natter({.input = server.endpoint() + "\nhi\n", .limit = 10s});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(NatterOnATerminal, ShowsWhatAPersonShouldSee) {
  FakeServer server;
  server.serve_history(
      "alice: hi\x1B[2J\x1B]0;pwned\x07\r\nbob: \xC2\x9B"
      "6n over\rwrite\ttab\r");
  testing::PtyProcess natter(NATTER_BINARY, {});
  ASSERT_TRUE(natter.started());
  ASSERT_TRUE(natter.wait_for(kPrompt));
  natter.type(server.endpoint() + "\r");
  ASSERT_TRUE(natter.wait_for("\r\n> ")) << natter.screen();
  const std::string& screen = natter.screen();
  EXPECT_NE(screen.find("alice: hi^[[2J^[]0;pwned^G\r"), std::string::npos) << screen;
  EXPECT_NE(screen.find("bob: <U+009B>6n over^Mwrite\ttab\r"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x1B'), std::string::npos) << "an escape reached the terminal";
  natter.type("hello there\r");
  ASSERT_TRUE(server.wait_for_posts(1));
  EXPECT_EQ(server.posts(), std::vector<std::string>{"hello there"});
  natter.type("\x04");  // end of input
  EXPECT_EQ(natter.wait_exit(), 0);
}

}  // namespace
}  // namespace natter

namespace natter {
namespace {

// Runs in a child, inside a network namespace of its own where every local
// port is taken for a moment: natter must wait for a port, not fail. The exit
// status says how it went (77: namespaces are not available here).
[[noreturn]] void port_shortage_scenario(int report) {
  // _exit runs no destructor: the server is stopped by hand before each.
  testing::BackgroundProcess* running = nullptr;
  const auto fail_with = [&](const std::string& why) {
    (void)!::write(report, why.data(), why.size());
    if (running != nullptr) (void)running->stop(SIGTERM);
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (::ioctl(control, SIOCGIFFLAGS, &lo) != 0) fail_with("SIOCGIFFLAGS");
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) fail_with("cannot bring lo up");
  const auto set = [&](const char* path, const char* value) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, value, std::strlen(value)) < 0)
      fail_with(std::string("cannot set ") + path);
    ::close(fd);
  };
  set("/proc/sys/net/ipv4/ip_local_port_range", "40000 40015");
  set("/proc/sys/net/ipv4/tcp_tw_reuse", "0");

  testing::BackgroundProcess server(NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:5000"});
  running = &server;
  if (!server.wait_for_error("listening on")) fail_with("natter-server did not start");

  // A helper takes every local port towards the server (a port is taken per
  // destination), says so, then gives them back with resets (which leave no
  // TIME_WAIT) a little later, before the server would drop them.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail_with("pipe");
  const pid_t holder = ::fork();
  if (holder == 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> held;
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      held.push_back(fd);
    }
    if (held.size() != 16) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    ::usleep(400'000);
    for (int fd : held) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    ::_exit(0);
  }
  char byte;
  pollfd wait{ready[0], POLLIN, 0};
  if (::poll(&wait, 1, 5000) != 1 || ::read(ready[0], &byte, 1) != 1) fail_with("no ports taken");

  const auto natter = testing::run_program(
      NATTER_BINARY, {.input = "127.0.0.1:5000\nfirst\nsecond\n", .limit = 20s});
  int raw = 0;
  ::waitpid(holder, &raw, 0);
  if (natter.status != 0) fail_with("natter: " + natter.err);
  // Checked from another source address, whose ports are its own. natter's
  // post ends when its bytes are in the kernel, so the server may store it a
  // moment after natter has ended: asked again, for a few seconds at most.
  std::string size;
  std::string text;
  for (int attempt = 0; attempt < 20 && (size != "12" || text != "first\nsecond"); ++attempt) {
    if (attempt != 0) ::usleep(100'000);
    testing::RawClient check(5000, "127.0.0.2");
    check.send(std::string_view("\0", 1));
    size = check.receive_first(5s);
    check.send("\x01");
    text = check.receive();
  }
  if (size != "12" || text != "first\nsecond") fail_with("history: " + size + " " + text);
  (void)server.stop(SIGTERM);
  ::_exit(0);
}

TEST(Natter, WaitsForALocalPortInsteadOfFailing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    port_shortage_scenario(report[1]);
  }
  ::close(report[1]);
  std::string why;
  for (;;) {
    pollfd wait{report[0], POLLIN, 0};
    if (::poll(&wait, 1, 60'000) != 1) break;
    char buffer[512];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    why.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (status == 77) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(status, 0) << why;
}

}  // namespace
}  // namespace natter
