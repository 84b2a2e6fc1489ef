// The natter executable end to end: pipes, a pseudo-terminal and a scripted
// server on loopback.
#include <gtest/gtest.h>

#include "support/fake_server.h"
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

std::string refused_endpoint() {
  std::uint16_t port;
  {
    FakeServer gone;
    port = gone.port();
  }
  return "127.0.0.1:" + std::to_string(port);
}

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
  std::this_thread::sleep_for(100ms);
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
