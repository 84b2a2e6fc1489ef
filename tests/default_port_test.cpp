// Runs that need the default endpoint, localhost:11234. They live in their own
// test program, whose tests never run in parallel with each other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/fake_server.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using testing::BackgroundProcess;
using testing::FakeServer;
using testing::RunOptions;
using namespace std::chrono_literals;

bool default_port_free() {
  FakeServer probe(FakeServer::Family::kIpv4, 11234);
  return probe.listening();
}

TEST(DefaultEndpoint, UsedForBlankLinesAndWhenThePromptCannotBeShown) {
  FakeServer server(FakeServer::Family::kIpv4, 11234);
  if (!server.listening()) GTEST_SKIP() << "port 11234 is in use on this machine";
  for (const char* blank : {" \t\n", "\n", "\r\n"}) {
    const std::size_t before = server.posts().size();
    const auto result =
        testing::run_program(NATTER_BINARY, {.input = std::string(blank) + "msg\n"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(server.wait_for_posts(before + 1));
    EXPECT_EQ(server.posts().back(), "msg");
  }

  // Standard output a pipe whose reader has gone: no endpoint line is read, so
  // every line goes to the default endpoint, and the receiver's failure to
  // print shows on standard error without changing the status.
  const std::size_t before = server.posts().size();
  const auto result =
      testing::run_program(NATTER_BINARY, {.input = "127.0.0.1:1\nsecond\n",
                                           .broken_stdout = true,
                                           .hold_stdin_until = "failed printing to stdout"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "failed printing to stdout: Broken pipe (errno 32)\n");
  ASSERT_TRUE(server.wait_for_posts(before + 2));
  const auto posts = server.posts();
  EXPECT_EQ(
      std::vector<std::string>(posts.begin() + static_cast<std::ptrdiff_t>(before), posts.end()),
      (std::vector<std::string>{"127.0.0.1:1", "second"}));
}

RunOptions chat(const std::string& line) {
  return {.input = "\n" + line + "\n", .hold_stdin_until = line + "\n> ", .limit = 120s};
}

TEST(RunScript, StartsAServerWhenThePortIsFreeAndStopsItAfterwards) {
  if (!default_port_free()) GTEST_SKIP() << "port 11234 is in use on this machine";
  // The chat of the test's own, never the one tools/run keeps for the user.
  char dir[] = "/tmp/natter-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string history = std::string(dir) + "/natter-history.txt";
  ::setenv("NATTER_HISTORY_FILE", history.c_str(), 1);
  const auto result = testing::run_program(NATTER_RUN_SCRIPT, chat("first words"));
  ::unsetenv("NATTER_HISTORY_FILE");
  ::unlink(history.c_str());
  ::rmdir(dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_NE(result.out.find("first words\n> "), std::string::npos) << result.out;
  EXPECT_TRUE(default_port_free()) << "the server that the script started is still running";
}

TEST(RunScript, UsesTheServerThatIsAlreadyThere) {
  if (!default_port_free()) GTEST_SKIP() << "port 11234 is in use on this machine";
  // The short hold: the fetch below comes from the machine the script's
  // natter just left, and may take that natter's place in a hold.
  BackgroundProcess server(NATTER_SERVER_BINARY, {"--hold", "240"});
  ASSERT_TRUE(server.wait_for_error("listening on"));
  const auto result = testing::run_program(NATTER_RUN_SCRIPT, chat("into the running one"));
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = read_messages("127.0.0.1:11234", 2s);
  ASSERT_TRUE(lines.has_value()) << "the script stopped a server that it did not start";
  EXPECT_EQ(lines->joined(), "into the running one");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A reload while the script's natter runs: the program that serves is then
// no child of the script, which finds it by the pid file and stops it.
TEST(RunScript, StopsTheServerItStartedAfterAReload) {
  if (!default_port_free()) GTEST_SKIP() << "port 11234 is in use on this machine";
  const char* build = std::getenv("NATTER_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string pid_file = std::string(build) + "/natter-server.pid";
  ::unlink(pid_file.c_str());
  char dir[] = "/tmp/natter-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string history = std::string(dir) + "/natter-history.txt";
  ::setenv("NATTER_HISTORY_FILE", history.c_str(), 1);
  const auto read_pid = [&] {
    std::ifstream file(pid_file);
    pid_t pid = 0;
    file >> pid;
    return pid;
  };
  pid_t reloaded = 0;
  std::thread operator_([&] {
    pid_t first = 0;
    for (int i = 0; i < 400 && (first = read_pid()) == 0; ++i) std::this_thread::sleep_for(25ms);
    if (first == 0 || ::kill(first, SIGHUP) != 0) return;
    for (int i = 0; i < 400 && ((reloaded = read_pid()) == first || reloaded == 0); ++i)
      std::this_thread::sleep_for(25ms);
    (void)send_message("127.0.0.1:11234", "after the reload");
  });
  const auto result = testing::run_program(
      NATTER_RUN_SCRIPT, {.input = "\n", .hold_stdin_until = "after the reload\n> ", .limit = 60s});
  operator_.join();
  ::unsetenv("NATTER_HISTORY_FILE");
  ::unlink(history.c_str());
  ::rmdir(dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(result.timed_out) << result.out;
  ASSERT_GT(reloaded, 0) << "no reload took place";
  // Gone, or a zombie of this process's, which may have become its reaper.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::waitpid(reloaded, nullptr, WNOHANG) == reloaded || ::kill(reloaded, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the reloaded server is still running";
  if (!gone) ::kill(reloaded, SIGKILL);
  EXPECT_TRUE(default_port_free()) << "the server that the script started is still running";
  EXPECT_NE(::access(pid_file.c_str(), F_OK), 0) << "the stop left the pid file";
}

}  // namespace
}  // namespace natter
