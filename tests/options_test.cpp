// The options: what a --redis address may be, which Redis options go
// together, and what the program says of bad arguments, a taken address and
// listening beyond loopback with no --allow.
#include "server/ops/options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter::server {
namespace {

// Options are checked at three levels: parse_redis_address on a single address, parse_options on
// whole argument lists, and the server binary run as a child process. The first two look at the
// returned value or refusal. The last looks at what a user sees, which is the exit status and the
// text on standard output or standard error. Tests that need a listening server ask for port 0, so
// that the kernel picks a free port.
TEST(RedisAddressText, TakesHostPortBracketedIPv6AndPaths) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* path;
    std::uint16_t port;
    bool allow_path;
  };
  // The socket path appears twice to show that allow_path alone decides whether it is taken. An
  // IPv6 host needs brackets, since in "::1:6379" the port cannot be told from another address
  // group. 70000 does not fit the 16-bit port, whose top is 65535.
  const Case cases[] = {
      {"localhost:6379", "localhost", "", 6379, true},
      {"10.0.0.5:7000", "10.0.0.5", "", 7000, true},
      {"[::1]:6379", "::1", "", 6379, true},
      {"[fd00::5]:26379", "fd00::5", "", 26379, false},
      {"/run/redis/redis.sock", "", "/run/redis/redis.sock", 0, true},
      {"/run/redis/redis.sock", nullptr, "", 0, false},
      {"::1:6379", nullptr, "", 0, true},
      {"[::1]", nullptr, "", 0, true},
      {"[not-an-address]:6379", nullptr, "", 0, true},
      {"localhost", nullptr, "", 0, true},
      {":6379", nullptr, "", 0, true},
      {"host:70000", nullptr, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_redis_address(c.text, c.allow_path);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed);
      // A refused row ends here, because the checks below dereference the parsed value.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
    // The label must reproduce the input, so it puts back the brackets that host lacks: host "::1"
    // with port 6379 gives "[::1]:6379".
    EXPECT_EQ(parsed->label(), c.text);
  }
}

TEST(RedisOptions, SentinelsNeedTheMasterAndExcludeAnAddress) {
  // The parameter type lets the braced lists below become vectors; their views point at string
  // literals, which outlive the call.
  const auto parse = [](const std::vector<std::string_view>& args) { return parse_options(args); };
  EXPECT_TRUE(parse(
      {"--redis-sentinel", "127.0.0.1:26379", "--redis-master", "chat", "--redis-replicas", "1"}));
  EXPECT_FALSE(parse({"--redis-sentinel", "127.0.0.1:26379"}));
  EXPECT_FALSE(parse({"--redis-master", "chat"}));
  // Both Sentinel options are present here, so the direct --redis address is what makes the list
  // refused.
  EXPECT_FALSE(parse({"--redis", "127.0.0.1:6379", "--redis-sentinel", "127.0.0.1:26379",
                      "--redis-master", "chat"}));
  EXPECT_FALSE(parse({"--redis-password-file", "/etc/natter/redis.pass"}));
  EXPECT_FALSE(parse({"--redis", "127.0.0.1:6379", "--sentinel-password-file", "/x"}));
  EXPECT_FALSE(parse({"--redis", "127.0.0.1:6379", "--redis-replicas", "17"}));
}

}  // namespace
}  // namespace natter::server

namespace natter {
namespace {

using testing::BackgroundProcess;
using testing::listening_port;
using namespace std::chrono_literals;

TEST(ServerArguments, HelpBadArgumentsAndTakenAddresses) {
  const auto help = testing::run_program(NATTER_SERVER_BINARY, {.args = {"--help"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: natter-server")) << help.out;

  // Only the first list spells out its type; the element type is deduced from it and the other
  // braces convert to it. Some rows turn on two options together, such as --quiet 101 with --hold
  // 100, or --max-post equal to --max-history. The --allow rows reuse texts that parse_network
  // refuses.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--listen"},
                                               {"--listen", "nocolon"},
                                               {"--max-history", "x"},
                                               {"--max-history", "10000000000"},
                                               {"--keep-lines", "99"},
                                               {"--hold", "8001"},
                                               {"--hold", "-1"},
                                               {"--quiet", "8001"},
                                               {"--hold", "100", "--quiet", "101"},
                                               {"--max-post", "100", "--max-history", "100"},
                                               {"--stall-timeout", "0"},
                                               {"--allow", "10.0.0.1/8"},
                                               {"--allow", "10.0.0.0/33"},
                                               {"--allow", "fd00::/129"},
                                               {"--allow", "localhost"},
                                               {"--allow", "10.0.0.0/08"},
                                               {"--allow", "10.0.0.0/"}}) {
    const auto result = testing::run_program(NATTER_SERVER_BINARY, {.args = args});
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_TRUE(result.err.starts_with("natter-server: ")) << result.err;
  }

  // This server has to stay alive until the second run ends, as it is what keeps the port taken.
  // Waiting for a newline ensures that its first line is whole before listening_port reads the
  // port from it.
  BackgroundProcess first(NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first.wait_for_error("\n"));
  const std::string address = "127.0.0.1:" + std::to_string(listening_port(first.errors()));
  const auto taken = testing::run_program(NATTER_SERVER_BINARY, {.args = {"--listen", address}});
  EXPECT_EQ(taken.status, 2);
  // The whole message is compared, including Linux's number for EADDRINUSE, 98.
  EXPECT_EQ(taken.err,
            "natter-server: cannot listen on " + address + ": Address already in use (errno 98)\n");
}

TEST(ServerArguments, WarnsWhenListeningBeyondLoopbackWithoutAllow) {
  // Any port on 0.0.0.0 is refused while every port of the range has a
  // connection of the other tests in TIME_WAIT on some local address: the
  // kernel's doing, so it is asked again a few times, a second apart.
  for (int attempt = 0; attempt < 10; ++attempt) {
    BackgroundProcess server(NATTER_SERVER_BINARY, {"--listen", "0.0.0.0:0"});
    const bool warned = server.wait_for_error("only loopback clients are allowed; add --allow\n");
    // Only a taken address leads to another try. If the warning is missing for any other reason,
    // the test goes on to the expectation below and fails at once.
    if (!warned && server.errors().find("Address already in use") != std::string::npos) {
      (void)server.wait_exit();
      std::this_thread::sleep_for(1s);
      continue;
    }
    EXPECT_TRUE(warned) << server.errors();
    // Stopping with SIGTERM must give status 0, so the warning alone does not make the server exit
    // with an error.
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.errors();
    return;
  }
  // Reached only when all ten tries ended in a taken address, since any other outcome returns from
  // inside the loop.
  ADD_FAILURE() << "no port on 0.0.0.0 in ten tries";
}

}  // namespace
}  // namespace natter
